#include "updates/manifest_json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/json/json.h"
#include "updates/digests.h"
#include "updates/manifest.h"

namespace brackmoor::updates {

namespace manifest_json {

namespace bj = boost::json;

constexpr std::string_view kOnlyIntegers = "canonical signed JSON permits only integer numbers";
constexpr std::string_view kUnsafeInteger =
    "canonical signed JSON integer exceeds JavaScript safe range";

// JSON integers above 2^63 - 1 need the unsigned kind.
bj::value unsigned_value(std::uint64_t value) { return bj::value(value); }

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

bj::object file_record_value(const FileRecord& record) {
  bj::object object;
  object.reserve(3);
  object.emplace("sha256", record.sha256);
  object.emplace("bytes", unsigned_value(record.bytes));
  object.emplace("executable", record.executable);
  return object;
}

bj::object archive_value(const ArchiveRecord& record) {
  bj::object object;
  object.reserve(3);
  object.emplace("file", record.file);
  object.emplace("sha256", record.sha256);
  object.emplace("bytes", unsigned_value(record.bytes));
  return object;
}

bj::object operation_value(const DeltaOperation& operation) {
  bj::object object;
  if (const auto* copy = std::get_if<DeltaCopy>(&operation)) {
    object.reserve(3);
    object.emplace("kind", "copy");
    object.emplace("offset", unsigned_value(copy->offset));
    object.emplace("length", unsigned_value(copy->length));
    return object;
  }
  const auto& literal = std::get<DeltaLiteral>(operation);
  object.reserve(4);
  object.emplace("kind", "literal");
  object.emplace("chunk", literal.chunk);
  object.emplace("offset", unsigned_value(literal.offset));
  object.emplace("length", unsigned_value(literal.length));
  return object;
}

bj::object delta_value(const DeltaRecord& record) {
  bj::object object;
  object.reserve(5);
  if (record.base_sha256) object.emplace("base_sha256", *record.base_sha256);
  if (record.base_bytes) object.emplace("base_bytes", unsigned_value(*record.base_bytes));
  object.emplace("target_sha256", record.target_sha256);
  object.emplace("target_bytes", unsigned_value(record.target_bytes));
  bj::array operations;
  operations.reserve(record.operations.size());
  for (const DeltaOperation& operation : record.operations) {
    operations.emplace_back(operation_value(operation));
  }
  object.emplace("operations", std::move(operations));
  return object;
}

bj::object delta_archive_value(const DeltaArchiveMetadata& metadata) {
  bj::object base;
  base.emplace("version", metadata.base.version);
  base.emplace("inventory_sha256", metadata.base.inventory_sha256);
  bj::object chunks;
  chunks.reserve(metadata.chunks.size());
  for (const auto& [name, chunk] : metadata.chunks) {
    bj::object record;
    record.emplace("sha256", chunk.sha256);
    record.emplace("bytes", unsigned_value(chunk.bytes));
    chunks.emplace(name, std::move(record));
  }
  bj::object object;
  object.reserve(3);
  object.emplace("base", std::move(base));
  object.emplace("archive", archive_value(metadata.archive));
  object.emplace("chunks", std::move(chunks));
  return object;
}

// Where the first byte of the character holding byte `index` lies.
std::size_t character_start(std::string_view text, std::size_t index) {
  while (index > 0 && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
  return index;
}

void put_integer(std::string& out, auto value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

std::expected<void, UpdateError> put_canonical(const bj::value& value, std::string& out,
                                               std::vector<const bj::key_value_pair*>& scratch) {
  switch (value.kind()) {
    case bj::kind::null:
      out += "null";
      return {};
    case bj::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return {};
    case bj::kind::double_:
      return std::unexpected(UpdateError::invalid_metadata(std::string(kOnlyIntegers)));
    case bj::kind::int64: {
      const std::int64_t number = value.get_int64();
      const std::uint64_t magnitude =
          number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
      if (magnitude > kMaxCanonicalInteger) {
        return std::unexpected(UpdateError::invalid_metadata(std::string(kUnsafeInteger)));
      }
      put_integer(out, number);
      return {};
    }
    case bj::kind::uint64: {
      const std::uint64_t number = value.get_uint64();
      if (number > kMaxCanonicalInteger) {
        return std::unexpected(UpdateError::invalid_metadata(std::string(kUnsafeInteger)));
      }
      put_integer(out, number);
      return {};
    }
    case bj::kind::string:
      common::json::write_string(out, value.get_string());
      return {};
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto ok = put_canonical(element, out, scratch); !ok) return ok;
      }
      out.push_back(']');
      return {};
    }
    case bj::kind::object: {
      const bj::object& object = value.get_object();
      // The scratch vector is shared down the recursion: this object's
      // members sit above the mark and are gone before the call returns.
      const std::size_t mark = scratch.size();
      for (const bj::key_value_pair& member : object) scratch.push_back(&member);
      const auto begin = scratch.begin() + static_cast<std::ptrdiff_t>(mark);
      std::sort(begin, scratch.end(), [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
        return compare_utf16_order(a->key(), b->key());
      });
      out.push_back('{');
      for (std::size_t i = mark; i < scratch.size(); ++i) {
        if (i != mark) out.push_back(',');
        const bj::key_value_pair* member = scratch[i];
        common::json::write_string(out, member->key());
        out.push_back(':');
        if (auto ok = put_canonical(member->value(), out, scratch); !ok) return ok;
      }
      scratch.resize(mark);
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace manifest_json

namespace mj = manifest_json;

bool compare_utf16_order(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  if (i == common) return a.size() < b.size();
  // Byte order of UTF-8 is code-point order. UTF-16 differs only where a
  // character above U+FFFF (lead byte F0-F4, a surrogate pair) meets one in
  // U+E000-U+FFFF (lead byte EE or EF): the surrogate sorts first.
  const std::size_t start = mj::character_start(a, i);
  const auto lead_a = static_cast<unsigned char>(a[start]);
  const auto lead_b = static_cast<unsigned char>(b[start]);
  const bool a_high = lead_a >= 0xF0;
  const bool b_high = lead_b >= 0xF0;
  const bool a_private = lead_a == 0xEE || lead_a == 0xEF;
  const bool b_private = lead_b == 0xEE || lead_b == 0xEF;
  if (a_high && b_private) return true;
  if (b_high && a_private) return false;
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

boost::json::value build_file_record_map_value(const FileRecordMap& files) {
  boost::json::object object;
  object.reserve(files.size());
  for (const auto& [path, record] : files) object.emplace(path, mj::file_record_value(record));
  return object;
}

boost::json::value build_manifest_value(const Manifest& manifest) {
  namespace bj = boost::json;
  bj::object payload;
  payload.reserve(4);
  payload.emplace("frontend", mj::text_array(manifest.payload.frontend));
  payload.emplace("data", mj::text_array(manifest.payload.data));
  payload.emplace("skills", mj::text_array(manifest.payload.skills));
  if (manifest.payload.agent) {
    payload.emplace("agent", *manifest.payload.agent);
  } else {
    payload.emplace("agent", nullptr);
  }
  bj::object deltas;
  deltas.reserve(manifest.deltas.size());
  for (const auto& [path, record] : manifest.deltas) deltas.emplace(path, mj::delta_value(record));

  bj::object object;
  object.reserve(15);
  object.emplace("schema", manifest.schema);
  object.emplace("kind", manifest.kind);
  object.emplace("version", manifest.version);
  object.emplace("runtimeFamily", manifest.runtime_family);
  object.emplace("hostProtocol", manifest.host_protocol);
  object.emplace("dataSchema", manifest.data_schema);
  object.emplace("platform", manifest.platform);
  object.emplace("architecture", manifest.architecture);
  object.emplace("payload", std::move(payload));
  object.emplace("files", build_file_record_map_value(manifest.files));
  if (manifest.archive) object.emplace("archive", mj::archive_value(*manifest.archive));
  object.emplace("deltas", std::move(deltas));
  if (manifest.delta_archive) {
    object.emplace("delta_archive", mj::delta_archive_value(*manifest.delta_archive));
  }
  if (manifest.delta_only) object.emplace("deltaOnly", true);
  if (manifest.notes) {
    object.emplace("notes", *manifest.notes);
  } else {
    object.emplace("notes", nullptr);
  }
  return object;
}

boost::json::value build_signed_manifest_value(const SignedManifest& signed_manifest) {
  boost::json::object object;
  object.reserve(2);
  object.emplace("payload", build_manifest_value(signed_manifest.payload));
  object.emplace("signature", signed_manifest.signature);
  return object;
}

std::expected<void, UpdateError> write_canonical_json(const boost::json::value& value,
                                                      std::string& out) {
  std::vector<const boost::json::key_value_pair*> scratch;
  return mj::put_canonical(value, out, scratch);
}

std::expected<std::string, UpdateError> inventory_digest(const FileRecordMap& files) {
  std::string text;
  if (auto ok = write_canonical_json(build_file_record_map_value(files), text); !ok) {
    return std::unexpected(ok.error());
  }
  return sha256_hex(text);
}

void write_pretty_json(const boost::json::value& value, std::string& out) {
  out += common::json::to_pretty_string(value);
}

}  // namespace brackmoor::updates
