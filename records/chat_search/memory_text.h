// The two text measures of project memory: the normalised-text hash that
// recognises a memory (its content hash and the key of its tombstone) and
// the share of query terms a text contains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

/// SHA-256, as 64 lower-case hex digits, of `text` split at Unicode white
/// space, joined with single spaces and lower-cased (full Unicode lower
/// case, not case folding): texts that differ only in case or spacing hash
/// alike.
std::string normalized_text_hash(std::string_view text);

/// The share (0 to 1, in single precision) of `terms` that occur in `text`
/// lower-cased; 0 for no terms. Terms are matched byte for byte as given, so
/// callers pass them in lower case.
float term_coverage(const std::vector<std::string>& terms, std::string_view text);

}  // namespace brackmoor::records
