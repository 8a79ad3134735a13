// Reading Action Items and review reports back out of project-work.sqlite in
// the JSON forms every other operation of the board answers with. The
// readers run on the connection of a caller that holds the store's lock (and
// see its open transaction); get_work_item and get_work_report take the lock
// themselves.
#pragma once

#include "common/sqlite/sqlite.h"
#include "records/project_work/work_inputs.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::records {

class ProjectWorkStore;

inline constexpr std::string_view kItemNotFoundText = "Action Item was not found in this project.";
inline constexpr std::string_view kReportNotFoundText = "Review report was not found in this project.";
/// History rows an item shows at most.
inline constexpr std::int64_t kHistoryShown = 100;

/// An item's "id" and "ref".
struct WorkItemIdentity {
  std::string id;
  std::string ref;
};

/// The item with exactly `item_id` in the project, as an `ActionItem`: with
/// "historyTruncated" and the newest 100 history rows (oldest first) when
/// `with_history`.
WorkResult<boost::json::object> read_work_item(common::sqlite::Connection& connection, std::string_view project_id,
                                               std::string_view item_id, bool with_history);

/// The report with exactly `report_id` in the project, as a `ReviewReport`.
WorkResult<boost::json::object> read_work_report(common::sqlite::Connection& connection, std::string_view project_id,
                                                 std::string_view report_id);

/// {"report", "items"} of the report that `reference` names by id or by ref
/// in any letter case; its items in ref order, without history.
WorkResult<boost::json::object> read_work_report_with_items(common::sqlite::Connection& connection,
                                                            std::string_view project_id, std::string_view reference);

/// The item that `reference` (trimmed) names by exact id or by ref in any letter case.
WorkResult<WorkItemIdentity> resolve_work_item_ref(common::sqlite::Connection& connection,
                                                   std::string_view project_id, std::string_view reference);

/// The project's item with that fingerprint, or none.
WorkResult<std::optional<WorkItemIdentity>> find_work_item_by_fingerprint(common::sqlite::Connection& connection,
                                                                          std::string_view project_id,
                                                                          std::string_view fingerprint);

/// The item with its history, under the store's lock.
WorkResult<boost::json::object> get_work_item(ProjectWorkStore& store, std::string_view project_id,
                                              std::string_view reference);
/// The report with its items, under the store's lock.
WorkResult<boost::json::object> get_work_report(ProjectWorkStore& store, std::string_view project_id,
                                                std::string_view reference);

/// The project id check of the readers and writers ("Project ID", 200, required).
WorkResult<void> check_project_id(std::string_view project_id);

/// The item query's columns and join, up to its last condition; the
/// statements append "items.id=?2" and the like (constant texts all).
#define BRACKMOOR_WORK_ITEM_SELECT                                                                                  \
  "SELECT items.id,items.ref,items.project_id,items.title,items.category,items.severity,items.details,"          \
  "items.evidence,items.suggested_fix,items.acceptance,items.status,items.resolution,items.verification,"        \
  "items.created_at,items.updated_at,items.revision,COALESCE(item_kinds.kind,CASE items.category WHEN 'bug' THEN " \
  "'bug' WHEN 'feature' THEN 'feature' ELSE 'task' END) FROM items LEFT JOIN item_kinds ON "                     \
  "item_kinds.item_id=items.id WHERE items.project_id=?1 AND "

namespace work_readers_detail {
/// The item columns in row order, shared with the listing.
struct ItemRow {
  std::string id, ref, project_id, title, category, severity, details, evidence, suggested_fix, acceptance, status,
      resolution, verification, created_at, updated_at;
  std::int64_t revision = 0;
  std::string kind;
};
/// The first columns of a statement that selects the item columns.
WorkResult<ItemRow> read_item_row(const common::sqlite::Statement& statement);
}  // namespace work_readers_detail

}  // namespace brackmoor::records
