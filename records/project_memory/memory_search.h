// Searching a project's memory: passages of its earlier chats and its
// active stored records, each scored against the query, merged into one
// ranking and cut to the number asked for.
#pragma once

#include "common/errors/core_error.h"
#include "records/chat_search/chat_memory_search.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

class ChatSearchStore;

/// The most matches a search answers; the chat passages it asks for and
/// their character budget.
inline constexpr std::size_t kMemorySearchMaxMatches = 12;
inline constexpr std::size_t kMemorySearchChatMatches = 8;
inline constexpr std::size_t kMemorySearchChatBudget = 12000;

/// "matches" (chat passages and stored records, best first, at most
/// `limit` within 1 to 12), "retrieval", "complete", "indexComplete",
/// "semanticComplete" and "outcomes" ([]). Blocking.
common::Result<boost::json::object> search_project_memory(ChatSearchStore& store, std::string_view project_id,
                                                          const std::vector<MemoryChat>& chats, std::string_view query,
                                                          std::size_t limit);

}  // namespace brackmoor::records
