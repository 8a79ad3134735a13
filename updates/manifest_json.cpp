/*
 * Turns the update records into Boost.JSON values and those values into text. The builders decide
 * which members appear; the canonical writer then sorts each object's members itself, while the
 * pretty writer leaves them as built. A signature covers the canonical text, so a member added,
 * dropped or switched between null and absent in a builder changes the signed bytes. File-list
 * digests take the same canonical route. The canonical writer is the one step that can refuse a
 * value, and does so only for numbers.
 */
#include "updates/manifest_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

// The insertion order shows only in the pretty form; the canonical text of a record runs bytes,
// executable, sha256.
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
  // The variant has two alternatives, so anything that is not a copy is a literal. A third
  // alternative would make std::get throw here until it had its own branch.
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
  // An absent base field is left out, not written as null. Each is tested by itself, so a record
  // holding just one of them writes just that one.
  if (record.base_sha256) object.emplace("base_sha256", *record.base_sha256);
  if (record.base_bytes) object.emplace("base_bytes", unsigned_value(*record.base_bytes));
  object.emplace("target_sha256", record.target_sha256);
  object.emplace("target_bytes", unsigned_value(record.target_bytes));
  bj::array operations;
  operations.reserve(record.operations.size());
  // Order carries meaning here: put_canonical sorts object members but not arrays, so the steps
  // reach the signed text in the order that rebuilds the file.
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

// Sorts scratch[mark..] by key. Records have a handful of members and maps
// arrive already in byte order, which is canonical order but for rare
// characters, so a sortedness pass and an insertion sort beat std::sort.
void sort_members(std::vector<const bj::key_value_pair*>& scratch, std::size_t mark) {
  const auto before = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
    return compare_utf16_order(a->key(), b->key());
  };
  const std::size_t end = scratch.size();
  // An empty object gives i = end + 1 and a single member gives i = end, so both leave at the
  // check after the loop.
  std::size_t i = mark + 1;
  while (i < end && before(scratch[i - 1], scratch[i])) ++i;
  if (i >= end) return;
  // Insertion sort is quadratic at worst, so a longer list that is out of order goes to std::sort.
  if (end - mark > 32) {
    std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(mark), scratch.end(), before);
    return;
  }
  // Everything before i is already in order, so work resumes at the first misplaced member. For
  // sha256, bytes, executable, i starts at mark + 1: bytes moves in front of sha256, then
  // executable moves in between the two.
  for (; i < end; ++i) {
    const bj::key_value_pair* member = scratch[i];
    std::size_t j = i;
    while (j > mark && before(member, scratch[j - 1])) {
      scratch[j] = scratch[j - 1];
      --j;
    }
    scratch[j] = member;
  }
}

void put_integer(common::json::TextSink& sink, auto value) {
  // The longest 64-bit integer takes 20 characters, either a sign and 19 digits or 20 digits, so
  // to_chars cannot run out of room and its error code is not looked at.
  constexpr std::size_t kDigits = 24;
  char* at = sink.room(kDigits);
  sink.commit(std::to_chars(at, at + kDigits, value).ptr);
}

// One sink for the whole document: each token is a bounds check and a copy.
std::expected<void, UpdateError> put_canonical(const bj::value& value,
                                               common::json::TextSink& sink,
                                               std::vector<const bj::key_value_pair*>& scratch) {
  switch (value.kind()) {
    case bj::kind::null:
      sink.put("null", 4);
      return {};
    case bj::kind::bool_:
      if (value.get_bool()) {
        sink.put("true", 4);
      } else {
        sink.put("false", 5);
      }
      return {};
    // Refused by kind, not by value: a double holding 1.0 fails as well.
    case bj::kind::double_:
      return std::unexpected(UpdateError::invalid_metadata(std::string(kOnlyIntegers)));
    case bj::kind::int64: {
      const std::int64_t number = value.get_int64();
      // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude
      // does not fit the signed type: it comes out as 2^63 and is refused below. An ordinary -5
      // gives 5.
      const std::uint64_t magnitude =
          number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
      if (magnitude > kMaxCanonicalInteger) {
        return std::unexpected(UpdateError::invalid_metadata(std::string(kUnsafeInteger)));
      }
      put_integer(sink, number);
      return {};
    }
    // A number gives the same digits from this kind as from int64, so the kind a builder or parser
    // picked does not show in the text.
    case bj::kind::uint64: {
      const std::uint64_t number = value.get_uint64();
      if (number > kMaxCanonicalInteger) {
        return std::unexpected(UpdateError::invalid_metadata(std::string(kUnsafeInteger)));
      }
      put_integer(sink, number);
      return {};
    }
    case bj::kind::string:
      // The shared writer's escapes are RFC 8785's.
      sink.put_string(value.get_string());
      return {};
    case bj::kind::array: {
      sink.put('[');
      bool first = true;
      for (const bj::value& element : value.get_array()) {
        if (!first) sink.put(',');
        first = false;
        if (auto ok = put_canonical(element, sink, scratch); !ok) return ok;
      }
      sink.put(']');
      return {};
    }
    case bj::kind::object: {
      const bj::object& object = value.get_object();
      // The scratch vector is shared down the recursion: this object's
      // members sit above the mark and are gone before the call returns.
      const std::size_t mark = scratch.size();
      for (const bj::key_value_pair& member : object) scratch.push_back(&member);
      sort_members(scratch, mark);
      sink.put('{');
      for (std::size_t i = mark; i < scratch.size(); ++i) {
        if (i != mark) sink.put(',');
        // Fetched by index on each turn because a nested call may grow the vector and move its
        // storage. The pointers themselves lead into the value being written, which does not
        // change.
        const bj::key_value_pair* member = scratch[i];
        sink.put_string(member->key());
        sink.put(':');
        // A failure leaves `sink` with a text cut short and `scratch` with this object's members
        // still on it, so each level must pass the error straight up and write nothing more.
        if (auto ok = put_canonical(member->value(), sink, scratch); !ok) return ok;
      }
      // The enclosing object's loop is bounded by scratch.size(), so these members must be gone
      // before it goes on, or it would write them as its own.
      scratch.resize(mark);
      sink.put('}');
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
  // One text is a prefix of the other, or they are equal. The shorter sorts first; equal texts
  // give false, as the strict ordering that std::sort needs requires.
  if (i == common) return a.size() < b.size();
  // Byte order of UTF-8 is code-point order. UTF-16 differs only where a
  // character above U+FFFF (lead byte F0-F4, a surrogate pair) meets one in
  // U+E000-U+FFFF (lead byte EE or EF): the surrogate sorts first.
  const std::size_t start = mj::character_start(a, i);
  // All bytes before i are equal, so in valid UTF-8 the differing character starts at the same
  // offset in both texts, and the start found in `a` serves for `b`.
  const auto lead_a = static_cast<unsigned char>(a[start]);
  const auto lead_b = static_cast<unsigned char>(b[start]);
  const bool a_high = lead_a >= 0xF0;
  const bool b_high = lead_b >= 0xF0;
  const bool a_private = lead_a == 0xEE || lead_a == 0xEF;
  const bool b_private = lead_b == 0xEE || lead_b == 0xEF;
  // For example, U+1F600 is F0 9F 98 80 and U+FF5E is EF BD 9E. By bytes the second is smaller,
  // but in UTF-16 the first begins with D83D, which is below FF5E, so it sorts first.
  if (a_high && b_private) return true;
  if (b_high && a_private) return false;
  // Without the casts, a platform with signed char would put byte C3 before the letter z.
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
  // An unset agent is written as null, as are unset notes below; leaving the member out would give
  // a different signed text.
  if (manifest.payload.agent) {
    payload.emplace("agent", *manifest.payload.agent);
  } else {
    payload.emplace("agent", nullptr);
  }
  bj::object deltas;
  deltas.reserve(manifest.deltas.size());
  for (const auto& [path, record] : manifest.deltas) deltas.emplace(path, mj::delta_value(record));

  bj::object object;
  // Fifteen is the member count when every optional part is present.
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
  // Unlike agent and notes, an unset archive leaves no member behind, and delta_archive follows
  // the same rule. `deltas` is written even when empty, as {}.
  if (manifest.archive) object.emplace("archive", mj::archive_value(*manifest.archive));
  object.emplace("deltas", std::move(deltas));
  if (manifest.delta_archive) {
    object.emplace("delta_archive", mj::delta_archive_value(*manifest.delta_archive));
  }
  // False is expressed by absence, so writing the member as false would change the canonical text
  // of every manifest that is not delta-only.
  if (manifest.delta_only) object.emplace("deltaOnly", true);
  if (manifest.notes) {
    object.emplace("notes", *manifest.notes);
  } else {
    object.emplace("notes", nullptr);
  }
  return object;
}

// The signature covers the canonical text of `payload` alone, not of this outer object.
boost::json::value build_signed_manifest_value(const SignedManifest& signed_manifest) {
  boost::json::object object;
  object.reserve(2);
  object.emplace("payload", build_manifest_value(signed_manifest.payload));
  object.emplace("signature", signed_manifest.signature);
  return object;
}

std::expected<void, UpdateError> write_canonical_json(const boost::json::value& value,
                                                      std::string& out) {
  // One vector serves the whole recursion, so nested objects reuse its capacity instead of
  // allocating their own.
  std::vector<const boost::json::key_value_pair*> scratch;
  common::json::TextSink sink(out);
  return mj::put_canonical(value, sink, scratch);
}

// Equal lists give equal text and so equal digests; an empty list digests the two characters {}. A
// file size of 2^53 or more yields the writer's error and no digest.
std::expected<std::string, UpdateError> inventory_digest(const FileRecordMap& files) {
  std::string text;
  if (auto ok = write_canonical_json(build_file_record_map_value(files), text); !ok) {
    return std::unexpected(ok.error());
  }
  return sha256_hex(text);
}

// Members are not sorted here, so this text cannot stand in for the canonical one in a digest or
// signature check.
void write_pretty_json(const boost::json::value& value, std::string& out) {
  out += common::json::to_pretty_string(value);
}

}  // namespace brackmoor::updates
