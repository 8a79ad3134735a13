// The chat's pictures and text files as the desktop attaches and shows
// them: "pick-images" and "pick-files" store what the file dialog chose,
// "attach-image" a pasted or dropped picture, "attach-file" a text, and
// "image-record" and "file-record" read them back for the chat that owns them.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "engine/link/desktop_link.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::media_unit {

struct MediaService;

inline constexpr const char* kSelectUpToFourImagesText = "Select up to four images.";
inline constexpr const char* kSelectUpToEightFilesText = "Select up to eight files.";
inline constexpr const char* kInvalidFileSelectionText = "Invalid file selection.";
inline constexpr const char* kChooseImageFileText = "Choose a PNG, JPEG or WebP image.";
inline constexpr const char* kSupplyTextText = "Supply UTF-8 text to attach.";
inline constexpr std::uint64_t kPickedPictureLimit = 15'000'000;
inline constexpr std::uint64_t kPickedTextLimit = 2'000'000;

/// What the media actions use.
struct MediaActionServices {
  std::shared_ptr<MediaService> media;
  DesktopLinkPtr link;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  common::async::BlockingPool* blocking_pool = nullptr;
};

/// "pick-images" (pictures only, at most four) and "pick-files" (pictures
/// and texts, at most eight): the records of the chosen files in the
/// dialog's order, [] when it was cancelled.
Task<Result<core::HostActionOutcome>> pick_media_action(MediaActionServices services, bool pictures_only,
                                                        core::HostActionContext context);
/// "attach-image" {"dataUrl", "name", "source"}: the new image record.
Task<Result<core::HostActionOutcome>> attach_image_action(MediaActionServices services, bj::object args,
                                                          core::HostActionContext context);
/// "attach-file" {"content", "name"}: the new attachment record.
Task<Result<core::HostActionOutcome>> attach_file_action(MediaActionServices services, bj::object args,
                                                         core::HostActionContext context);
/// "image-record" {"imageId"}: the record with "image", its PNG's data URL.
Task<Result<core::HostActionOutcome>> image_record_action(MediaActionServices services, bj::object args,
                                                          core::HostActionContext context);
/// "file-record" {"attachmentId"}: the attachment record.
Task<Result<core::HostActionOutcome>> file_record_action(MediaActionServices services, bj::object args,
                                                         core::HostActionContext context);

}  // namespace brackmoor::engine::media_unit
