// The delegation tools of a turn: the subagent tools (agent_spawn,
// agent_list, agent_wait, agent_stop) and the Multi-Model worker tools
// (worker_assign, worker_wait, worker_stop), with their gates.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "app-core/core/turn_view.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kSubagentsDisabledText =
    "Subagents are disabled for this task. Continue with your own tools.";
inline constexpr const char* kWorkerDisabledText =
    "Multi-Model delegation is not enabled for this task. Do the work within your own tools.";
inline constexpr const char* kDelegationDisabledText = "Delegation is disabled for this chat.";
inline constexpr const char* kUnknownSubagentActionText = "Unknown subagent action.";
inline constexpr const char* kMultiModelOffText = "Multi-Model Mode is not enabled for this chat.";

/// The subagent tools' refusal before a call's arguments are read: a
/// subagent's own chat, or a turn whose settings allow no subagents.
const char* subagents_gate(const TurnView& turn);

/// The worker tools' refusal: a subagent's own chat, or a turn without a
/// Multi-Model pair.
const char* worker_gate(const TurnView& turn);

/// One call of a subagent or worker tool whose gates, offer and schema
/// checks passed; `cancel` is the tool call's own scope.
Task<Result<bj::value>> call_delegation_tool(const TurnView& turn, std::string name, bj::object args,
                                             CancelHandle cancel);

/// worker_assign, worker_wait and worker_stop for a turn in Multi-Model
/// Mode; `call_scope` is the tool call's own scope.
Task<Result<bj::value>> run_worker_tool(std::shared_ptr<TurnState> turn, std::optional<CancelHandle> call_scope,
                                        std::string name, bj::object args);

}  // namespace brackmoor::core
