// The usage view as a subsystem: "usage-report", "usage-export-csv",
// "usage-export-pdf" and "metrics".
#pragma once

#include "engine/unit/unit_context.h"

namespace brackmoor::engine::usage_costs_unit {

/// The usage view's registration.
Task<Result<core::Subsystem>> open_usage_costs_unit(const UnitContext& context);

}  // namespace brackmoor::engine::usage_costs_unit
