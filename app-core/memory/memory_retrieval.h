// Retrieval of a project's memory for a chat: the memory search with the
// recorded operations that still hold put in front, stale and redundant
// matches dropped, the rest cut to a size budget, and the chat's project
// checked again once the answers are in.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

inline constexpr std::string_view kProjectChangedDuringRetrievalText = "Project changed during memory retrieval";
/// The most matches a search may return, and the largest size budget.
inline constexpr std::size_t kRetrievalMaxMatches = 12;
inline constexpr std::size_t kRetrievalMaxBudget = 16000;
/// What a kept match costs beyond the bytes of its content.
inline constexpr std::size_t kRetrievalMatchCost = 300;

/// A retrieval's request to the desktop host, asked ahead of the retrieval.
struct MemoryPrefetch;

/// Asks the host now, on a task of the core's own, what a retrieval for
/// `query` and `limit` in the chat's project will ask it, so that the
/// retrieval takes the answers instead of waiting for them; none when such
/// a retrieval would not ask the host (an unknown or hidden chat, a blank
/// query).
std::shared_ptr<MemoryPrefetch> prefetch_project_memory(std::shared_ptr<AppCore> core, std::string chat_id,
                                                        std::string query, std::size_t limit);

/// The search result for `query` in the chat's project, at most `limit`
/// matches (1 to 12) within `budget` (300 per match plus its content's
/// bytes, at most 16,000); {"matches": []} for a blank query. With a
/// prefetch made for the same chat's project, query and limit it takes
/// that prefetch's answers (once; a failed one is asked again), else it
/// asks the host itself; either way they are checked and cleaned as they
/// come.
Task<Result<bj::value>> retrieve_project_memory(AppCore& core, std::string chat_id, std::string query,
                                                std::size_t limit, std::size_t budget,
                                                std::shared_ptr<MemoryPrefetch> prefetched = nullptr);

}  // namespace brackmoor::core
