// "snapshot.json" of a profile backup: what each app-owned entry of the
// data folder was when the backup was made, and the catalog that pins the
// backup's inventory database.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "updates/record_reader.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// One regular file: its digest and length.
struct SnapshotFile {
  std::string sha256;       ///< SHA-256 text of the content
  std::uint64_t bytes = 0;  ///< length in bytes
  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

/// An entry that is one regular file ("file").
struct SnapshotFileEntry {
  std::string sha256;       ///< SHA-256 text of the content
  std::uint64_t bytes = 0;  ///< length in bytes
  friend bool operator==(const SnapshotFileEntry&, const SnapshotFileEntry&) = default;
};

/// A folder listed in the snapshot itself ("directory"): the legacy format.
struct SnapshotDirectory {
  std::map<std::string, SnapshotFile> files;  ///< relative path to file
  std::set<std::string> directories;          ///< relative paths of the folders below
  friend bool operator==(const SnapshotDirectory&, const SnapshotDirectory&) = default;
};

/// A folder whose contents are rows of inventory.sqlite ("indexeddirectory").
struct SnapshotIndexedDirectory {
  friend bool operator==(const SnapshotIndexedDirectory&, const SnapshotIndexedDirectory&) =
      default;
};

/// What one app-owned entry was.
using SnapshotEntry = std::variant<SnapshotFileEntry, SnapshotDirectory, SnapshotIndexedDirectory>;

/// The inventory database as finally written and closed.
struct Catalog {
  std::string sha256;         ///< SHA-256 text of inventory.sqlite
  std::uint64_t bytes = 0;    ///< its length
  std::uint64_t records = 0;  ///< rows of its inventory table
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

/// The whole snapshot.json.
struct ProfileSnapshot {
  /// App-owned entry name to what it was; none when it did not exist.
  std::map<std::string, std::optional<SnapshotEntry>> entries;
  std::optional<Catalog> catalog;  ///< none in the legacy format
  friend bool operator==(const ProfileSnapshot&, const ProfileSnapshot&) = default;
};

/// Reads one entry (object with `kind` anywhere, or array with it first).
ReadResult<SnapshotEntry> read_snapshot_entry(RecordReader& reader);
/// Reads one catalog.
ReadResult<Catalog> read_catalog(RecordReader& reader);
/// Reads a whole snapshot.json: one record, only whitespace around it.
ReadResult<ProfileSnapshot> read_profile_snapshot(std::string_view bytes);

/// The JSON value written: `entries` in name order, then `catalog` when there is one.
boost::json::value profile_snapshot_value(const ProfileSnapshot& snapshot);

/// Replaces `path` with the snapshot's pretty form (0600, through a
/// temporary file, the folder flushed).
std::expected<void, UpdateError> write_profile_snapshot(const std::filesystem::path& path,
                                                        const ProfileSnapshot& snapshot);

}  // namespace brackmoor::updates
