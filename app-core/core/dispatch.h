// The desktop command dispatcher: the start-up and app-lock gates, the core
// commands, and the host methods handed on to the chat-context actions.
#pragma once

#include "app-core/core/app_core.h"

namespace brackmoor::core {

inline constexpr const char* kNotStartedText = "Wait for Wrenhollow to finish starting before using this action.";
inline constexpr const char* kReadinessNotCommittedText = "Startup readiness could not be committed.";

/// Serves one front-end call that passed the request handler.
/// The reply is a tree, or for "state" the view already written as text.
Task<Result<common::json::OutgoingValue>> dispatch_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                               bj::value args);

/// One of the 101 host methods forwarded to the desktop host, compared exactly.
bool is_host_method(std::string_view method);

}  // namespace brackmoor::core
