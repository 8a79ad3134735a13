// The references of the board: "ACT-" for Action Items and "RPT-" for review
// reports, followed by a per-project number from the sequences table.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::records {

/// "ACT-" and the number zero-padded to at least four digits: ACT-0001, ACT-12345.
std::string action_item_ref(std::int64_t number);
/// "RPT-" and the number zero-padded to at least four digits: RPT-0042.
std::string review_report_ref(std::int64_t number);

/// Gives the project its sequences row (next item 1, next report 1) when it
/// has none; an existing row keeps its numbers, which never go down. Runs
/// inside the caller's write frame. SQLite's text on failure.
common::Status ensure_sequence_row(common::sqlite::Connection& connection, std::string_view project_id);

}  // namespace brackmoor::records
