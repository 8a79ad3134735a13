/*
 * Converts snapshot.json between text and ProfileSnapshot, in both directions. Reading is driven
 * by field tables: the record reader calls back with the position of a member in its table, and
 * the callback reads the value from the same reader into the struct being filled. Writing builds a
 * JSON value from the struct and hands it to write_pointer_file. The writing side does not use the
 * tables, so a renamed or added member has to be changed on both sides.
 */
#include "updates/profile_snapshot.h"

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "updates/pointer_files.h"

namespace brackmoor::updates {

namespace profile_snapshot_reading {

// The callbacks receive positions in this table, not names: 0 is `entries`, 1 is `catalog`.
// Reordering rows here or in the tables below without changing the callbacks would put values into
// the wrong members.
constexpr std::array<RecordField, 2> kSnapshotFields{{
    {"entries", true},
    {"catalog", false},
}};
constexpr std::array<RecordField, 2> kSnapshotDirectoryFields{{
    {"files", true},
    {"directories", true},
}};
constexpr std::array<RecordField, 3> kCatalogFields{{
    {"sha256", true},
    {"bytes", true},
    {"records", true},
}};
// The order must be that of the alternatives of SnapshotEntry, because read_snapshot_entry
// compares a position in this table with the variant's index().
constexpr std::array<TaggedVariant, 3> kEntryVariants{{
    {"file", kDigestSizeFields},
    {"directory", kSnapshotDirectoryFields},
    {"indexeddirectory", {}},
}};

ReadResult<SnapshotFile> read_snapshot_file(RecordReader& reader) {
  SnapshotFile file;
  auto read_field = [&file](std::size_t index, RecordReader& r) -> ReadResult<void> {
    return index == 0 ? read_text(r, file.sha256) : read_u64_into(r, file.bytes);
  };
  if (auto ok = read_record(reader, "SnapshotFile", kDigestSizeFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return file;
}

// The paths land in a set, so their order in the file does not matter and a repeated path is kept
// once without an error.
ReadResult<void> read_directory_set(RecordReader& r, std::set<std::string>& into) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ok;
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    into.insert(std::move(*text));
  }
}

// Carries no `kind`, unlike the "file" form in entry_value. profile_snapshot_value also starts the
// catalog from this object and adds `records` to it.
boost::json::object file_value(const std::string& sha256, std::uint64_t bytes) {
  boost::json::object object;
  object.emplace("sha256", sha256);
  object.emplace("bytes", bytes);
  return object;
}

boost::json::value entry_value(const SnapshotEntry& entry) {
  boost::json::object object;
  if (const auto* file = std::get_if<SnapshotFileEntry>(&entry)) {
    object.emplace("kind", "file");
    object.emplace("sha256", file->sha256);
    object.emplace("bytes", file->bytes);
  } else if (const auto* folder = std::get_if<SnapshotDirectory>(&entry)) {
    object.emplace("kind", "directory");
    boost::json::object files;
    for (const auto& [path, record] : folder->files) {
      files.emplace(path, file_value(record.sha256, record.bytes));
    }
    object.emplace("files", std::move(files));
    boost::json::array directories;
    for (const std::string& path : folder->directories) directories.emplace_back(path);
    object.emplace("directories", std::move(directories));
  } else {
    object.emplace("kind", "indexeddirectory");
  }
  return object;
}

}  // namespace profile_snapshot_reading

namespace psr = profile_snapshot_reading;

// An alternative is made when the first of its members arrives; the position returned at the end
// settles the case where none did. "indexeddirectory" has no members in the table, so the callback
// has just the file and the folder to tell apart.
ReadResult<SnapshotEntry> read_snapshot_entry(RecordReader& reader) {
  SnapshotEntry entry = SnapshotIndexedDirectory{};
  auto read_field = [&entry](std::size_t variant, std::size_t index,
                             RecordReader& r) -> ReadResult<void> {
    if (variant == 0) {
      // Emplacing again would throw away what was already read. For a file, the first member
      // switches the entry from index 2 to 0; the second finds 0 and leaves the first value in
      // place.
      if (entry.index() != 0) entry.emplace<SnapshotFileEntry>();
      auto& file = std::get<SnapshotFileEntry>(entry);
      return index == 0 ? read_text(r, file.sha256) : read_u64_into(r, file.bytes);
    }
    if (entry.index() != 1) entry.emplace<SnapshotDirectory>();
    auto& folder = std::get<SnapshotDirectory>(entry);
    if (index == 1) return psr::read_directory_set(r, folder.directories);
    auto files = read_record_map<std::map<std::string, SnapshotFile>>(r, psr::read_snapshot_file);
    if (!files) return std::unexpected(files.error());
    folder.files = std::move(*files);
    return {};
  };
  auto variant = read_tagged_record(reader, "SnapshotEntry", psr::kEntryVariants, read_field);
  if (!variant) return std::unexpected(variant.error());
  // A variant whose members were all absent has not been made yet.
  if (entry.index() != *variant) {
    if (*variant == 0) entry.emplace<SnapshotFileEntry>();
    if (*variant == 1) entry.emplace<SnapshotDirectory>();
    if (*variant == 2) entry.emplace<SnapshotIndexedDirectory>();
  }
  return entry;
}

ReadResult<Catalog> read_catalog(RecordReader& reader) {
  Catalog catalog;
  auto read_field = [&catalog](std::size_t index, RecordReader& r) -> ReadResult<void> {
    if (index == 0) return read_text(r, catalog.sha256);
    return read_u64_into(r, index == 1 ? catalog.bytes : catalog.records);
  };
  if (auto ok = read_record(reader, "Catalog", psr::kCatalogFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return catalog;
}

ReadResult<ProfileSnapshot> read_profile_snapshot(std::string_view bytes) {
  RecordReader reader(bytes);
  ProfileSnapshot snapshot;
  auto read_field = [&snapshot](std::size_t index, RecordReader& r) -> ReadResult<void> {
    if (index == 0) {
      auto entries = read_record_map<std::map<std::string, std::optional<SnapshotEntry>>>(
          r, [](RecordReader& entry_reader) -> ReadResult<std::optional<SnapshotEntry>> {
            // A null keeps the name in the map without a value: the entry did not exist. That
            // differs from a name missing from the map, which verify_profile_backup refuses as an
            // incomplete snapshot.
            auto is_null = entry_reader.take_null();
            if (!is_null) return std::unexpected(is_null.error());
            // One result object, filled in place: g++ 12 misreads two
            // differently built returns of this optional as uninitialized.
            ReadResult<std::optional<SnapshotEntry>> result{std::in_place};
            if (*is_null) return result;
            auto entry = read_snapshot_entry(entry_reader);
            if (!entry) return std::unexpected(entry.error());
            // The arrow reaches through the expected to the optional inside it, so this sets the
            // entry and not the result around it.
            result->emplace(std::move(*entry));
            return result;
          });
      if (!entries) return std::unexpected(entries.error());
      snapshot.entries = std::move(*entries);
      return {};
    }
    auto is_null = r.take_null();
    if (!is_null) return std::unexpected(is_null.error());
    // A null catalog ends up the same as one left out, and verify_profile_backup then treats the
    // backup as legacy.
    if (*is_null) {
      snapshot.catalog.reset();
      return {};
    }
    auto catalog = read_catalog(r);
    if (!catalog) return std::unexpected(catalog.error());
    snapshot.catalog = std::move(*catalog);
    return {};
  };
  if (auto ok = read_record(reader, "ProfileSnapshot", psr::kSnapshotFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return snapshot;
}

boost::json::value profile_snapshot_value(const ProfileSnapshot& snapshot) {
  boost::json::object entries;
  entries.reserve(snapshot.entries.size());
  for (const auto& [name, entry] : snapshot.entries) {
    if (entry) {
      entries.emplace(name, psr::entry_value(*entry));
    } else {
      // Written as null rather than skipped, so that the name is still in the map when the file is
      // read back.
      entries.emplace(name, nullptr);
    }
  }
  boost::json::object object;
  object.emplace("entries", std::move(entries));
  if (snapshot.catalog) {
    boost::json::object catalog = psr::file_value(snapshot.catalog->sha256, snapshot.catalog->bytes);
    catalog.emplace("records", snapshot.catalog->records);
    object.emplace("catalog", std::move(catalog));
  }
  return object;
}

std::expected<void, UpdateError> write_profile_snapshot(const std::filesystem::path& path,
                                                        const ProfileSnapshot& snapshot) {
  return write_pointer_file(path, profile_snapshot_value(snapshot));
}

}  // namespace brackmoor::updates
