// One payload file as the update records list it, and the map of them keyed
// by payload path.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "updates/record_reader.h"

namespace brackmoor::updates {

/// One payload file: its digest, its size and whether it is a program.
struct FileRecord {
  std::string sha256;       ///< 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;  ///< size in bytes
  bool executable = false;  ///< the file is a program
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

/// Payload path to FileRecord, ordered by byte-wise comparison of the paths.
using FileRecordMap = std::map<std::string, FileRecord>;

/// Reads one FileRecord (object or positional form).
ReadResult<FileRecord> read_file_record(RecordReader& reader);

/// Reads a JSON object of payload path to FileRecord. A later entry with a
/// key already present replaces the earlier one.
ReadResult<FileRecordMap> read_file_record_map(RecordReader& reader);

}  // namespace brackmoor::updates
