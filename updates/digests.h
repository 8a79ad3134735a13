// SHA-256 texts and the two file operations that produce the digests the
// update rules compare: hashing a regular file and copying one while hashing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updates/update_error.h"

namespace brackmoor::updates {

/// True for exactly 64 bytes of "0"-"9" and "a"-"f".
bool is_sha256_hex(std::string_view text);
/// The same test failing with "invalid SHA-256 value".
std::expected<void, UpdateError> check_sha256_hex(std::string_view text);
/// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

/// SHA-256 text of a regular file, read in 32 KiB pieces without following
/// a link; fails when the size changes while it is read.
std::expected<std::string, UpdateError> hash_regular_file(const std::filesystem::path& path);

/// What copy_app_owned_file copied.
struct CopiedFile {
  std::uint64_t bytes = 0;  ///< bytes copied
  std::string sha256;       ///< their SHA-256 text
  friend bool operator==(const CopiedFile&, const CopiedFile&) = default;
};

/// Whether a copy is flushed on its own or by one later flush of its file system.
enum class CopyFlush {
  Each,     ///< fsync of the copy before it is reported
  Deferred, ///< the caller flushes the whole file system (syncfs) before relying on it
};

/// Copies a regular file to a new file `target` (0600, never replacing
/// anything there; missing parent folders are created), hashing it on the
/// way and, unless deferred, flushing the copy to the storage device.
std::expected<CopiedFile, UpdateError> copy_app_owned_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           CopyFlush flush = CopyFlush::Each);

/// Flushes the whole file system that holds `folder` (syncfs): one flush
/// for many deferred copies.
std::expected<void, UpdateError> flush_file_system(const std::filesystem::path& folder);

}  // namespace brackmoor::updates
