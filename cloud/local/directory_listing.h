// The entries of an opened folder, read through its descriptor with
// getdents64 and every record checked before it is believed.
#pragma once

#include "cloud/errors/cloud_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brackmoor::cloud::local {

/// One entry of a listed folder, as the file system reported it.
struct DirectoryEntry {
  /// The name's bytes exactly, whatever they are (not necessarily UTF-8).
  std::string name;
  /// The entry's inode number.
  std::uint64_t file_id = 0;
  /// Its type as a d_type value (DT_DIR, DT_REG, DT_LNK, ...); where the file
  /// system reports none, the type lstat gave at the time of the listing.
  std::uint8_t type = 0;

  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

/// Whether the listing said the entry is a directory.
bool listed_as_directory(const DirectoryEntry& entry);

/// Every entry of the folder `dir_fd`, "." and ".." included, in the order
/// the file system gives them. The folder is opened afresh through the
/// descriptor (its own read position, so the caller's descriptor is not
/// moved and two listings of one folder do not meet). A failed read or a
/// malformed record: "The secure storage host failed.".
std::expected<std::vector<DirectoryEntry>, CloudError> list_directory_entries(int dir_fd);

/// Whether the folder holds nothing but "." and ".."; the listing's error
/// otherwise.
std::expected<bool, CloudError> directory_is_empty(int dir_fd);

namespace detail {
/// Appends the records of one getdents64 answer to `into`. False, with
/// nothing appended, when a record is malformed: shorter than its header
/// and the smallest name, a length that is not a multiple of 8 or runs
/// past the answer, a name without its terminating NUL inside the record,
/// an empty name or one holding "/".
bool parse_directory_records(std::span<const std::byte> answer, std::vector<DirectoryEntry>& into);
}  // namespace detail

}  // namespace brackmoor::cloud::local
