// The shell's helper modes as a unit: their queue is closed at
// shutdown, so no helper starts once the engine ends.
#pragma once

#include "engine/unit/unit_context.h"

namespace brackmoor::engine::native_helpers_unit {

/// The helper runner's unit, over the helpers the start made.
Task<Result<core::Unit>> open_native_helper_unit(const UnitContext& context);

}  // namespace brackmoor::engine::native_helpers_unit
