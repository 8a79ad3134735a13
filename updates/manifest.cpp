/*
 * Builds a SignedManifest from JSON text by descending through nested record readers, one for each
 * record type. Each pairs a field table with a callback that receives a field's table position and
 * stores the value in a local record, which is returned only when the whole record was read. The
 * first error passes up unchanged through every level and becomes an UpdateError at the entry
 * point. Reading settles only the shape of the data; limits, digest forms and the fit between
 * deltas and files are for check_delta_plan to judge.
 */
#include "updates/manifest.h"

#include <array>


namespace brackmoor::updates {

namespace manifest_reading {


constexpr std::string_view kCopyKind = "copy";
constexpr std::string_view kLiteralKind = "literal";

constexpr std::array<RecordField, 2> kSignedManifestFields{{
    {"payload", true},
    {"signature", true},
}};
// Positions 0 to 14 are the case numbers in deserialize_manifest, with "notes" at 14 taking the
// default branch. A field inserted in the middle shifts every later case, and the compiler would
// not notice where the value types agree.
constexpr std::array<RecordField, 15> kManifestFields{{
    {"schema", true},
    {"kind", true},
    {"version", true},
    {"runtimeFamily", true},
    {"hostProtocol", true},
    {"dataSchema", true},
    {"platform", true},
    {"architecture", true},
    {"payload", true},
    {"files", true},
    {"archive", false},
    {"deltas", false},
    {"delta_archive", false},
    {"deltaOnly", false},
    {"notes", false},
}};
constexpr std::array<RecordField, 4> kPayloadGroupsFields{{
    {"frontend", true},
    {"data", true},
    {"skills", true},
    {"agent", false},
}};
constexpr std::array<RecordField, 3> kArchiveRecordFields{{
    {"file", true},
    {"sha256", true},
    {"bytes", true},
}};
// The two base fields are the ones marked false, matching their optional members: a file built
// without a base has neither.
constexpr std::array<RecordField, 5> kDeltaRecordFields{{
    {"base_sha256", false},
    {"base_bytes", false},
    {"target_sha256", true},
    {"target_bytes", true},
    {"operations", true},
}};
constexpr std::array<RecordField, 2> kCopyFields{{
    {"offset", true},
    {"length", true},
}};
// Offset and length sit one place later than in kCopyFields because the chunk name comes first, so
// the two operation kinds need separate index handling in deserialize_delta_operation.
constexpr std::array<RecordField, 3> kLiteralFields{{
    {"chunk", true},
    {"offset", true},
    {"length", true},
}};
constexpr std::array<RecordField, 2> kDeltaBaseFields{{
    {"version", true},
    {"inventory_sha256", true},
}};
constexpr std::array<RecordField, 3> kDeltaArchiveFields{{
    {"base", true},
    {"archive", true},
    {"chunks", true},
}};

// Writes to the target only after a successful read, so an error leaves the old value in place.
ReadResult<void> u32_into(RecordReader& r, std::uint32_t& into) {
  auto value = r.read_u32();
  if (!value) return std::unexpected(value.error());
  into = *value;
  return {};
}

ReadResult<void> text_list_into(RecordReader& r, std::vector<std::string>& into) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ok;
  // Clearing first makes the list hold just this array, even if the vector already had entries;
  // without it a second read would append.
  into.clear();
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // The end of the array is the one successful way out; an empty array returns here at once and
    // leaves an empty list.
    if (!*more) return {};
    auto text = r.read_string();
    if (!text) return std::unexpected(text.error());
    into.push_back(std::move(*text));
  }
}

ReadResult<DeltaChunkRecord> read_delta_chunk_record(RecordReader& reader) {
  DeltaChunkRecord record;
  auto read_field = [&record](std::size_t index, RecordReader& r) -> ReadResult<void> {
    // The table kDigestSizeFields is shared, so position 0 has to stay the digest there; any other
    // position is stored as the size.
    return index == 0 ? read_text(r, record.sha256) : read_u64_into(r, record.bytes);
  };
  if (auto ok = read_record(reader, "DeltaChunkRecord", kDigestSizeFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

// The order ties three things together: the variant number handed to the callback in
// deserialize_delta_operation, and the place of DeltaCopy (0) and DeltaLiteral (1) in the
// DeltaOperation type. Swapping the entries would store a copy's fields in a literal.
constexpr std::array<TaggedVariant, 2> kOperationVariants{{
    {kCopyKind, kCopyFields},
    {kLiteralKind, kLiteralFields},
}};

}  // namespace manifest_reading

namespace mr = manifest_reading;

ReadResult<ArchiveRecord> deserialize_archive_record(RecordReader& reader) {
  ArchiveRecord record;
  auto read_field = [&record](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0:
        return read_text(r, record.file);
      case 1:
        return read_text(r, record.sha256);
      default:
        return read_u64_into(r, record.bytes);
    }
  };
  if (auto ok = read_record(reader, "ArchiveRecord", mr::kArchiveRecordFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

// The three lists go through text_list_into, so each is replaced as a whole, while "agent" is a
// single optional text.
ReadResult<PayloadGroups> deserialize_payload_groups(RecordReader& reader) {
  PayloadGroups groups;
  auto read_field = [&groups](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0:
        return mr::text_list_into(r, groups.frontend);
      case 1:
        return mr::text_list_into(r, groups.data);
      case 2:
        return mr::text_list_into(r, groups.skills);
      default:
        return read_optional_text(r, groups.agent);
    }
  };
  if (auto ok = read_record(reader, "PayloadGroups", mr::kPayloadGroupsFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return groups;
}

ReadResult<DeltaOperation> deserialize_delta_operation(RecordReader& reader) {
  DeltaOperation operation;
  auto read_field = [&operation](std::size_t variant, std::size_t index,
                                 RecordReader& r) -> ReadResult<void> {
    if (variant == 0) {
      // Switches the alternative only when the other one is held. Emplacing for every field would
      // wipe those already read: for a literal, the chunk name stored at index 0 would be lost
      // when the offset arrives at index 1.
      if (operation.index() != 0) operation.emplace<DeltaCopy>();
      auto& copy = std::get<DeltaCopy>(operation);
      return read_u64_into(r, index == 0 ? copy.offset : copy.length);
    }
    if (operation.index() != 1) operation.emplace<DeltaLiteral>();
    auto& literal = std::get<DeltaLiteral>(operation);
    if (index == 0) return read_text(r, literal.chunk);
    return read_u64_into(r, index == 1 ? literal.offset : literal.length);
  };
  // The returned variant number is needed only for its error, as the operation already holds the
  // matching alternative.
  auto variant = read_tagged_record(reader, "DeltaOperation", mr::kOperationVariants, read_field);
  if (!variant) return std::unexpected(variant.error());
  return operation;
}

ReadResult<DeltaRecord> deserialize_delta_record(RecordReader& reader) {
  DeltaRecord record;
  auto read_field = [&record](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0:
        return read_optional_text(r, record.base_sha256);
      case 1: {
        // A null is taken as no base size, which differs from a size of 0: in check_delta_plan a
        // copy without a size fails for having no base, while a copy from a base of 0 bytes fails
        // as out of bounds.
        auto is_null = r.take_null();
        if (!is_null) return std::unexpected(is_null.error());
        if (*is_null) {
          record.base_bytes.reset();
          return {};
        }
        // Read into a plain local first, so the optional is set only once a number was really
        // read.
        std::uint64_t bytes = 0;
        if (auto ok = read_u64_into(r, bytes); !ok) return ok;
        record.base_bytes = bytes;
        return {};
      }
      case 2:
        return read_text(r, record.target_sha256);
      case 3:
        return read_u64_into(r, record.target_bytes);
      default: {
        if (auto ok = r.begin_array("a sequence"); !ok) return ok;
        // Starts from an empty list and keeps the operations in the order read. That order
        // matters, since check_delta_plan adds up their lengths one after another against the
        // target size.
        record.operations.clear();
        while (true) {
          auto more = r.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          auto operation = deserialize_delta_operation(r);
          if (!operation) return std::unexpected(operation.error());
          record.operations.push_back(std::move(*operation));
        }
      }
    }
  };
  if (auto ok = read_record(reader, "DeltaRecord", mr::kDeltaRecordFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

ReadResult<DeltaBaseRecord> deserialize_delta_base_record(RecordReader& reader) {
  DeltaBaseRecord record;
  auto read_field = [&record](std::size_t index, RecordReader& r) -> ReadResult<void> {
    // Both fields are texts, so the position only picks the member. The version's form and the
    // digest's form are tested later, in check_delta_plan.
    return read_text(r, index == 0 ? record.version : record.inventory_sha256);
  };
  if (auto ok = read_record(reader, "DeltaBaseRecord", mr::kDeltaBaseFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

ReadResult<DeltaRecordMap> read_delta_record_map(RecordReader& reader) {
  return read_record_map<DeltaRecordMap>(reader, deserialize_delta_record);
}

// The map key is kept apart from the digest inside the record. Reading does not compare them;
// check_delta_plan later refuses a chunk whose key and digest differ.
ReadResult<DeltaChunkMap> read_delta_chunk_map(RecordReader& reader) {
  return read_record_map<DeltaChunkMap>(reader, mr::read_delta_chunk_record);
}

ReadResult<std::optional<DeltaArchiveMetadata>> deserialize_delta_archive_metadata(
    RecordReader& reader) {
  // Null is tested before the record is begun and gives an empty optional as a success, so callers
  // have two layers to look at: the error outside, then whether there is metadata.
  auto is_null = reader.take_null();
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) return std::optional<DeltaArchiveMetadata>{};
  DeltaArchiveMetadata metadata;
  // Each part is read into its own result and moved in after success. The chunk map may hold
  // thousands of entries, so moving also saves a full copy.
  auto read_field = [&metadata](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0: {
        auto base = deserialize_delta_base_record(r);
        if (!base) return std::unexpected(base.error());
        metadata.base = std::move(*base);
        return {};
      }
      case 1: {
        auto archive = deserialize_archive_record(r);
        if (!archive) return std::unexpected(archive.error());
        metadata.archive = std::move(*archive);
        return {};
      }
      default: {
        auto chunks = read_delta_chunk_map(r);
        if (!chunks) return std::unexpected(chunks.error());
        metadata.chunks = std::move(*chunks);
        return {};
      }
    }
  };
  if (auto ok = read_record(reader, "DeltaArchiveMetadata", mr::kDeltaArchiveFields, read_field);
      !ok) {
    return std::unexpected(ok.error());
  }
  return std::optional<DeltaArchiveMetadata>(std::move(metadata));
}

// Fields not present keep the defaults of a fresh Manifest. The switch follows the order of
// kManifestFields.
ReadResult<Manifest> deserialize_manifest(RecordReader& reader) {
  Manifest manifest;
  auto read_field = [&manifest](std::size_t index, RecordReader& r) -> ReadResult<void> {
    switch (index) {
      case 0:
        return mr::u32_into(r, manifest.schema);
      case 1:
        return read_text(r, manifest.kind);
      case 2:
        return read_text(r, manifest.version);
      case 3:
        return read_text(r, manifest.runtime_family);
      case 4:
        return mr::u32_into(r, manifest.host_protocol);
      case 5:
        return mr::u32_into(r, manifest.data_schema);
      case 6:
        return read_text(r, manifest.platform);
      case 7:
        return read_text(r, manifest.architecture);
      case 8: {
        auto groups = deserialize_payload_groups(r);
        if (!groups) return std::unexpected(groups.error());
        manifest.payload = std::move(*groups);
        return {};
      }
      case 9: {
        auto files = read_file_record_map(r);
        if (!files) return std::unexpected(files.error());
        manifest.files = std::move(*files);
        return {};
      }
      case 10: {
        // Null is handled here because deserialize_archive_record expects a record and has no
        // branch for null, unlike deserialize_delta_archive_metadata, which tests for it itself.
        auto is_null = r.take_null();
        if (!is_null) return std::unexpected(is_null.error());
        if (*is_null) {
          manifest.archive.reset();
          return {};
        }
        auto archive = deserialize_archive_record(r);
        if (!archive) return std::unexpected(archive.error());
        manifest.archive = std::move(*archive);
        return {};
      }
      case 11: {
        // Read without regard to "delta_archive", since the two may arrive in either order. That
        // both are there or neither is tested by check_delta_plan on the finished manifest.
        auto deltas = read_delta_record_map(r);
        if (!deltas) return std::unexpected(deltas.error());
        manifest.deltas = std::move(*deltas);
        return {};
      }
      case 12: {
        // The result is an optional inside a result, so the move may also store an empty one; a
        // null therefore leaves the manifest without a delta archive.
        auto metadata = deserialize_delta_archive_metadata(r);
        if (!metadata) return std::unexpected(metadata.error());
        manifest.delta_archive = std::move(*metadata);
        return {};
      }
      case 13: {
        auto flag = r.read_bool();
        if (!flag) return std::unexpected(flag.error());
        manifest.delta_only = *flag;
        return {};
      }
      default:
        return read_optional_text(r, manifest.notes);
    }
  };
  if (auto ok = read_record(reader, "Manifest", mr::kManifestFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return manifest;
}

ReadResult<SignedManifest> deserialize_signed_manifest(RecordReader& reader) {
  SignedManifest signed_manifest;
  auto read_field = [&signed_manifest](std::size_t index, RecordReader& r) -> ReadResult<void> {
    // The signature is only carried along as text: reading succeeds whatever that text says and
    // does not compare it with the payload.
    if (index == 1) return read_text(r, signed_manifest.signature);
    auto manifest = deserialize_manifest(r);
    if (!manifest) return std::unexpected(manifest.error());
    signed_manifest.payload = std::move(*manifest);
    return {};
  };
  if (auto ok = read_record(reader, "SignedManifest", mr::kSignedManifestFields, read_field); !ok) {
    return std::unexpected(ok.error());
  }
  return signed_manifest;
}

// The one entry that takes raw text and reports UpdateError; the readers below it speak the JSON
// reader's own error type.
std::expected<SignedManifest, UpdateError> parse_signed_manifest(std::string_view text) {
  RecordReader reader(text);
  auto signed_manifest = deserialize_signed_manifest(reader);
  if (!signed_manifest) return std::unexpected(json_error_to_update_error(signed_manifest.error()));
  // A complete record is not enough: the reader must also finish without error, or the manifest
  // already built is dropped.
  if (auto end = reader.finish(); !end) {
    return std::unexpected(json_error_to_update_error(end.error()));
  }
  // The explicit move is needed because the value sits inside a result of another type, so a plain
  // return would copy the whole manifest with its maps.
  return std::move(*signed_manifest);
}

}  // namespace brackmoor::updates
