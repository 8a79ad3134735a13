// The usage reports as a unit: the projects' usage summary from the usage
// ledger, and the report and its exports, which the host writes.
#pragma once

#include "app-core/core/unit.h"

namespace brackmoor::core {

/// "usage-summary"; "usage-report", "usage-export-csv" and "usage-export-pdf",
/// handed to the host's internal actions of the same names with the chat's
/// working context.
Unit usage_reports_unit();

}  // namespace brackmoor::core
