// Project memory as a unit: the front end's commands on a project's memory.
#pragma once

#include "app-core/core/subsystem.h"

namespace brackmoor::core {

/// "project-memory-list", "-save", "-delete", "-search" and "-settings".
Subsystem project_memory_unit();

}  // namespace brackmoor::core
