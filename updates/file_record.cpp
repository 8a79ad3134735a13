/*
 * Turns one JSON record into a FileRecord, and an object of such records into a map, by giving the
 * generic record reader a field table and a callback that stores each value by its table position.
 */
#include "updates/file_record.h"

#include <array>

namespace brackmoor::updates {

namespace {

// The order is fixed by the switch in read_file_record: position 0 is the digest, 1 the size and
// the last the program flag. Move an entry and its case together.
constexpr std::array<RecordField, 3> kFileRecordFields{{
    {"sha256", true},
    {"bytes", true},
    {"executable", false},
}};

}  // namespace

// Stores the digest text as read, without testing its form. A record without "executable" keeps
// the default, false.
ReadResult<FileRecord> read_file_record(RecordReader& reader) {
  FileRecord record;
  auto read_field = [&record](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0: {
        auto text = r.read_string();
        if (!text) return std::unexpected(text.error());
        record.sha256 = std::move(*text);
        return {};
      }
      case 1: {
        auto bytes = r.read_u64();
        if (!bytes) return std::unexpected(bytes.error());
        record.bytes = *bytes;
        return {};
      }
      default: {
        auto executable = r.read_bool();
        if (!executable) return std::unexpected(executable.error());
        record.executable = *executable;
        return {};
      }
    }
  };
  if (auto ok = read_record(reader, "FileRecord", kFileRecordFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

ReadResult<FileRecordMap> read_file_record_map(RecordReader& reader) {
  return read_record_map<FileRecordMap>(reader, read_file_record);
}

}  // namespace brackmoor::updates
