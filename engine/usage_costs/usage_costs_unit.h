// The usage view as a unit: "usage-report", "usage-export-csv",
// "usage-export-pdf" and "metrics".
#pragma once

#include "engine/unit/unit_context.h"

namespace brackmoor::engine::usage_costs_unit {

/// The usage view's registration.
Task<Result<core::Unit>> open_usage_costs_unit(const UnitContext& context);

}  // namespace brackmoor::engine::usage_costs_unit
