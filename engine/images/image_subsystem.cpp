/*
 * Prepares profile pictures through the native helpers, turns saved image references into data
 * URLs, and registers the role that does both.
 */
#include "engine/images/image_subsystem.h"

#include "app-core/assets/saved_image_asset.h"
#include "app-core/core/core_work.h"
#include "engine/native_helpers/image_operations.h"
#include "files/saved_changes/saved_image.h"

#include <utility>

namespace brackmoor::engine::host {

Task<Result<std::string>> ImageRole::prepare_avatar(std::string data_url) {
  // Without helpers the call ends here, before the null handle could be passed on.
  if (!helpers_) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  co_return co_await prepare_profile_picture(helpers_, std::move(data_url), core::new_cancel_scope());
}

Result<std::string> ImageRole::resolve_saved_image(std::string_view image) {
  // Text without the prefix never reaches the store, so it cannot fail.
  if (!image.starts_with(files::kSavedImagePrefix)) return std::string(image);
  auto asset = core::read_saved_image_asset(saved_changes_dir_, image);
  if (!asset) return std::unexpected(std::move(asset.error()));
  // Mime "image/png" and data "AAAA" give "data:image/png;base64,AAAA"; the data is appended
  // unchanged, so it must already be base64.
  std::string url = "data:";
  url += asset->at("mime").as_string();
  url += ";base64,";
  url += asset->at("data").as_string();
  return url;
}

core::Subsystem image_subsystem(const SubsystemStart& start) {
  core::Subsystem unit;
  unit.name = "images";
  unit.roles.images = std::make_shared<ImageRole>(start.native_helpers, start.saved_changes_dir);
  return unit;
}

}  // namespace brackmoor::engine::host
