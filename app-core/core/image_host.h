// The host's images: the profile picture, a chat's images and attachments.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"

#include <boost/json/value.hpp>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class TurnEventSink;

/// Images and attachments as the core reaches them.
class ImageHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "images";

  virtual ~ImageHost() = default;
  /// The profile picture to store, made from the picture's data URL.
  virtual Task<Result<std::string>> prepare_avatar(std::string data_url) = 0;
  /// The saved-image reference of an inline image's data URL; any other
  /// text as it is.
  virtual Result<std::string> save_inline_image(std::string_view text) = 0;
  /// The data URL of the saved image the text names, or the text itself
  /// when it names none.
  virtual Result<std::string> resolve_saved_image(std::string_view image) = 0;
  /// Stores an image given as a data URL for the chat; its record. `scope`
  /// stops it between its steps, before anything is stored.
  virtual Task<Result<bj::value>> import_chat_image(std::string data_url, std::string name, std::string source,
                                                    std::string chat_id, CancelHandle scope) = 0;
  /// A description of the chat's image for a turn; the turn's events go to `events`.
  virtual Task<Result<bj::value>> describe_chat_image(std::string image_id, std::string chat_id, bj::value turn_values,
                                                      CancelHandle scope, std::shared_ptr<TurnEventSink> events) = 0;
  /// The record of the chat's attachment.
  virtual Task<Result<bj::value>> attachment_record(std::string attachment_id, std::string chat_id, CancelHandle scope) = 0;
  /// Removes the images and text attachments of the chats, except those
  /// whose reference `still_named` holds: the chats were deleted, and what
  /// they were given goes with them.
  virtual Task<Status> remove_chat_media(std::vector<std::string> chat_ids, std::set<std::string> still_named) = 0;
};

}  // namespace brackmoor::core
