// Change snapshots: the text files and file digests under a folder at one
// moment, taken before and after a command job or a provider program's
// turn, and compared into recorded changes.
#pragma once

#include "files/saved_changes/file_change.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brackmoor::files {

/// Files recorded per snapshot.
inline constexpr std::uint64_t kSnapshotFileLimit = 3'000;
/// Bytes recorded per snapshot; the scan stops once the total has reached it.
inline constexpr std::uint64_t kSnapshotByteLimit = 20'000'000;
/// The largest file recorded.
inline constexpr std::uint64_t kSnapshotFileSizeLimit = 1'000'000;

/// One file as a snapshot holds it.
struct SnapshotContent {
  bool binary = false;  ///< not UTF-8, or holds a NUL byte
  std::string value;    ///< the whole text, or for a binary file its SHA-256 as 64 lower-case hex digits

  friend bool operator==(const SnapshotContent&, const SnapshotContent&) = default;
};

/// The state of one folder at one moment.
struct ChangeSnapshot {
  /// Relative path ("/"-joined) to content, in byte order of the paths.
  std::map<std::string, SnapshotContent> files;
  /// The snapshot may be missing files that exist.
  bool limited = false;
  std::uint64_t file_count = 0;  ///< files recorded so far
  std::uint64_t byte_total = 0;  ///< their total size
};

/// Scans `folder` (made canonical first) depth first in byte order of names,
/// passing over links, names that are not UTF-8, version-control,
/// dependency, build and credential folders and files. Never fails: an
/// unreadable folder or file, a file over 1 MB or the count and byte limits
/// mark the snapshot limited. Blocking.
ChangeSnapshot take_change_snapshot(const std::filesystem::path& folder);

/// What changed between two snapshots.
struct SnapshotChanges {
  std::vector<FileChange> changes;  ///< in byte order of their paths
  bool limited = false;             ///< either snapshot was limited, or a change could not be recorded
};

/// Compares two snapshots of one folder and records each changed text file
/// in the saved-changes `store` (before text, after text, patch). A path
/// missing on a limited side is passed over (it cannot prove an addition or
/// deletion); binary changes and store failures mark the result limited.
/// Never fails. Blocking.
SnapshotChanges compare_change_snapshots(const ChangeSnapshot& before, const ChangeSnapshot& after,
                                         const std::filesystem::path& store);

/// After a provider program's turn: a new snapshot of `project_folder`
/// compared with `before`, the changed texts stored under the data folder's
/// "saved-changes". Blocking.
SnapshotChanges scan_turn_changes(const ChangeSnapshot& before, const std::filesystem::path& project_folder,
                                  const std::filesystem::path& data_folder);

}  // namespace brackmoor::files
