// The project work board as a unit: the eleven project_work_* tools as
// one family and the twelve "project-work-" host methods, over the record
// stores the engine opened.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"

#include <memory>

namespace brackmoor::core {
class ToolProvider;
}  // namespace brackmoor::core

namespace brackmoor::engine::project_work_unit {

/// The unit, over the record stores; the command jobs unit's command tools
/// serve "run_command" and "command_status" for the two verification tools
/// (none: they fail as a stopped worker would). Without record stores (the
/// method list) the unit registers only its host methods, which answer as a
/// stopped worker.
Task<Result<core::Unit>> open_project_work_unit(const UnitContext& context);

}  // namespace brackmoor::engine::project_work_unit
