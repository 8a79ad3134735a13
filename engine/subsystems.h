// The engine's subsystems, in their one order: each kind of lifecycle hook
// runs in this order, the shutdown hooks in the reverse order, and the
// tables take their rows in it.
#pragma once

#include "engine/subsystem_start.h"

#include <vector>

namespace brackmoor::engine {

/// The factories of the engine's subsystems, in the list's order.
std::vector<SubsystemFactory> engine_subsystems();

}  // namespace brackmoor::engine
