// The Pet Assistant unit: the pet service with its thread, the main
// window's pets-* methods, the pet windows' calls, the desktop's notices,
// the chat events the pet follows, and the pet's part in the boot, the
// lock and the engine's end.
#pragma once

#include "engine/unit/unit_context.h"

namespace brackmoor::engine::pets_unit {

/// Opens the unit; "Could not start the pet service." ends the start.
Task<Result<core::Unit>> open_pets_unit(const UnitContext& context);

}  // namespace brackmoor::engine::pets_unit
