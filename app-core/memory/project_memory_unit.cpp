/*
 * Joins the project memory's command rows and its hook into each chat turn into one unit, which
 * the feature builds on demand; the turn participant brings no tools.
 */
#include "app-core/memory/project_memory_unit.h"

#include "app-core/memory/memory_commands.h"
#include "app-core/memory/memory_turn.h"

namespace brackmoor::core {

Unit project_memory_unit() {
  Unit unit;
  unit.commands = project_memory_command_rows();
  unit.turn_participants.push_back(TurnParticipant{.name = "project memory", .tools = {}, .begin = begin_memory_turn});
  return unit;
}

CoreFeature memory_feature() { return {.name = "project memory", .build = project_memory_unit}; }

}  // namespace brackmoor::core
