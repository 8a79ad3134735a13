#include "updates/digests.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/crypto/crypto.h"
#include "updates/regular_file.h"

namespace brackmoor::updates {

namespace {

constexpr std::string_view kCannotHash = "cannot hash a non-regular file or reparse point";
constexpr std::string_view kChangedWhileHashing = "file changed while hashing";
constexpr std::string_view kUnsafeAppOwned = "unsafe or oversized app-owned file";
constexpr std::string_view kChangedDuringBackup = "app-owned file changed during backup";

}  // namespace

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<void, UpdateError> check_sha256_hex(std::string_view text) {
  if (!is_sha256_hex(text))
    return std::unexpected(UpdateError::invalid_metadata("invalid SHA-256 value"));
  return {};
}

std::string sha256_hex(std::string_view bytes) { return common::crypto::sha256_hex(bytes); }

std::expected<std::string, UpdateError> hash_regular_file(const std::filesystem::path& path) {
  auto file = open_regular_file(path, kCannotHash);
  if (!file) return std::unexpected(file.error());
  auto changed = [] { return UpdateError::invalid_metadata(std::string(kChangedWhileHashing)); };
  common::crypto::Sha256 hasher;
  std::array<char, kFilePieceBytes> buffer;
  std::uint64_t total = 0;
  while (true) {
    auto n = read_piece(file->fd.get(), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > UINT64_MAX - total) return std::unexpected(err_file_size_overflow());
    total += *n;
    if (total > file->size) return std::unexpected(changed());
    hasher.update(std::string_view(buffer.data(), *n));
  }
  if (total != file->size) return std::unexpected(changed());
  auto size_after = file_size(file->fd.get());
  if (!size_after) return std::unexpected(size_after.error());
  if (*size_after != file->size) return std::unexpected(changed());
  return hasher.finish_hex();
}

std::expected<CopiedFile, UpdateError> copy_app_owned_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& target) {
  auto file = open_regular_file(source, kUnsafeAppOwned);
  if (!file) return std::unexpected(file.error());
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(UpdateError::io(ec));
  }
  const int out_fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return std::unexpected(UpdateError::io_errno(errno));
  const common::os::UniqueFd out(out_fd);

  common::crypto::Sha256 hasher;
  std::array<char, kFilePieceBytes> buffer;
  std::uint64_t total = 0;
  while (true) {
    auto n = read_piece(file->fd.get(), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > UINT64_MAX - total) return std::unexpected(err_backup_size_overflow());
    total += *n;
    const std::string_view piece(buffer.data(), *n);
    hasher.update(piece);
    if (auto ok = write_all(out.get(), piece); !ok) return std::unexpected(ok.error());
  }
  auto changed = [] { return UpdateError::invalid_metadata(std::string(kChangedDuringBackup)); };
  if (total != file->size) return std::unexpected(changed());
  auto size_after = file_size(file->fd.get());
  if (!size_after) return std::unexpected(size_after.error());
  if (*size_after != file->size) return std::unexpected(changed());
  if (::fsync(out.get()) != 0) return std::unexpected(UpdateError::io_errno(errno));
  return CopiedFile{total, hasher.finish_hex()};
}

}  // namespace brackmoor::updates
