// Chat memory retrieval: the passages of a project's earlier chats that bear
// on a query, ranked by keywords and, with the embedding model, by meaning;
// stale chats are brought up to date on the way.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::records {

class ChatSearchStore;

/// The most matches and characters an answer holds.
inline constexpr std::size_t kMaxMemoryMatches = 8;
inline constexpr std::size_t kMaxMemoryCharacters = 30'000;
/// A chunk without any query term is kept only from this meaning score on.
inline constexpr float kSemanticFloor = 0.18F;
inline constexpr float kKeywordWeight = 0.45F;
inline constexpr float kSemanticWeight = 0.55F;

/// A chat to search: its id and the title the answer names it by.
using MemoryChat = std::pair<std::string, std::string>;

/// Searches the transcript chunks of `chats` (empty ids ignored; a repeated
/// id keeps its last title) for `query`: at most min(limit, 8) matches (0
/// counts as 1) within min(budget, 30,000) UTF-16 units, best first, with
/// the retrieval status and completeness flags and "usedIds". Without chats
/// or with a blank query, the short answer without touching the store.
/// Chunks of messages a memory record retracted are left out. Chats whose
/// chunks or vectors are not complete are rebuilt. Embedding happens
/// outside the chat index lock. The store's or SQLite's text on failure.
/// Blocking.
common::Result<boost::json::object> search_chat_memory(ChatSearchStore& store, const std::vector<MemoryChat>& chats,
                                                       std::string_view query, std::size_t limit, std::size_t budget);

}  // namespace brackmoor::records
