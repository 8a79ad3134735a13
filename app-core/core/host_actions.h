// Running a desktop host action in a chat's working context and applying
// the changes it asks for.
#pragma once

#include "app-core/core/app_core.h"

namespace brackmoor::core {

/// Checks the chat and project, runs the host action with the chat's context
/// and applies its effects; answers the reply, with the new state view when
/// the state changed.
Task<Result<bj::value>> run_host_action(std::shared_ptr<AppCore> core, std::string method, bj::value args);

}  // namespace brackmoor::core
