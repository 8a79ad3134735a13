/*
 * Registers the project memory commands by filling a Subsystem with its name and command rows.
 */
#include "app-core/memory/memory_unit.h"

#include "app-core/memory/memory_commands.h"

namespace brackmoor::core {

Subsystem project_memory_unit() {
  Subsystem unit;
  unit.name = "project memory";
  unit.commands = project_memory_command_rows();
  return unit;
}

}  // namespace brackmoor::core
