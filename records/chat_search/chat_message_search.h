// Searching one chat's indexed messages by the full-text index: the best
// matches by bm25 returned whole within a hit count and a character budget.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

class ChatSearchStore;

/// The reason an omitted message carries.
inline constexpr std::string_view kOmittedForBudgetText =
    "Full message exceeds retrieval budget; preserved in transcript.";

/// Searches chat `chat_id` for `query`: "matches" (at most `max_hits`,
/// whole, within `budget` UTF-16 units), "omitted" (those over the budget),
/// "source" "current-chat", "query" as given and "characters" used. A
/// query without terms answers the empty result without "characters" and
/// without taking the lock. Rows of `excluded_ids` never appear. The store's
/// or SQLite's text on failure. Blocking.
common::Result<boost::json::object> search_chat_messages(ChatSearchStore& store, std::string_view chat_id,
                                                         std::string_view query, std::size_t max_hits,
                                                         std::size_t budget,
                                                         const std::vector<std::string>& excluded_ids);

}  // namespace brackmoor::records
