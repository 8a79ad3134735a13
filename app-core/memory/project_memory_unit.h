// Project memory as a unit: the front end's commands on a project's memory,
// and the memory's part in every chat turn (memory_turn.h).
#pragma once

#include "app-core/core/core_feature.h"
#include "app-core/core/unit.h"

namespace brackmoor::core {

/// "project-memory-list", "-save", "-delete", "-search" and "-settings".
Unit project_memory_unit();

/// The feature "project memory" among the engine's units.
CoreFeature memory_feature();

}  // namespace brackmoor::core
