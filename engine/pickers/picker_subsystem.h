// The pickers as a subsystem: "pick-directory", "pick-avatar" and
// "pick-markdown", over the shell's dialogs.
#pragma once

#include "engine/subsystem_start.h"

namespace brackmoor::engine::host {

/// The pickers' registration.
core::Subsystem picker_subsystem(const SubsystemStart& start);

}  // namespace brackmoor::engine::host
