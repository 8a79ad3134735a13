// The desktop command dispatcher: the request's row, its start-up and
// app-lock gates, then the core command or the host method handed on to the
// chat-context actions.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/unit_tables.h"

namespace brackmoor::core {

inline constexpr const char* kNotStartedText = "Wait for Wrenhollow to finish starting before using this action.";
inline constexpr const char* kReadinessNotCommittedText = "Startup readiness could not be committed.";

/// Serves one front-end call that passed the request handler.
/// The reply is a tree, or for "state" the view already written as text.
Task<Result<common::json::OutgoingValue>> dispatch_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                               bj::value args);

/// The core's own commands as rows: the lock commands, "boot-ready" and the
/// commands the core serves or hands to its work.
std::vector<CommandRow> core_command_rows();

/// The dispatcher's tables: the core's own commands, the desktop's
/// placeholder methods, then the units in their order.
Result<std::shared_ptr<const UnitTables>> build_core_tables(std::vector<Unit> units);

}  // namespace brackmoor::core
