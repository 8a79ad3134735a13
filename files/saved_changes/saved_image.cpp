/*
 * Keeps images from data URLs as files named by the SHA-256 of their bytes, and reads them back by
 * reference. Storing decodes the payload, derives the name from the digest and writes only if no
 * intact file is there; reading splits the reference into digest and type and checks the size
 * before loading. Both go through one helper that opens the file, reads it within a limit and
 * compares the hash, so a changed file is neither delivered nor reused.
 */
#include "files/saved_changes/saved_image.h"

#include "common/crypto/crypto.h"
#include "common/text/base64.h"
#include "files/access/read_limited.h"
#include "files/saved_changes/store_folder.h"
#include "files/saved_changes/stored_file.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

namespace brackmoor::files {

namespace {

constexpr std::size_t kDigestLength = 64;

// One text serves as the file extension and as the exact data URL subtype, so image/jpg is not
// recognised while image/jpeg is.
struct ImageType {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<ImageType, 3> kImageTypes{{
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
}};

/// The parts of a valid saved-image name.
struct ImageName {
  std::string_view file_name;  ///< "<digest>.<extension>"
  std::string_view digest;     ///< the 64 hex digits
  std::string_view mime;
};

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file name and digest in the result are views into `reference`, which must outlive it. A name
// that passes is 64 hex digits and a known extension, so joining it to a folder path cannot climb
// out of that folder.
std::optional<ImageName> parse_reference(std::string_view reference) {
  if (!reference.starts_with(kSavedImagePrefix)) return std::nullopt;
  const std::string_view name = reference.substr(kSavedImagePrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view digest = name.substr(0, dot);
  if (digest.size() != kDigestLength || !is_lower_hex(digest)) return std::nullopt;
  // Everything after the first full stop is the extension, so a second full
  // stop or a separator can never pass.
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& type : kImageTypes) {
    if (extension == type.extension) return ImageName{name, digest, type.mime};
  }
  return std::nullopt;
}

constexpr bool never_cancel() { return false; }

constexpr std::string_view kDataUrlStart = "data:image/";
constexpr std::string_view kBase64Marker = ";base64,";

/// The image file's bytes, when they still hash to `digest`.
std::expected<std::vector<std::uint8_t>, FileError> read_verified_image(const std::filesystem::path& path,
                                                                        std::string_view digest) {
  auto fd = open_stored_file(path, kSavedImageReadLimit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const FileError over_limit{kStorageLimitText, FileErrorKind::SizeLimit};
  auto bytes = read_limited(fd->get(), kSavedImageReadLimit, over_limit, never_cancel);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  fd->reset();
  if (common::crypto::sha256_hex(std::span<const std::uint8_t>(*bytes)) != digest) {
    return std::unexpected(FileError{kSavedImageIntegrityText, FileErrorKind::StoredDataDamaged});
  }
  return bytes;
}

// Tests the alphabet only, not the length or the place of "=", so a payload that passes may still
// fail to decode. An empty payload, or one with a line break, counts as ordinary text.
bool is_base64_payload(std::string_view payload) {
  for (const char c : payload) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '/' || c == '=';
    if (!allowed) return false;
  }
  return !payload.empty();
}

/// The image type of a data URL's subtype; none for anything but the three.
const ImageType* image_type_of(std::string_view subtype) {
  for (const auto& type : kImageTypes) {
    if (subtype == type.extension) return &type;
  }
  return nullptr;
}

}  // namespace

std::expected<SavedImage, FileError> read_saved_image(const std::filesystem::path& store_folder,
                                                      std::string_view reference) {
  const auto name = parse_reference(reference);
  if (!name) return std::unexpected(FileError{kInvalidSavedImageText, FileErrorKind::InvalidArgument});
  const std::filesystem::path path = store_folder / kSavedImagesFolder / name->file_name;

  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0) {
    return std::unexpected(describe_io_error({errno, std::system_category()}));
  }
  // A stored image may have up to 64 MiB, so one of 40 MiB stops here, before it is loaded and
  // hashed. Links and folders are not told apart yet; the open that follows refuses them.
  if (static_cast<std::uint64_t>(attributes.st_size) > kSavedImageDeliveryLimit) {
    return std::unexpected(FileError{kSavedImageTooLargeText, FileErrorKind::SizeLimit});
  }

  auto bytes = read_verified_image(path, name->digest);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return SavedImage{std::move(*bytes), std::string(name->mime)};
}

std::expected<std::optional<std::string>, FileError> saved_image_data_url(const std::filesystem::path& store_folder,
                                                                          std::string_view text) {
  if (!text.starts_with(kDataUrlStart)) return std::nullopt;
  const std::size_t marker = text.find(kBase64Marker, kDataUrlStart.size());
  if (marker == std::string_view::npos) return std::nullopt;
  // In "data:image/png;base64,AAAA" the start takes 11 characters and the marker is found at 14,
  // so the subtype is the 3 characters from 11 and the payload begins at 14 + 8 = 22.
  const ImageType* type = image_type_of(text.substr(kDataUrlStart.size(), marker - kDataUrlStart.size()));
  if (type == nullptr) return std::nullopt;
  const std::string_view payload = text.substr(marker + kBase64Marker.size());
  if (!is_base64_payload(payload)) return std::nullopt;

  // From here on the text is taken for an image, so a failure is an error and no longer none.
  // Checking the length before decoding bounds the memory used: 64 MiB encode to 89,478,488
  // characters, just inside the limit.
  if (payload.size() > kSavedImagePayloadLimit) {
    return std::unexpected(FileError{kImageStorageLimitText, FileErrorKind::SizeLimit});
  }
  auto image = common::text::base64_decode(payload);
  if (!image) return std::unexpected(FileError{kInvalidImageDataText, FileErrorKind::InvalidArgument});
  if (image->size() > kSavedImageStoreLimit) {
    return std::unexpected(FileError{kImageStorageLimitText, FileErrorKind::SizeLimit});
  }

  const std::string digest = common::crypto::sha256_hex(std::span<const std::uint8_t>(*image));
  const std::string file_name = digest + "." + std::string(type->extension);
  std::string reference = std::string(kSavedImagePrefix) + file_name;
  const std::filesystem::path images = store_folder / kSavedImagesFolder;
  // Every failure here, be it a missing, damaged or linked file, just means that there is no copy
  // to reuse; the error is dropped and the file is written anew.
  if (read_verified_image(images / file_name, digest)) return reference;

  // The store folder is checked by itself first, because creating the images folder accepts
  // existing parents as they are, links included.
  if (auto folder = ensure_store_directory(store_folder); !folder) return std::unexpected(std::move(folder.error()));
  if (auto folder = ensure_store_directory(images); !folder) return std::unexpected(std::move(folder.error()));
  const std::string_view bytes(reinterpret_cast<const char*>(image->data()), image->size());
  if (auto written = write_store_file(images, file_name, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return reference;
}

}  // namespace brackmoor::files
