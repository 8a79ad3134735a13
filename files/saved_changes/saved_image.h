// Saved images: images that arrived as data URLs, kept as plain files in an
// "images" folder under the name "<sha256 hex>.<png|jpeg|webp>", and read
// back only when their bytes still hash to their name.
#pragma once

#include "files/access/file_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::files {

/// How a saved image is referred to: this prefix followed by its file name.
inline constexpr std::string_view kSavedImagePrefix = "brackmoor-image://saved/";
/// The folder, inside the store folder, that holds the saved images.
inline constexpr std::string_view kSavedImagesFolder = "images";

/// The largest saved image `read_saved_image` delivers.
inline constexpr std::uint64_t kSavedImageDeliveryLimit = 33'554'432;
/// The largest image file read for its integrity check.
inline constexpr std::uint64_t kSavedImageReadLimit = 67'108'864;
/// The largest decoded image stored from a data URL.
inline constexpr std::uint64_t kSavedImageStoreLimit = 67'108'864;
/// The longest Base64 payload of a data URL that is decoded.
inline constexpr std::size_t kSavedImagePayloadLimit = 89'478'491;

inline constexpr const char* kInvalidSavedImageText = "Invalid saved image.";
inline constexpr const char* kSavedImageTooLargeText =
    "Saved image is too large to deliver in one message (limit 32 MiB). Read it in ranges instead.";
inline constexpr const char* kSavedImageIntegrityText = "Saved image integrity check failed.";
inline constexpr const char* kImageStorageLimitText = "Image exceeds the storage limit.";
inline constexpr const char* kInvalidImageDataText = "Invalid image data.";

/// A saved image's content.
struct SavedImage {
  std::vector<std::uint8_t> bytes;  ///< the file's bytes, verified against the name
  std::string mime;                 ///< "image/png", "image/jpeg" or "image/webp"
};

/// Reads the saved image named by `reference` from the "images" folder of
/// `store_folder`. The reference must be the prefix, 64 lower-case hex
/// digits, "." and "png", "jpeg" or "webp", else "Invalid saved image."
/// (InvalidArgument). Over 32 MiB gives the too-large text (SizeLimit); a
/// link, folder or other non-regular entry "Invalid saved change file."; bytes
/// whose SHA-256 differs from the name "Saved image integrity check failed."
/// (StoredDataDamaged); I/O failures go through describe_io_error. Blocking;
/// changes nothing.
std::expected<SavedImage, FileError> read_saved_image(const std::filesystem::path& store_folder,
                                                      std::string_view reference);

/// Stores the image of a Base64 data URL of a PNG, JPEG or WebP image
/// ("data:image/<png|jpeg|webp>;base64,<payload>", the subtype exact) in the
/// "images" folder of `store_folder` and returns its saved-image reference;
/// an intact stored copy is kept as it is. Any other text is not an image:
/// nothing is stored and the answer is none, so the caller keeps the text.
/// A payload or image over the limits gives "Image exceeds the storage
/// limit." (SizeLimit), undecodable Base64 "Invalid image data."
/// (InvalidArgument); storage failures are the store's.
std::expected<std::optional<std::string>, FileError> saved_image_data_url(const std::filesystem::path& store_folder,
                                                                          std::string_view text);

}  // namespace brackmoor::files
