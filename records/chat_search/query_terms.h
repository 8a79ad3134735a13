// The query terms that chat search and memory retrieval start from, and the
// small list operations the retrieval applies to its result objects.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

/// The most terms a query gives.
inline constexpr std::size_t kMaxQueryTerms = 24;

/// The distinctive words of `query` in order of first appearance: runs of
/// letters and digits (Unicode Alphabetic or a numeric category), "-" and
/// "_", lower-cased (full Unicode mapping), at least two UTF-16 units, not
/// one of the 56 stop words, each once, at most 24.
std::vector<std::string> chat_query_terms(std::string_view query);

/// Each term as an FTS5 string: in double quotes, inner double quotes doubled.
std::vector<std::string> fts_phrase_terms(const std::vector<std::string>& terms);

/// Orders result objects by their "score" (a number; anything else counts as
/// 0), highest first; equal scores keep their order.
void sort_by_score(std::vector<boost::json::object>& results);

/// {"chatId", "messageId"} of each match in order, null for a missing member.
boost::json::array match_references(const std::vector<boost::json::object>& matches);

/// Copies of the records whose "kind" is the string "outcome", in order.
std::vector<boost::json::object> outcome_records(const std::vector<boost::json::object>& records);

}  // namespace brackmoor::records
