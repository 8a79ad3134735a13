#include "engine/images/image_subsystem.h"

#include "app-core/assets/saved_image_asset.h"
#include "app-core/core/core_work.h"
#include "engine/native_helpers/image_operations.h"
#include "engine/saved_changes/saved_change_subsystem.h"
#include "files/saved_changes/saved_image.h"

#include <utility>

namespace brackmoor::engine::host {

Task<Result<std::string>> ImageRole::prepare_avatar(std::string data_url) {
  if (!helpers_) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  co_return co_await prepare_profile_picture(helpers_, std::move(data_url), core::new_cancel_scope());
}

Result<std::string> ImageRole::resolve_saved_image(std::string_view image) {
  if (!image.starts_with(files::kSavedImagePrefix)) return std::string(image);
  auto asset = core::read_saved_image_asset(saved_changes_dir_, image);
  if (!asset) return std::unexpected(std::move(asset.error()));
  std::string url = "data:";
  url += asset->at("mime").as_string();
  url += ";base64,";
  url += asset->at("data").as_string();
  return url;
}

Task<Result<core::Subsystem>> open_image_unit(const UnitContext& context) {
  auto helpers = context.need<NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  auto saved_changes = context.need<SavedChangesFolder>();
  if (!saved_changes) co_return std::unexpected(std::move(saved_changes.error()));
  if (auto provided = context.provide<core::ImageHost>(std::make_shared<ImageRole>(*helpers, (*saved_changes)->path));
      !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  co_return core::Subsystem{};
}

}  // namespace brackmoor::engine::host
