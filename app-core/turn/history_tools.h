// The model tools on what the project remembers beyond the current
// context: pages of an earlier response's thinking or activity, the chat's
// own saved messages, passages of the project's other chats, and the
// project memory tools.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/turn/turn_state.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::core {

inline constexpr std::string_view kHistoricalResponseMissingText = "Historical response not found in this chat.";
inline constexpr std::string_view kActivityMissingText = "Activity not found in this response.";

/// Serves "read_chat_handoff", "search_current_chat", "search_project_chats",
/// "search_project_memory", "learn_project_memory", "project_memory_handoff",
/// "recommend_project_worker" and "record_project_outcome".
Task<Result<bj::value>> run_history_tool(std::shared_ptr<TurnState> turn, std::string name, bj::object args,
                                         CancelHandle cancel);

}  // namespace brackmoor::core
