// The pickers as a unit: "pick-directory", "pick-avatar" and
// "pick-markdown", over the shell's dialogs.
#pragma once

#include "engine/unit/unit_context.h"

namespace brackmoor::engine::pickers_unit {

/// The pickers' registration.
Task<Result<core::Unit>> open_picker_unit(const UnitContext& context);

}  // namespace brackmoor::engine::pickers_unit
