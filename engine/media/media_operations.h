// The chat image and attachment operations the images role and the media
// host actions share. Each looks at the app lock before it starts and again
// once its work is done, so a result made while the app was being locked
// never reaches the caller.
#pragma once

#include "app-core/cancel/cancel.h"
#include "engine/media/media_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <set>
#include <string>

namespace brackmoor::core {
class AppCore;
class ProviderRuntime;
class TurnEventSink;
}  // namespace brackmoor::core

namespace brackmoor::engine::media_unit {

struct MediaService;

/// Service "Wrenhollow is locked. Unlock it to continue." while locked.
Status ensure_media_unlocked(const MediaService& media);

/// Stores the picture of a PNG, JPEG or WebP data URL as the chat's image,
/// `scope` stopping it between its steps; the new record with its
/// "preview".
Task<Result<bj::object>> import_chat_image(std::shared_ptr<MediaService> media, std::string data_url, std::string name,
                                           std::string source, std::string chat_id, core::CancelHandle scope);

/// Reads and describes the chat's image for a turn (once per image) with
/// the turn's model; the record as saved.
Task<Result<bj::object>> describe_chat_image(std::shared_ptr<MediaService> media,
                                             std::shared_ptr<core::ProviderRuntime> runtime, std::string image_id,
                                             std::string chat_id, bj::value turn_values, core::CancelHandle scope,
                                             std::shared_ptr<core::TurnEventSink> events);

/// Removes the images and text attachments of the chats, but those whose
/// reference `kept` holds, on the blocking pool; the first failure of the
/// two stores, after both were tried.
Task<Status> remove_chat_media(std::shared_ptr<MediaService> media, std::set<std::string> chat_ids,
                               std::set<std::string> kept);

/// The start's sweep of the images and text attachments of chats that
/// neither the workspace nor an archive holds; what went. Blocking.
std::size_t remove_media_of_gone_chats(core::AppCore& core, const MediaService& media);

/// The chat's text attachment record.
Task<Result<bj::object>> chat_attachment_record(std::shared_ptr<MediaService> media, std::string attachment_id,
                                                std::string chat_id, core::CancelHandle scope);

}  // namespace brackmoor::engine::media_unit
