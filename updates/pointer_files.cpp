/*
 * Turns small JSON records on disk into typed values and back again. A read checks the folder
 * chain and looks at the entry, opens it and compares it with that look, takes the bytes, and
 * hands them to a parser driven by a table of field names. The optional readers add one earlier
 * look, so that an absent file becomes an empty answer and not an error. A write goes the other
 * way: a value builder makes a JSON object and one shared writer checks the destination and
 * replaces the file. No state is kept between calls, and failures come back as UpdateError.
 */
#include "updates/pointer_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>

#include "common/os/files.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "updates/manifest_json.h"
#include "updates/real_directory.h"
#include "updates/record_reader.h"
#include "updates/regular_file.h"

namespace brackmoor::updates {

namespace pointer_file_texts {

constexpr std::string_view kNoParent = "metadata has no parent";
constexpr std::string_view kInvalidPointerFile = "invalid pointer file";
constexpr std::string_view kChangedWhileOpening = "pointer changed while opening";
constexpr std::string_view kChangedWhileReading = "pointer changed while reading";
constexpr std::string_view kUnsafeDestination = "unsafe metadata destination";

// The position of a name in a table is the index its reader switches on: 0 is version, 1 is
// directory, 2 is manifest. Reordering a table without its reader would put text into the wrong
// member.
constexpr std::array<RecordField, 3> kPointerFields{{
    {"version", true},
    {"directory", true},
    {"manifest", true},
}};
constexpr std::array<RecordField, 1> kPendingFields{{{"version", true}}};
constexpr std::array<RecordField, 2> kPreparingFields{{
    {"version", true},
    {"backup", true},
}};
// "previous" is the one entry marked false here, and also the one whose value the trial reader
// accepts as null.
constexpr std::array<RecordField, 7> kTrialFields{{
    {"version", true},
    {"directory", true},
    {"previous", false},
    {"backup", true},
    {"boot_id", true},
    {"started_unix", true},
    {"manifest", true},
}};

UpdateError invalid(std::string_view text) { return UpdateError::invalid_metadata(std::string(text)); }

// Assigns only after the whole manifest has parsed, so a failure leaves `into` as it was.
ReadResult<void> pointer_manifest(RecordReader& r, SignedManifest& into) {
  auto manifest = deserialize_signed_manifest(r);
  if (!manifest) return std::unexpected(manifest.error());
  into = std::move(*manifest);
  return {};
}

// Takes a reader and not bytes, because the same record occurs in two places: as a whole document,
// and nested as "previous" inside a trial record. The check for trailing content therefore belongs
// to parse_document, not here.
ReadResult<Pointer> read_pointer_record(RecordReader& reader) {
  Pointer pointer;
  auto read_field = [&pointer](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0:
        return read_text(r, pointer.version);
      case 1:
        return read_text(r, pointer.directory);
      // With three fields in the table, the default case is index 2, the manifest.
      default:
        return pointer_manifest(r, pointer.manifest);
    }
  };
  if (auto ok = read_record(reader, "Pointer", kPointerFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return pointer;
}

// One whole document: the record, then only whitespace.
template <class Record, class ReadOne>
std::expected<Record, UpdateError> parse_document(std::string_view bytes, ReadOne read_one) {
  // The reader works on the caller's bytes through a view, so they have to outlive this call; the
  // parsed record is returned by value.
  RecordReader reader(bytes);
  auto record = read_one(reader);
  if (!record) return std::unexpected(json_error_to_update_error(record.error()));
  // Without this check a file holding a valid record followed by a second one would pass as the
  // first alone.
  if (auto end = reader.finish(); !end) return std::unexpected(json_error_to_update_error(end.error()));
  return std::move(*record);
}

// Steps 1 to 3 of a read: the parent chain, then a look at the entry itself.
// Answers false when nothing exists at the path.
std::expected<bool, UpdateError> look_at_pointer(const std::filesystem::path& path,
                                                 struct stat& st) {
  // A bare "active.json" is refused because it has no parent to check, and "state/" because it
  // ends without a file name.
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected(invalid(kNoParent));
  // Has to come before the lstat: lstat declines to follow a link only at the last component, so a
  // linked folder higher up would be followed silently.
  if (auto ok = check_real_directory_chain(path.parent_path()); !ok) {
    return std::unexpected(ok.error());
  }
  if (::lstat(path.c_str(), &st) != 0) {
    // Absence is ENOENT alone. Other errors, such as a denied search permission, are reported, so
    // that an unreadable marker is not taken for a missing one.
    if (errno == ENOENT) return false;
    return std::unexpected(UpdateError::io_errno(errno));
  }
  return true;
}

// Looks first to tell "absent" from "faulty", then does the full read, which looks again for
// itself. A file that vanishes between the two looks is reported as an ENOENT error, not as none.
template <class Record>
std::expected<std::optional<Record>, UpdateError> read_if_present(
    const std::filesystem::path& path,
    std::expected<Record, UpdateError> (*parse)(std::string_view)) {
  struct stat st {};
  auto exists = look_at_pointer(path, st);
  if (!exists) return std::unexpected(exists.error());
  // Success with an empty optional: callers have to test the result and then the optional inside
  // it.
  if (!*exists) return std::optional<Record>{};
  auto bytes = read_pointer_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto record = parse(*bytes);
  if (!record) return std::unexpected(record.error());
  return std::optional<Record>(std::move(*record));
}

// ".{name}.{uuid}.tmp"; "metadata" stands in for a name that is not UTF-8.
std::string temporary_name(const std::filesystem::path& path) {
  // For "active.json" this gives ".active.json.", a fresh uuid and ".tmp". The uuid gives each
  // write its own temporary file, so two writers do not fill the same one.
  std::string name = path.filename().string();
  if (name.empty() || !common::text::is_valid_utf8(name)) name = "metadata";
  return "." + name + "." + common::text::new_uuid_v4() + ".tmp";
}

}  // namespace pointer_file_texts

namespace pft = pointer_file_texts;

std::expected<Pointer, UpdateError> parse_pointer(std::string_view bytes) {
  return pft::parse_document<Pointer>(bytes, pft::read_pointer_record);
}

std::expected<PendingPointer, UpdateError> parse_pending_pointer(std::string_view bytes) {
  return pft::parse_document<PendingPointer>(bytes, [](RecordReader& reader) -> ReadResult<PendingPointer> {
    PendingPointer pointer;
    // The index is ignored because the table has a single field.
    auto read_field = [&pointer](std::size_t, RecordReader& r) {
      return read_text(r, pointer.version);
    };
    if (auto ok = read_record(reader, "PendingPointer", pft::kPendingFields, read_field); !ok) {
      return std::unexpected(ok.error());
    }
    return pointer;
  });
}

std::expected<PreparingBackup, UpdateError> parse_preparing_backup(std::string_view bytes) {
  return pft::parse_document<PreparingBackup>(
      bytes, [](RecordReader& reader) -> ReadResult<PreparingBackup> {
        PreparingBackup record;
        auto read_field = [&record](std::size_t index, RecordReader& r) {
          // The table has two fields, so an index other than 0 is 1, the backup.
          return read_text(r, index == 0 ? record.version : record.backup);
        };
        if (auto ok = read_record(reader, "PreparingBackup", pft::kPreparingFields, read_field);
            !ok) {
          return std::unexpected(ok.error());
        }
        return record;
      });
}

std::expected<TrialPointer, UpdateError> parse_trial_pointer(std::string_view bytes) {
  return pft::parse_document<TrialPointer>(bytes, [](RecordReader& reader) -> ReadResult<TrialPointer> {
    TrialPointer pointer;
    auto read_field = [&pointer](std::size_t index, RecordReader& r) -> ReadResult<void> {
      switch (index) {
        case 0:
          return read_text(r, pointer.version);
        case 1:
          return read_text(r, pointer.directory);
        case 2: {
          // Null has to be tried before the nested record. It stands for "no previous release" and
          // is what trial_pointer_value writes for an empty optional, so the two forms round-trip.
          auto is_null = r.take_null();
          if (!is_null) return std::unexpected(is_null.error());
          if (*is_null) {
            pointer.previous.reset();
            return {};
          }
          // The nested record goes through the same reader as a pointer file, on the same
          // RecordReader, so reading carries on with the next trial field afterwards.
          auto previous = pft::read_pointer_record(r);
          if (!previous) return std::unexpected(previous.error());
          pointer.previous = std::move(*previous);
          return {};
        }
        case 3:
          return read_text(r, pointer.backup);
        case 4:
          return read_text(r, pointer.boot_id);
        case 5: {
          // Read as an unsigned 64-bit number to match the member, with no narrowing on the way.
          auto seconds = r.read_u64();
          if (!seconds) return std::unexpected(seconds.error());
          pointer.started_unix = *seconds;
          return {};
        }
        default:
          return pft::pointer_manifest(r, pointer.manifest);
      }
    };
    if (auto ok = read_record(reader, "TrialPointer", pft::kTrialFields, read_field); !ok) {
      return std::unexpected(ok.error());
    }
    return pointer;
  });
}

namespace detail {

// Compares three views of one file: the entry by path, the opened descriptor, and the number of
// bytes read. Size and kind from the first look are the reference for the later two.
std::expected<std::string, UpdateError> read_metadata_file_observed(
    const std::filesystem::path& path, std::uint64_t max_bytes,
    const PointerReadObserver& observer) {
  struct stat first {};
  auto exists = pft::look_at_pointer(path, first);
  if (!exists) return std::unexpected(exists.error());
  // Here the caller needs content, so absence becomes an ordinary ENOENT error.
  if (!*exists) return std::unexpected(UpdateError::io_errno(ENOENT));
  // Links, folders, FIFOs, sockets and devices are never opened.
  if (!S_ISREG(first.st_mode) || static_cast<std::uint64_t>(first.st_size) > max_bytes) {
    // Covers both a wrong kind and a size over the limit. A file of exactly max_bytes is accepted;
    // one byte more is refused before it is opened.
    return std::unexpected(pft::invalid(pft::kInvalidPointerFile));
  }
  // The ordinary readers pass an empty function, which tests false, so nothing is called.
  if (observer) observer(PointerReadStep::AfterFirstLook);
  // O_NONBLOCK: a FIFO swapped in after the look must not block the open.
  common::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW, a link at the last component fails with ELOOP. The first look saw a regular
    // file there, so the entry was replaced in between and is reported as changed, not as an I/O
    // error.
    if (errno == ELOOP) return std::unexpected(pft::invalid(pft::kChangedWhileOpening));
    return std::unexpected(UpdateError::io_errno(errno));
  }
  struct stat opened {};
  // Asks the descriptor and not the path, so the answer describes the file that will be read even
  // if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(UpdateError::io_errno(errno));
  // If the first look saw 500 bytes and the opened file has 620, the read stops here.
  if (!S_ISREG(opened.st_mode) || opened.st_size != first.st_size) {
    return std::unexpected(pft::invalid(pft::kChangedWhileOpening));
  }
  if (observer) observer(PointerReadStep::AfterOpenCheck);
  auto bytes = read_bounded(fd.get(), max_bytes);
  if (!bytes) return std::unexpected(bytes.error());
  // Catches a change of length after the open check: 500 bytes expected and 480 read is refused,
  // so a shortened file does not reach the parser.
  if (bytes->size() != static_cast<std::uint64_t>(first.st_size)) {
    return std::unexpected(pft::invalid(pft::kChangedWhileReading));
  }
  return std::move(*bytes);
}

std::expected<std::string, UpdateError> read_pointer_file_observed(
    const std::filesystem::path& path, const PointerReadObserver& observer) {
  return read_metadata_file_observed(path, kMaxPointerFileBytes, observer);
}

}  // namespace detail

std::expected<std::string, UpdateError> read_metadata_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
  // The empty braces are the empty observer.
  return detail::read_metadata_file_observed(path, max_bytes, {});
}

std::expected<std::string, UpdateError> read_pointer_file(const std::filesystem::path& path) {
  return detail::read_pointer_file_observed(path, {});
}

std::expected<Pointer, UpdateError> read_pointer(const std::filesystem::path& path) {
  auto bytes = read_pointer_file(path);
  // A file that does not exist ends here as an error; read_pointer_if_present is the form that
  // tolerates absence.
  if (!bytes) return std::unexpected(bytes.error());
  return parse_pointer(*bytes);
}

std::expected<TrialPointer, UpdateError> read_trial_pointer(const std::filesystem::path& path) {
  auto bytes = read_pointer_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_trial_pointer(*bytes);
}

std::expected<std::optional<Pointer>, UpdateError> read_pointer_if_present(
    const std::filesystem::path& path) {
  // The record type is given explicitly and the matching parser passed as a plain function
  // pointer, which is what ties each file kind to its field table.
  return pft::read_if_present<Pointer>(path, parse_pointer);
}

std::expected<std::optional<PendingPointer>, UpdateError> read_pending_pointer(
    const std::filesystem::path& path) {
  return pft::read_if_present<PendingPointer>(path, parse_pending_pointer);
}

std::expected<std::optional<PreparingBackup>, UpdateError> read_preparing_backup(
    const std::filesystem::path& path) {
  return pft::read_if_present<PreparingBackup>(path, parse_preparing_backup);
}

std::expected<std::optional<TrialPointer>, UpdateError> read_trial_pointer_if_present(
    const std::filesystem::path& path) {
  return pft::read_if_present<TrialPointer>(path, parse_trial_pointer);
}

// A Boost.JSON object keeps insertion order, so the order of these calls is the order in the file.
// The keys have to match kPointerFields, or a written file could not be read back.
boost::json::value pointer_value(const Pointer& pointer) {
  boost::json::object object;
  object.reserve(3);
  object.emplace("version", pointer.version);
  object.emplace("directory", pointer.directory);
  object.emplace("manifest", build_signed_manifest_value(pointer.manifest));
  return object;
}

boost::json::value pending_pointer_value(const PendingPointer& pointer) {
  return boost::json::object{{"version", pointer.version}};
}

boost::json::value preparing_backup_value(const PreparingBackup& record) {
  boost::json::object object;
  object.emplace("version", record.version);
  object.emplace("backup", record.backup);
  return object;
}

boost::json::value trial_pointer_value(const TrialPointer& pointer) {
  boost::json::object object;
  object.reserve(7);
  object.emplace("version", pointer.version);
  object.emplace("directory", pointer.directory);
  // The key is written in both cases, with null for none, so a trial file has the same seven
  // fields whether or not there was a previous release.
  if (pointer.previous) {
    object.emplace("previous", pointer_value(*pointer.previous));
  } else {
    object.emplace("previous", nullptr);
  }
  object.emplace("backup", pointer.backup);
  object.emplace("boot_id", pointer.boot_id);
  object.emplace("started_unix", pointer.started_unix);
  object.emplace("manifest", build_signed_manifest_value(pointer.manifest));
  return object;
}

// The single path to disk for the writers below. The checks come first, so a refused destination
// leaves no temporary file behind.
std::expected<void, UpdateError> write_pointer_file(const std::filesystem::path& path,
                                                    const boost::json::value& value) {
  if (!path.has_parent_path() || !path.has_filename()) {
    return std::unexpected(pft::invalid(pft::kNoParent));
  }
  if (auto ok = check_real_directory_chain(path.parent_path()); !ok) return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Looks at the entry itself, so a link is refused even when it points to a regular file. An
    // existing regular file passes and is replaced.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      return std::unexpected(pft::invalid(pft::kUnsafeDestination));
    }
  } else if (errno != ENOENT) {
    // ENOENT falls through as a first write; other lstat errors stop here with the destination
    // untouched.
    return std::unexpected(UpdateError::io_errno(errno));
  }
  // The full text is built in memory before the file helper is called.
  std::string text;
  write_pretty_json(value, text);
  text.push_back('\n');
  common::os::AtomicWriteOptions options;
  options.temp_name = pft::temporary_name(path);
  // Readable and writable by the owner alone.
  options.mode = 0600;
  // The helper flushes the file, renames it over the target and flushes the
  // folder, so the order of marker files survives a power cut.
  if (auto written = common::os::write_file_atomically(path, text, options); !written) {
    return std::unexpected(UpdateError::io(written.error()));
  }
  return {};
}

std::expected<void, UpdateError> write_metadata_file(const std::filesystem::path& path,
                                                     const boost::json::value& value) {
  return write_pointer_file(path, value);
}

std::expected<void, UpdateError> write_pointer(const std::filesystem::path& path,
                                               const Pointer& pointer) {
  // Each typed writer pairs a record with its value builder; destination checks and replacement
  // stay in write_pointer_file, so a rule changed there holds for these four alike.
  return write_pointer_file(path, pointer_value(pointer));
}

std::expected<void, UpdateError> write_pending_pointer(const std::filesystem::path& path,
                                                       const PendingPointer& pointer) {
  return write_pointer_file(path, pending_pointer_value(pointer));
}

std::expected<void, UpdateError> write_trial_pointer(const std::filesystem::path& path,
                                                     const TrialPointer& pointer) {
  return write_pointer_file(path, trial_pointer_value(pointer));
}

std::expected<void, UpdateError> write_preparing_backup(const std::filesystem::path& path,
                                                        const PreparingBackup& record) {
  return write_pointer_file(path, preparing_backup_value(record));
}

}  // namespace brackmoor::updates
