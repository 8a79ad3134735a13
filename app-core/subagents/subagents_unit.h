// The subagents as a unit: the front end's commands on a chat's subagent
// jobs, and the delegation tools that a turn serves with the turn itself.
#pragma once

#include "app-core/core/subsystem.h"

namespace brackmoor::core {

/// "subagent-list" (served before the front end is ready), "subagent-detail"
/// and "subagent-stop"; the agent_ and worker tools of a turn.
Subsystem subagents_unit();

}  // namespace brackmoor::core
