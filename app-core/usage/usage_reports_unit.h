// The usage reports as a unit: the projects' usage summary from the usage
// ledger, and the report and its exports, which the host writes.
#pragma once

#include "app-core/core/core_feature.h"
#include "app-core/core/unit.h"

namespace brackmoor::core {

/// "usage-summary"; "usage-report", "usage-export-csv" and "usage-export-pdf",
/// handed to the host's internal actions of the same names with the chat's
/// working context.
Unit usage_reports_unit();

/// The feature "usage reports" among the engine's units.
CoreFeature usage_feature();

}  // namespace brackmoor::core
