// Images as a subsystem: the images role, which prepares the profile
// picture through the shell's image helper and reads saved images back from
// the saved-changes store. Chat images and attachments join with their
// service.
#pragma once

#include "app-core/core/image_host.h"
#include "engine/native_helpers/native_helpers.h"
#include "engine/unit/unit_context.h"

#include <filesystem>

namespace brackmoor::engine::host {

/// Serves the images role.
class ImageRole final : public core::ImageHost {
 public:
  /// `helpers` may be null: no profile picture can be prepared then.
  ImageRole(NativeHelpersHandle helpers, std::filesystem::path saved_changes_dir)
      : helpers_(std::move(helpers)), saved_changes_dir_(std::move(saved_changes_dir)) {}

  // core::ImageHost
  Task<Result<std::string>> prepare_avatar(std::string data_url) override;
  std::string save_inline_image(std::string_view text) override;
  /// A saved image as a data URL; every other text as it is.
  Result<std::string> resolve_saved_image(std::string_view image) override;
  Task<Result<bj::value>> import_chat_image(std::string data_url, std::string name, std::string source,
                                            std::string chat_id) override;
  Task<Result<bj::value>> describe_chat_image(std::string image_id, std::string chat_id, bj::value turn_values,
                                              core::CancelHandle scope,
                                              std::shared_ptr<core::TurnEventSink> events) override;
  Task<Result<bj::value>> attachment_record(std::string attachment_id, std::string chat_id,
                                            core::CancelHandle scope) override;

 private:
  NativeHelpersHandle helpers_;
  std::filesystem::path saved_changes_dir_;
};

/// The images' registration.
Task<Result<core::Subsystem>> open_image_unit(const UnitContext& context);

}  // namespace brackmoor::engine::host
