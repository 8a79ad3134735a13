// Project memory as a unit: the front end's commands on a project's memory,
// and the memory's part in every chat turn (memory_turn.h).
#pragma once

#include "app-core/core/unit.h"

namespace brackmoor::core {

/// "project-memory-list", "-save", "-delete", "-search" and "-settings".
Unit project_memory_unit();

}  // namespace brackmoor::core
