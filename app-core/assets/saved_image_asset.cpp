/*
 * Maps a window's image URL to a saved-image reference, has the files library read that image, and
 * packs the result as JSON. The URL is not checked here: one without the address prefix goes to
 * the reader as it stands.
 */
#include "app-core/assets/saved_image_asset.h"

#include "common/text/base64.h"
#include "files/saved_changes/saved_image.h"

#include <string>
#include <utility>
#include <vector>

namespace brackmoor::core {

common::Result<boost::json::object> read_saved_image_asset(const std::filesystem::path& store_folder,
                                                           std::string_view url) {
  std::string reference;
  if (url.starts_with(kSavedImageAddressPrefix)) {
    // For an address ending in "x.png" the reference is the prefix plus "x.png".
    reference.append(files::kSavedImagePrefix).append(url.substr(kSavedImageAddressPrefix.size()));
  } else {
    reference.assign(url);
  }

  auto image = files::read_saved_image(store_folder, reference);
  if (!image) return std::unexpected(common::CoreError::storage(std::move(image.error().message)));

  boost::json::object reply;
  reply["status"] = 200;
  reply["mime"] = image->mime;
  std::string data = common::text::base64_encode(image->bytes);
  // Only the Base64 text is kept while the reply travels on.
  image->bytes = std::vector<std::uint8_t>();
  // Moved, so the long text is not copied.
  reply["data"] = std::move(data);
  return reply;
}

}  // namespace brackmoor::core
