// The signed release description and its delta plan: the records both
// programs read from the update origin and from pointer files. The readers
// check shape and types only; meaning is checked by the verification.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "updates/file_record.h"
#include "updates/record_reader.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// One ZIP archive that the update origin serves.
struct ArchiveRecord {
  std::string file;         ///< file name of the archive
  std::string sha256;       ///< SHA-256 text of the archive file
  std::uint64_t bytes = 0;  ///< size of the archive file
  friend bool operator==(const ArchiveRecord&, const ArchiveRecord&) = default;
};

/// The division of a release's payload files into groups.
struct PayloadGroups {
  std::vector<std::string> frontend;  ///< paths under "frontend/"
  std::vector<std::string> data;      ///< paths under "data/"
  std::vector<std::string> skills;    ///< paths under "skills/"
  std::optional<std::string> agent;   ///< a replacement agent program under "agent/"
  friend bool operator==(const PayloadGroups&, const PayloadGroups&) = default;
};

/// Take `length` bytes of the base file from `offset`.
struct DeltaCopy {
  std::uint64_t offset = 0;  ///< first byte of the base file
  std::uint64_t length = 0;  ///< bytes taken
  friend bool operator==(const DeltaCopy&, const DeltaCopy&) = default;
};

/// Take `length` bytes of the named chunk from `offset`.
struct DeltaLiteral {
  std::string chunk;         ///< chunk name (its SHA-256 text)
  std::uint64_t offset = 0;  ///< first byte of the chunk
  std::uint64_t length = 0;  ///< bytes taken
  friend bool operator==(const DeltaLiteral&, const DeltaLiteral&) = default;
};

/// One step of a DeltaRecord, told apart by its `kind` ("copy", "literal").
using DeltaOperation = std::variant<DeltaCopy, DeltaLiteral>;

/// How one payload file is rebuilt from its base and the delta chunks.
struct DeltaRecord {
  std::optional<std::string> base_sha256;  ///< SHA-256 text of the installed base file
  std::optional<std::uint64_t> base_bytes;  ///< size of the installed base file
  std::string target_sha256;                ///< SHA-256 text of the rebuilt file
  std::uint64_t target_bytes = 0;           ///< size of the rebuilt file
  std::vector<DeltaOperation> operations;   ///< concatenated in order: the rebuilt file
  friend bool operator==(const DeltaRecord&, const DeltaRecord&) = default;
};

/// The exact baseline a delta plan applies to.
struct DeltaBaseRecord {
  std::string version;           ///< version of that baseline
  std::string inventory_sha256;  ///< inventory digest of its file list
  friend bool operator==(const DeltaBaseRecord&, const DeltaBaseRecord&) = default;
};

/// One chunk of a delta archive.
struct DeltaChunkRecord {
  std::string sha256;       ///< SHA-256 text of the chunk, equal to its name
  std::uint64_t bytes = 0;  ///< size of the chunk
  friend bool operator==(const DeltaChunkRecord&, const DeltaChunkRecord&) = default;
};

/// Payload path to DeltaRecord, ordered byte-wise.
using DeltaRecordMap = std::map<std::string, DeltaRecord>;
/// Chunk name to DeltaChunkRecord, ordered byte-wise.
using DeltaChunkMap = std::map<std::string, DeltaChunkRecord>;

/// The delta archive of a release and the baseline its plan applies to.
struct DeltaArchiveMetadata {
  DeltaBaseRecord base;  ///< the baseline
  ArchiveRecord archive;  ///< the ZIP carrying the chunks
  DeltaChunkMap chunks;   ///< every chunk, by chunk name
  friend bool operator==(const DeltaArchiveMetadata&, const DeltaArchiveMetadata&) = default;
};

/// One release of the runtime payload, as its publisher signs it.
struct Manifest {
  std::uint32_t schema = 0;        ///< format number (2)
  std::string kind;                ///< "brackmoor-native-update"
  std::string version;             ///< release version
  std::string runtime_family;      ///< "runtimeFamily"
  std::uint32_t host_protocol = 0;  ///< "hostProtocol"
  std::uint32_t data_schema = 0;    ///< "dataSchema"
  std::string platform;             ///< platform name
  std::string architecture;         ///< architecture name
  PayloadGroups payload;            ///< the payload groups
  FileRecordMap files;              ///< every payload file of the release
  std::optional<ArchiveRecord> archive;  ///< the full archive
  DeltaRecordMap deltas;                 ///< files rebuilt from the baseline
  std::optional<DeltaArchiveMetadata> delta_archive;  ///< the delta archive
  bool delta_only = false;                            ///< "deltaOnly"
  std::optional<std::string> notes;                   ///< free text
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

/// A Manifest with the Base64 Ed25519 signature of its canonical text.
struct SignedManifest {
  Manifest payload;       ///< the manifest
  std::string signature;  ///< 88 characters of padded standard Base64
  friend bool operator==(const SignedManifest&, const SignedManifest&) = default;
};

/// Reads one SignedManifest value (object or positional form).
ReadResult<SignedManifest> deserialize_signed_manifest(RecordReader& reader);
/// Reads one Manifest value.
ReadResult<Manifest> deserialize_manifest(RecordReader& reader);
/// Reads one PayloadGroups value.
ReadResult<PayloadGroups> deserialize_payload_groups(RecordReader& reader);
/// Reads one ArchiveRecord value.
ReadResult<ArchiveRecord> deserialize_archive_record(RecordReader& reader);
/// Reads one DeltaOperation: `kind` anywhere in the object, or first in the array.
ReadResult<DeltaOperation> deserialize_delta_operation(RecordReader& reader);
/// Reads one DeltaRecord value.
ReadResult<DeltaRecord> deserialize_delta_record(RecordReader& reader);
/// Reads null (none) or one DeltaArchiveMetadata value.
ReadResult<std::optional<DeltaArchiveMetadata>> deserialize_delta_archive_metadata(
    RecordReader& reader);
/// Reads one DeltaBaseRecord value.
ReadResult<DeltaBaseRecord> deserialize_delta_base_record(RecordReader& reader);
/// Reads an object of payload path to DeltaRecord; a repeated key keeps the later entry.
ReadResult<DeltaRecordMap> read_delta_record_map(RecordReader& reader);
/// Reads an object of chunk name to DeltaChunkRecord; a repeated key keeps the later entry.
ReadResult<DeltaChunkMap> read_delta_chunk_map(RecordReader& reader);

/// A whole document holding one SignedManifest with only whitespace around
/// it; a refusal is InvalidMetadata with the fault and its line and column.
std::expected<SignedManifest, UpdateError> parse_signed_manifest(std::string_view text);

}  // namespace brackmoor::updates
