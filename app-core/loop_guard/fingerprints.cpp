/*
 * Reduces tool arguments and results to a canonical form in which calls that differ only in noise
 * become equal, and hashes that form. Normalising drops the volatile members, orders the rest and
 * replaces generated ids, calling itself for nested values. Hashing does not normalise by itself,
 * so a caller that wants matching digests must normalise first. The evidence list is built from
 * finished records and hashes nothing.
 */
#include "app-core/loop_guard/fingerprints.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>

namespace brackmoor::core {
namespace {

// Members a tool writes afresh on every call: timings, request and snapshot
// ids, and the id of the stored copy of the result.
constexpr std::array<std::string_view, 13> kVolatileResultKeys = {
    "at",        "resultId",   "duration",   "requestId",  "elapsedMs",   "timestamp",     "updatedAt",
    "startedAt", "snapshotId", "durationMs", "finishedAt", "savedResult", "elapsedSeconds"};

bool is_fingerprint_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Eight hex digits, a hyphen, then 27 hex digits or hyphens: any UUID
// spelling, without checking its version or the places of the other hyphens.
bool is_generated_id_shape(std::string_view text) {
  // The length test comes first because it keeps `text[8]` and both loops within the text.
  if (text.size() != 36 || text[8] != '-') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_fingerprint_hex_digit(text[i])) return false;
  }
  for (std::size_t i = 9; i < text.size(); ++i) {
    if (text[i] != '-' && !is_fingerprint_hex_digit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool is_stable_result_key(std::string_view key) {
  return std::find(kVolatileResultKeys.begin(), kVolatileResultKeys.end(), key) == kVolatileResultKeys.end();
}

// The result holds pointers, not copies, so it is usable only while `object` lives and its members
// stay unchanged.
std::vector<const bj::key_value_pair*> stable_result_entries(const bj::object& object) {
  std::vector<const bj::key_value_pair*> entries;
  entries.reserve(object.size());
  for (const bj::key_value_pair& member : object) {
    if (is_stable_result_key(member.key())) entries.push_back(&member);
  }
  return entries;
}

// Builds a new value and leaves the input as it was. The recursion goes as deep as the value is
// nested.
bj::value normalize_loop_value(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::array: {
      const bj::array& array = value.get_array();
      bj::array normalized;
      normalized.reserve(array.size());
      for (const bj::value& element : array) normalized.push_back(normalize_loop_value(element));
      return normalized;
    }
    case bj::kind::object: {
      // Sorts pointers, so members are copied only once, when normalised. A Boost.JSON object
      // keeps insertion order, so adding them sorted fixes the order of the written text:
      // {"b":1,"at":2,"a":3} becomes {"a":3,"b":1}.
      std::vector<const bj::key_value_pair*> entries = stable_result_entries(value.get_object());
      // string_view compares bytes as unsigned, a prefix first.
      std::sort(entries.begin(), entries.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      bj::object normalized;
      normalized.reserve(entries.size());
      for (const bj::key_value_pair* entry : entries) normalized.emplace(entry->key(), normalize_loop_value(entry->value()));
      return normalized;
    }
    // Only a string that is an id as a whole is replaced; an id inside a longer text stays and
    // still tells two values apart.
    case bj::kind::string:
      if (is_generated_id_shape(value.get_string())) return bj::string(kGeneratedIdText);
      return value;
    default:
      return value;
  }
}

// Hashes the members in the order they stand, so two equal objects with differently ordered keys
// get different digests unless both were normalised.
std::string loop_value_digest(const bj::value& value) {
  return common::crypto::sha256_hex(common::json::to_string(value));
}

bj::array loop_evidence(std::span<const ToolCallRecord> records) {
  bj::array evidence;
  evidence.reserve(records.size());
  for (const ToolCallRecord& record : records) {
    // "result" carries the record's preview text, as the record holds the full result only as a
    // digest.
    evidence.push_back(
        bj::object{{"name", record.name}, {"arguments", record.arguments}, {"result", record.preview}});
  }
  return evidence;
}

}  // namespace brackmoor::core
