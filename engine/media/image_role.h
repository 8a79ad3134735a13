// Images as a subsystem: the images role, which prepares the profile
// picture through the shell's image helper and reads saved images back from
// the saved-changes store. Chat images and attachments join with their
// service; until then the role's defaults answer for them.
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
  /// A saved image as a data URL; every other text as it is.
  Result<std::string> resolve_saved_image(std::string_view image) override;

 private:
  NativeHelpersHandle helpers_;
  std::filesystem::path saved_changes_dir_;
};

/// The images' registration.
Task<Result<core::Subsystem>> open_image_unit(const UnitContext& context);

}  // namespace brackmoor::engine::host
