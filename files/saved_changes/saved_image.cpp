#include "files/saved_changes/saved_image.h"

#include "common/crypto/crypto.h"
#include "files/access/read_limited.h"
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
  if (static_cast<std::uint64_t>(attributes.st_size) > kSavedImageDeliveryLimit) {
    return std::unexpected(FileError{kSavedImageTooLargeText, FileErrorKind::SizeLimit});
  }

  auto fd = open_stored_file(path, kSavedImageReadLimit);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const FileError over_limit{kStorageLimitText, FileErrorKind::SizeLimit};
  auto bytes = read_limited(fd->get(), kSavedImageReadLimit, over_limit, never_cancel);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  fd->reset();

  if (common::crypto::sha256_hex(std::span<const std::uint8_t>(*bytes)) != name->digest) {
    return std::unexpected(FileError{kSavedImageIntegrityText, FileErrorKind::StoredDataDamaged});
  }
  return SavedImage{std::move(*bytes), std::string(name->mime)};
}

}  // namespace brackmoor::files
