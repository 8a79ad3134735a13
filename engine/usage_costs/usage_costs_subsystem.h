// The usage view as a subsystem: "usage-report", "usage-export-csv",
// "usage-export-pdf" and "metrics".
#pragma once

#include "engine/subsystem_start.h"

namespace brackmoor::engine::usage {

/// The usage view's registration.
core::Subsystem usage_costs_subsystem(const SubsystemStart& start);

}  // namespace brackmoor::engine::usage
