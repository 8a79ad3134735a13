// Which file system object a local file is: its device and inode numbers,
// kept in the link records under the names "volume_serial" and "file_index".
#pragma once

#include <cstdint>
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

/// Whether two identities name one object: both numbers present and equal
/// on both sides, and neither side carrying a creation time (an identity
/// that does is never equal to anything).
inline bool same_identity(const FileIdentity& a, const FileIdentity& b) noexcept {
  return a.volume_serial && a.file_index && !a.created_ns && !b.created_ns && a.volume_serial == b.volume_serial &&
         a.file_index == b.file_index;
}

}  // namespace brackmoor::cloud::local
