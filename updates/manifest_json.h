// The two written forms of the update records: the canonical signed JSON
// that a signature covers (RFC 8785's member order and escapes, integers
// only, within JavaScript's safe range) and the pretty form of the files
// the shell writes itself. The canonical form is a wire contract with the
// publisher, byte for byte.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "updates/file_record.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

struct Manifest;
struct SignedManifest;

/// Largest integer magnitude the canonical form writes: 2^53 - 1.
inline constexpr std::uint64_t kMaxCanonicalInteger = 9'007'199'254'740'991;

/// The JSON value of a Manifest: members in declared order, absent values
/// left out or null as the signed form fixes them, maps in byte-wise key order.
boost::json::value build_manifest_value(const Manifest& manifest);
/// The JSON value of a SignedManifest: `payload`, then `signature`.
boost::json::value build_signed_manifest_value(const SignedManifest& signed_manifest);
/// The JSON object of a file list: path to {sha256, bytes, executable}.
boost::json::value build_file_record_map_value(const FileRecordMap& files);

/// Appends the canonical signed JSON of `value` to `out`. Fails with
/// InvalidMetadata on a floating-point number or an integer of magnitude
/// 2^53 or more; `out` is then of no further use.
std::expected<void, UpdateError> write_canonical_json(const boost::json::value& value,
                                                      std::string& out);

/// True when `a` sorts before `b` by their UTF-16 code units (the canonical
/// member order); both are UTF-8.
bool compare_utf16_order(std::string_view a, std::string_view b);

/// SHA-256 text of the canonical signed JSON of a file list: the digest
/// that names one exact set of runtime files.
std::expected<std::string, UpdateError> inventory_digest(const FileRecordMap& files);

/// Appends the pretty form of `value` to `out`: two spaces per level, ": "
/// after keys, members in the value's own order, no final line feed.
void write_pretty_json(const boost::json::value& value, std::string& out);

}  // namespace brackmoor::updates
