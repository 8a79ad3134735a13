// Which file system object a local file is: its device and inode numbers,
// kept in the link records under the names "volume_serial" and "file_index".
#pragma once

#include "cloud/errors/cloud_error.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace brackmoor::cloud::local {

/// A local object's identity as recorded: the device (st_dev) and inode
/// (st_ino) numbers, and a creation time that only records written
/// elsewhere carry.
struct FileIdentity {
  std::optional<std::uint64_t> volume_serial;
  std::optional<std::uint64_t> file_index;
  std::optional<std::uint64_t> created_ns;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The two numbers where no record is kept.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileKey&, const FileKey&) = default;
};

/// Whether a stored identity and a fresh one name one object: both numbers
/// present and equal on both sides, and neither side carrying a creation
/// time (a stored identity that does is never equal to anything).
inline bool same_file_identity(const FileIdentity& stored, const FileIdentity& fresh) noexcept {
  return stored.volume_serial && stored.file_index && !stored.created_ns && !fresh.created_ns &&
         stored.volume_serial == fresh.volume_serial && stored.file_index == fresh.file_index;
}

/// The identity of the object an open descriptor refers to (fstat): device
/// and inode, no creation time. A failed fstat is an Io with its error.
std::expected<FileIdentity, CloudError> read_file_identity(int fd);
/// The same two numbers as a plain pair.
std::expected<FileKey, CloudError> read_file_key(int fd);

}  // namespace brackmoor::cloud::local
