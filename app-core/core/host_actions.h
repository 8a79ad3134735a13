// Running a desktop host action in a chat's working context and applying
// the changes it asks for.
#pragma once

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"

namespace brackmoor::core {

/// The context of a host action the core sends on its own behalf: no chat,
/// no project, a scope of its own.
HostActionContext internal_host_context();
/// Runs a "core:…" host action with an internal context and waits for it.
Task<Result<HostActionOutcome>> run_internal_host_action(ActionHost& host, std::string name, bj::object value);
/// Hides the shared browser before something is shown to the user, and waits
/// for it; its outcome is of no concern to the caller.
Task<void> hide_shared_browser(ActionHost& host);

/// Checks the chat and project, runs the host action with the chat's context
/// and applies its effects; answers the reply, with the new state view
/// (written as text) when the state changed.
Task<Result<common::json::OutgoingValue>> serve_host_action(std::shared_ptr<AppCore> core, std::string method,
                                                            bj::value args);
/// The same answer as a tree.
Task<Result<bj::value>> run_host_action(std::shared_ptr<AppCore> core, std::string method, bj::value args);

}  // namespace brackmoor::core
