// Fingerprints of finished tool calls. Two calls count as the same when
// their canonical forms agree: members that change on every call without
// meaning anything (timings, request ids, saved-result ids) are left out,
// object members are ordered by key, and freshly generated ids of the UUID
// shape read as one placeholder. The digests are SHA-256 over the compact
// JSON text (common::crypto::sha256_hex).
#pragma once

#include "app-core/core/turn_neighbours.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// What a generated id of the UUID shape becomes in a canonical value.
inline constexpr std::string_view kGeneratedIdText = "<generated-id>";

/// False for the keys whose values change from call to call without
/// meaning anything (exact, case-sensitive); true for every other key.
bool is_stable_result_key(std::string_view key);

/// The members of `object` whose keys are stable, in their order; they
/// point into `object`.
std::vector<const bj::key_value_pair*> stable_result_entries(const bj::object& object);

/// The canonical form of `value`: objects keep their stable members, ordered
/// by key bytes; arrays keep their order; a text of the UUID shape becomes
/// "<generated-id>"; everything else stays as it is.
bj::value normalize_loop_value(const bj::value& value);

/// The lower-case hexadecimal SHA-256 of the compact JSON text of `value`.
std::string loop_value_digest(const bj::value& value);

/// {"name", "arguments", "result"} for each record, in order: the evidence
/// of a loop verdict.
bj::array loop_evidence(std::span<const ToolCallRecord> records);

}  // namespace brackmoor::core
