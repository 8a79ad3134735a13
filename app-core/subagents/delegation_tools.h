// The delegation tools of a turn: the subagent tools and the Multi-Model
// worker tools, and the slot through which the tool step reaches them.
#pragma once

#include "app-core/turn/delegation_tools.h"

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kDelegationDisabledText = "Delegation is disabled for this chat.";
inline constexpr const char* kUnknownSubagentActionText = "Unknown subagent action.";
inline constexpr const char* kMultiModelOffText = "Multi-Model Mode is not enabled for this chat.";

/// worker_assign, worker_wait and worker_stop for a turn in Multi-Model
/// Mode; `call_scope` is the tool call's own scope.
Task<Result<bj::value>> run_worker_tool(std::shared_ptr<TurnState> turn, std::optional<CancelHandle> call_scope,
                                        std::string name, bj::object args);

/// The tools the tool step hands every agent_ and worker name to.
std::shared_ptr<DelegationTools> make_delegation_tools();

}  // namespace brackmoor::core
