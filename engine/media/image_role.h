// The images role: the profile picture through the shell's image helper,
// saved images from the saved-changes store, and a chat's images and text
// attachments from the media service.
#pragma once

#include "app-core/core/image_host.h"
#include "engine/media/media_service.h"
#include "engine/native_helpers/native_helpers.h"

#include <filesystem>
#include <memory>

namespace brackmoor::core {
class ProviderRuntime;
}  // namespace brackmoor::core

namespace brackmoor::engine::media_unit {

struct MediaService;

/// Serves the images role.
class ImageRole final : public core::ImageHost {
 public:
  /// `helpers` may be null: no profile picture can be prepared then. Without
  /// `media` a chat's images and attachments are not available.
  ImageRole(native_helpers_unit::NativeHelpersHandle helpers, std::filesystem::path saved_changes_dir,
            std::shared_ptr<MediaService> media = {}, std::shared_ptr<core::ProviderRuntime> runtime = {})
      : helpers_(std::move(helpers)),
        saved_changes_dir_(std::move(saved_changes_dir)),
        media_(std::move(media)),
        runtime_(std::move(runtime)) {}

  // core::ImageHost
  Task<Result<std::string>> prepare_avatar(std::string data_url) override;
  Result<std::string> save_inline_image(std::string_view text) override;
  /// A saved image as a data URL; every other text as it is.
  Result<std::string> resolve_saved_image(std::string_view image) override;
  Task<Result<bj::value>> import_chat_image(std::string data_url, std::string name, std::string source,
                                            std::string chat_id, core::CancelHandle scope) override;
  Task<Result<bj::value>> describe_chat_image(std::string image_id, std::string chat_id, bj::value turn_values,
                                              core::CancelHandle scope,
                                              std::shared_ptr<core::TurnEventSink> events) override;
  Task<Result<bj::value>> attachment_record(std::string attachment_id, std::string chat_id,
                                            core::CancelHandle scope) override;
  Task<Status> remove_chat_media(std::vector<std::string> chat_ids, std::set<std::string> still_named) override;

 private:
  native_helpers_unit::NativeHelpersHandle helpers_;
  std::filesystem::path saved_changes_dir_;
  std::shared_ptr<MediaService> media_;
  std::shared_ptr<core::ProviderRuntime> runtime_;
};

}  // namespace brackmoor::engine::media_unit
