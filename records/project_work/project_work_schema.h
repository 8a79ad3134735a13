// project-work.sqlite's opening batch: pragmas, the ten tables and their
// index, and the item-kind backfill.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <expected>
#include <string>

namespace brackmoor::records {

/// Runs the opening batch on a fresh connection: WAL, foreign keys and a
/// busy timeout of 5000 ms, every table and the index when missing, then
/// a kind for every item that has none. Idempotent; the database carries no
/// schema version. SQLite's text on failure.
common::Status run_project_work_batch(common::sqlite::Connection& connection);

}  // namespace brackmoor::records
