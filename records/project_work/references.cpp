/*
 * Builds the board's reference texts and seeds a project's counter row, where a failure to
 * prepare, bind or run the insert comes back through storage_error.
 */
#include "records/project_work/references.h"

#include <fmt/format.h>

namespace brackmoor::records {

namespace references_detail {

// project_id is the table's primary key, so OR IGNORE makes a repeated insert do nothing; a plain
// INSERT would fail there, and a REPLACE would reset the counters to 1.
constexpr std::string_view kEnsureSequenceRowSql = "INSERT OR IGNORE INTO sequences VALUES (?1,1,1)";

}  // namespace references_detail

std::string action_item_ref(std::int64_t number) { return fmt::format("ACT-{:04}", number); }

std::string review_report_ref(std::int64_t number) { return fmt::format("RPT-{:04}", number); }

common::Status ensure_sequence_row(common::sqlite::Connection& connection, std::string_view project_id) {
  auto statement = connection.cached(references_detail::kEnsureSequenceRowSql);
  if (!statement) return common::sqlite::storage_error(std::move(statement.error()));
  if (auto bound = statement->bind(1, project_id); !bound)
    return common::sqlite::storage_error(std::move(bound.error()));
  if (auto ran = statement->run(); !ran) return common::sqlite::storage_error(std::move(ran.error()));
  return {};
}

}  // namespace brackmoor::records
