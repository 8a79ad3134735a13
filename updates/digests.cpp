/*
 * Reads regular files piece by piece through one shared loop that hashes, counts and hands each
 * piece to a callback. Hashing alone passes a callback that watches the length; copying passes one
 * that writes the piece out, so the digest describes the same bytes that went to the new file.
 * Both compare the length read with the size at opening. A caller that defers flushing makes its
 * copies first and then flushes their file system once.
 */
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

using PieceResult = std::expected<void, UpdateError>;

UpdateError changed_error(std::string_view text) {
  return UpdateError::invalid_metadata(std::string(text));
}

// Reads `file` to its end, hashing each piece and handing it to `take`,
// which may refuse it. `overflow` is the fault of a length past 2^64 - 1;
// a file that did not end at its opening size, or has another size now,
// fails with `changed_text`. The length read and its SHA-256 text.
template <class Take>
std::expected<CopiedFile, UpdateError> hash_pieces(const OpenedRegularFile& file,
                                                   UpdateError (*overflow)(),
                                                   std::string_view changed_text, Take take) {
  common::crypto::Sha256 hasher;
  std::array<char, kFilePieceBytes> buffer;
  std::uint64_t total = 0;
  while (true) {
    // A piece of length zero is the end of the file; a short piece is not, so the loop goes on
    // after one.
    auto n = read_piece(file.fd.get(), buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Compares with the room left instead of adding first, because an unsigned sum would wrap and
    // hide the overflow.
    if (*n > UINT64_MAX - total) return std::unexpected(overflow());
    total += *n;
    const std::string_view piece(buffer.data(), *n);
    // The callback runs before the piece is hashed, so a refusal ends the work at once. The view
    // is good only until the next read refills the buffer.
    if (auto ok = take(piece, total); !ok) return std::unexpected(ok.error());
    hasher.update(piece);
  }
  if (total != file.size) return std::unexpected(changed_error(changed_text));
  // The length read can match while the file has grown since the last read, so the size is asked
  // for again.
  auto size_after = file_size(file.fd.get());
  if (!size_after) return std::unexpected(size_after.error());
  if (*size_after != file.size) return std::unexpected(changed_error(changed_text));
  return CopiedFile{total, hasher.finish_hex()};
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
  // Upper-case digits are refused because digests are compared as plain text, where "AB" and "ab"
  // would differ.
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
  // Reading stops as soon as the file is past the size it had when opened.
  auto within_size = [size = file->size](std::string_view, std::uint64_t total) -> PieceResult {
    // Stops a file that keeps growing from being read without end: opened at 10 bytes, it is
    // refused as soon as the total reaches 11 or more.
    if (total > size) return std::unexpected(changed_error(kChangedWhileHashing));
    return {};
  };
  auto hashed = hash_pieces(*file, err_file_size_overflow, kChangedWhileHashing, within_size);
  if (!hashed) return std::unexpected(hashed.error());
  return std::move(hashed->sha256);
}

std::expected<CopiedFile, UpdateError> copy_app_owned_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           CopyFlush flush) {
  auto file = open_regular_file(source, kUnsafeAppOwned);
  if (!file) return std::unexpected(file.error());
  // A bare file name has no parent part, so there is no folder to create.
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(UpdateError::io(ec));
  }
  // O_EXCL makes an existing name fail, even a dangling link. After a later failure the new file
  // stays, as nothing here removes it, and another copy to the same path then fails too.
  const int out_fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return std::unexpected(UpdateError::io_errno(errno));
  const common::os::UniqueFd out(out_fd);

  auto write_out = [fd = out.get()](std::string_view piece, std::uint64_t) {
    return write_all(fd, piece);
  };
  auto copied = hash_pieces(*file, err_backup_size_overflow, kChangedDuringBackup, write_out);
  if (!copied) return std::unexpected(copied.error());
  // Runs before the result is returned, so with Each a reported digest belongs to a copy whose
  // fsync succeeded.
  if (flush == CopyFlush::Each && ::fsync(out.get()) != 0) {
    return std::unexpected(UpdateError::io_errno(errno));
  }
  return std::move(*copied);
}

std::expected<void, UpdateError> flush_file_system(const std::filesystem::path& folder) {
  auto fd = common::os::open_directory(folder);
  if (!fd) return std::unexpected(UpdateError::io(fd.error()));
  // syncfs takes any open descriptor on the file system, so the folder's own is enough to cover
  // the copies made there.
  if (::syncfs(fd->get()) != 0) return std::unexpected(UpdateError::io_errno(errno));
  return {};
}

}  // namespace brackmoor::updates
