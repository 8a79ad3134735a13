// The shell's helper modes as a subsystem: their queue is closed at
// shutdown, so no helper starts once the engine ends.
#pragma once

#include "engine/subsystem_start.h"

namespace brackmoor::engine::host {

/// The helper runner's registration.
core::Subsystem native_helper_subsystem(const SubsystemStart& start);

}  // namespace brackmoor::engine::host
