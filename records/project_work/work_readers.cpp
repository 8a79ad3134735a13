/*
 * Turns rows of the board's SQLite tables into the JSON objects it answers with. Small helpers
 * convert typed columns and hand the first error up. Above them stand readers that take an open
 * Connection, so several can be combined within one store.run, and at the end get_work_item and
 * get_work_report, which start that run themselves. A caller's reference is first resolved to a
 * stored id, and the id then leads to the record and its linked rows. A missing record is an
 * error, while missing optional rows become defaults.
 */
#include "records/project_work/work_readers.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "records/project_work/project_work_store.h"
#include "records/project_work/work_sql.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <variant>

namespace brackmoor::records {

namespace bj = boost::json;
using common::sqlite::Connection;

namespace work_sql {

namespace {
// Used for error texts only. The cases follow the order of the alternatives in
// common::sqlite::Value, so reordering those would give wrong names without any compile error.
const char* sqlite_type_name(const common::sqlite::Value& value) {
  switch (value.index()) {
    case 0: return "Null";
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    default: return "Blob";
  }
}
}  // namespace

// SQLite keeps this number per connection. Read it on the connection that made the insert and
// before the next insert there, which would replace it. A connection that has not yet inserted
// anything gives 0.
std::int64_t last_inserted_row(Connection& connection) {
  return sqlite3_last_insert_rowid(connection.native_handle());
}

// Strict on purpose of type: a number is not turned into text, and NULL is refused as well, so a
// column that may be NULL has to go through column_optional_text. The text is moved out of the
// local value; on the error path that value is untouched and still tells its type.
WorkResult<std::string> text_column(const Statement& statement, int index) {
  common::sqlite::Value value = statement.column_value(index);
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::unexpected(common::CoreError::storage(fmt::format(
      "Invalid column type {} at index: {}, name: {}", sqlite_type_name(value), index, statement.column_name(index))));
}

// As strict as text_column: a real such as 2.0 or a text such as "2" is refused, not converted.
WorkResult<std::int64_t> integer_column(const Statement& statement, int index) {
  common::sqlite::Value value = statement.column_value(index);
  if (auto* number = std::get_if<std::int64_t>(&value)) return *number;
  return std::unexpected(common::CoreError::storage(fmt::format(
      "Invalid column type {} at index: {}, name: {}", sqlite_type_name(value), index, statement.column_name(index))));
}

}  // namespace work_sql

namespace work_readers_detail {

// This condition and the next two complete the same select from the macro, so all of them yield
// the columns that read_item_row expects.
constexpr std::string_view kItemByIdSql = BRACKMOOR_WORK_ITEM_SELECT "items.id=?2";
// ?2 takes the reference as given and ?3 its upper-case form. An id must therefore match exactly,
// while a ref stored in upper case is also found when typed in lower case.
constexpr std::string_view kItemByRefSql = BRACKMOOR_WORK_ITEM_SELECT "(items.id=?2 OR items.ref=?3)";
constexpr std::string_view kItemByFingerprintSql = BRACKMOOR_WORK_ITEM_SELECT "items.fingerprint=?2";
// Ordered by insertion so that answers and history snapshots come out the same each time.
constexpr std::string_view kItemReportsSql = "SELECT report_id FROM report_items WHERE item_id=?1 ORDER BY rowid";
// The LEFT JOIN keeps entries that have no reviewer. Newest first makes the limit drop the oldest
// entries. The limit must stay above kHistoryShown, or read_history could never see that something
// was cut off.
constexpr std::string_view kItemHistorySql =
    "SELECT history.id,history.at,history.actor,history.chat_id,history.kind,history.note,history.before_state,"
    "history.after_state,history_reviewers.reviewer FROM history LEFT JOIN history_reviewers ON "
    "history_reviewers.history_id=history.id WHERE history.item_id=?1 ORDER BY history.id DESC LIMIT 101";
constexpr std::string_view kReportSql =
    "SELECT id,ref,project_id,chat_id,title,summary,created_at FROM reports WHERE project_id=?1 AND id=?2";
constexpr std::string_view kReportStatusSql = "SELECT status FROM report_lifecycle WHERE report_id=?1";
// The join fetches the predecessor's own id and ref. The project condition means that a
// predecessor in another project yields no row, and the report then reads as having none.
constexpr std::string_view kReportPredecessorSql =
    "SELECT reports.id,reports.ref FROM report_predecessors JOIN reports ON "
    "reports.id=report_predecessors.previous_id WHERE report_predecessors.report_id=?1 AND reports.project_id=?2";
constexpr std::string_view kReportReviewerSql = "SELECT reviewer FROM report_reviewers WHERE report_id=?1";
constexpr std::string_view kReportByRefSql = "SELECT id FROM reports WHERE project_id=?1 AND (id=?2 OR ref=?3)";
// Items are matched on the project as well as on the link, so a linked item of another project
// does not appear in the report's list.
constexpr std::string_view kReportItemsSql =
    "SELECT items.id FROM items JOIN report_items ON items.id=report_items.item_id WHERE report_items.report_id=?1 "
    "AND items.project_id=?2 ORDER BY items.ref";

WorkResult<ItemRow> read_item_row(const common::sqlite::Statement& statement) {
  ItemRow row;
  // The pointers stand in the order of the selected columns 0 to 14. Swapping two of them, or two
  // columns in the select, would exchange fields without an error, since all fifteen are text.
  std::string* texts[] = {&row.id,         &row.ref,         &row.project_id, &row.title,       &row.category,
                          &row.severity,   &row.details,     &row.evidence,   &row.suggested_fix, &row.acceptance,
                          &row.status,     &row.resolution,  &row.verification, &row.created_at, &row.updated_at};
  int index = 0;
  for (std::string* field : texts) {
    auto text = work_sql::text_column(statement, index++);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  // The loop has used up 0 to 14; revision is column 15 and the only integer, and kind comes after
  // it as column 16. A new column in the select belongs after these, or the numbers here must move
  // with it.
  auto revision = work_sql::integer_column(statement, 15);
  if (!revision) return std::unexpected(std::move(revision.error()));
  row.revision = *revision;
  auto kind = work_sql::text_column(statement, 16);
  if (!kind) return std::unexpected(std::move(kind.error()));
  row.kind = std::move(*kind);
  return row;
}

/// Stored JSON text parsed, or `fallback` when it does not parse.
bj::value parsed_or(std::string_view text, bj::value fallback) {
  // Stored text that does not parse thus never fails the whole read. The fallback covers only that
  // case: valid JSON of an unexpected kind is returned as it is.
  auto parsed = common::json::parse(text);
  if (!parsed) return fallback;
  return std::move(*parsed);
}

// Has three outcomes: an identity; nothing with `error` set, when the step or a column failed; and
// nothing with `error` untouched, when there was no row. Callers must look at `error` before they
// take an empty answer to mean "not found". `row` has to be the result of stepping this same
// `statement`, which then stands on the row to read.
std::optional<WorkItemIdentity> first_identity(common::sqlite::Statement& statement, WorkResult<bool> row,
                                               std::optional<common::CoreError>& error) {
  if (!row) {
    error = std::move(row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  auto item = read_item_row(statement);
  if (!item) {
    error = std::move(item.error());
    return std::nullopt;
  }
  return WorkItemIdentity{std::move(item->id), std::move(item->ref)};
}

// Returns the latest entries, oldest first, and reports through `truncated` whether older ones
// were left out. An item without history gives an empty array and false.
WorkResult<bj::array> read_history(Connection& connection, std::string_view item_id, bool& truncated) {
  auto statement = work_sql::bound(connection, kItemHistorySql, item_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  bj::array entries;
  for (;;) {
    auto row = work_sql::next_row(*statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = work_sql::integer_column(*statement, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    std::string texts[5];
    // Columns 1 to 5 are at, actor, chat_id, kind and note, hence the shift by one. Each must be
    // text; a NULL in any of them fails the whole history.
    for (int i = 0; i < 5; ++i) {
      auto text = work_sql::text_column(*statement, i + 1);
      if (!text) return std::unexpected(std::move(text.error()));
      texts[i] = std::move(*text);
    }
    auto after = work_sql::text_column(*statement, 7);
    if (!after) return std::unexpected(std::move(after.error()));
    bj::object entry;
    entry["id"] = *id;
    entry["at"] = std::move(texts[0]);
    entry["actor"] = std::move(texts[1]);
    entry["chatId"] = std::move(texts[2]);
    entry["kind"] = std::move(texts[3]);
    entry["note"] = std::move(texts[4]);
    // reviewer and before_state may be NULL, so they are read as optional texts and become JSON
    // null. after_state was read above as required text, and falls back to an empty object only
    // when it does not parse.
    const std::optional<std::string> reviewer = statement->column_optional_text(8);
    entry["reviewer"] = reviewer ? parsed_or(*reviewer, nullptr) : bj::value(nullptr);
    const std::optional<std::string> before = statement->column_optional_text(6);
    entry["before"] = before ? parsed_or(*before, nullptr) : bj::value(nullptr);
    entry["after"] = parsed_or(*after, bj::object());
    entries.emplace_back(std::move(entry));
  }
  // The count is compared before the cut. As the rows are still newest first here, shrinking the
  // array drops the oldest ones.
  truncated = static_cast<std::int64_t>(entries.size()) > kHistoryShown;
  if (truncated) entries.resize(static_cast<std::size_t>(kHistoryShown));
  // Must follow the cut: reversed first, the array would lose its newest entries instead.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace work_readers_detail

// Only accepts or refuses; the trimmed text that validate_text_value returns is not handed on. The
// id must be nonblank and have at most 200 characters, counted before trimming.
WorkResult<void> check_project_id(std::string_view project_id) {
  if (auto checked = validate_text_value(project_id, "Project ID", 200, true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return {};
}

WorkResult<bj::object> read_work_item(Connection& connection, std::string_view project_id, std::string_view item_id,
                                      bool with_history) {
  using namespace work_readers_detail;
  auto statement = work_sql::bound(connection, kItemByIdSql, project_id, item_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto found = work_sql::next_row(*statement);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(common::CoreError::storage(std::string(kItemNotFoundText)));
  auto row = read_item_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  // Everything needed is copied into `row` by now, so the statement can be reset and does not stay
  // open on its row while the next queries run.
  statement->reset();

  auto reports = work_sql::bound(connection, kItemReportsSql, row->id);
  if (!reports) return std::unexpected(std::move(reports.error()));
  bj::array report_ids;
  for (;;) {
    auto next = work_sql::next_row(*reports);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    auto id = work_sql::text_column(*reports, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    report_ids.emplace_back(std::move(*id));
  }

  bj::object item;
  // Copied, unlike the texts after it, because read_history below still needs row->id.
  item["id"] = row->id;
  item["ref"] = std::move(row->ref);
  item["projectId"] = std::move(row->project_id);
  item["title"] = std::move(row->title);
  item["kind"] = std::move(row->kind);
  item["category"] = std::move(row->category);
  item["severity"] = std::move(row->severity);
  item["details"] = std::move(row->details);
  // The fallback has the kind that readers of the member expect: an empty array for evidence, and
  // an empty object for verification further down.
  item["evidence"] = parsed_or(row->evidence, bj::array());
  item["suggestedFix"] = std::move(row->suggested_fix);
  item["acceptance"] = std::move(row->acceptance);
  item["status"] = std::move(row->status);
  item["resolution"] = std::move(row->resolution);
  item["verification"] = parsed_or(row->verification, bj::object());
  item["createdAt"] = std::move(row->created_at);
  item["updatedAt"] = std::move(row->updated_at);
  item["revision"] = row->revision;
  item["reportIds"] = std::move(report_ids);
  // Without history both members are absent, not empty. The flag is written before the list is
  // stored so a reader can tell a full history from a shortened one.
  if (with_history) {
    bool truncated = false;
    auto history = read_history(connection, row->id, truncated);
    if (!history) return std::unexpected(std::move(history.error()));
    item["historyTruncated"] = truncated;
    item["history"] = std::move(*history);
  }
  return item;
}

WorkResult<bj::object> read_work_report(Connection& connection, std::string_view project_id,
                                        std::string_view report_id) {
  using namespace work_readers_detail;
  auto statement = work_sql::bound(connection, kReportSql, project_id, report_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto found = work_sql::next_row(*statement);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(common::CoreError::storage(std::string(kReportNotFoundText)));
  std::string columns[7];
  for (int i = 0; i < 7; ++i) {
    auto text = work_sql::text_column(*statement, i);
    if (!text) return std::unexpected(std::move(text.error()));
    columns[i] = std::move(*text);
  }
  statement->reset();
  // A reference into `columns`, not a copy. The queries below bind it, so they must all run before
  // columns[0] is moved into the report.
  const std::string& id = columns[0];

  // Stands for a report without a row in report_lifecycle; a stored status replaces it.
  std::string status = "open";
  {
    auto lifecycle = work_sql::bound(connection, kReportStatusSql, id);
    if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
    auto row = work_sql::next_row(*lifecycle);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto text = work_sql::text_column(*lifecycle, 0);
      if (!text) return std::unexpected(std::move(text.error()));
      status = std::move(*text);
    }
  }
  // Both values come from one row, so they are either both set or both null.
  bj::value previous_ref = nullptr;
  bj::value previous_id = nullptr;
  {
    auto predecessor = work_sql::bound(connection, kReportPredecessorSql, id, project_id);
    if (!predecessor) return std::unexpected(std::move(predecessor.error()));
    auto row = work_sql::next_row(*predecessor);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto pid = work_sql::text_column(*predecessor, 0);
      if (!pid) return std::unexpected(std::move(pid.error()));
      auto pref = work_sql::text_column(*predecessor, 1);
      if (!pref) return std::unexpected(std::move(pref.error()));
      previous_id = bj::string(*pid);
      previous_ref = bj::string(*pref);
    }
  }
  // Stays null when the report has no reviewer row, and also when the stored text does not parse.
  bj::value reporter = nullptr;
  {
    auto reviewer = work_sql::bound(connection, kReportReviewerSql, id);
    if (!reviewer) return std::unexpected(std::move(reviewer.error()));
    auto row = work_sql::next_row(*reviewer);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto text = work_sql::text_column(*reviewer, 0);
      if (!text) return std::unexpected(std::move(text.error()));
      reporter = parsed_or(*text, nullptr);
    }
  }
  bj::object report;
  report["id"] = std::move(columns[0]);
  report["ref"] = std::move(columns[1]);
  report["projectId"] = std::move(columns[2]);
  report["chatId"] = std::move(columns[3]);
  report["title"] = std::move(columns[4]);
  report["summary"] = std::move(columns[5]);
  report["createdAt"] = std::move(columns[6]);
  report["previousReportRef"] = std::move(previous_ref);
  report["previousReportId"] = std::move(previous_id);
  report["reporter"] = std::move(reporter);
  report["status"] = std::move(status);
  return report;
}

WorkResult<bj::object> read_work_report_with_items(Connection& connection, std::string_view project_id,
                                                   std::string_view reference) {
  using namespace work_readers_detail;
  if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
  if (auto checked = validate_text_value(reference, "Report reference", 200, true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Bound beside the reference as given: the id is compared in its own case and the ref in upper
  // case, so "x-7" also finds the ref "X-7".
  const std::string upper = common::text::to_upper(reference);
  std::string report_id;
  {
    auto statement = work_sql::bound(connection, kReportByRefSql, project_id, reference, upper);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = work_sql::next_row(*statement);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(common::CoreError::storage(std::string(kReportNotFoundText)));
    auto id = work_sql::text_column(*statement, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    report_id = std::move(*id);
  }
  auto report = read_work_report(connection, project_id, report_id);
  if (!report) return std::unexpected(std::move(report.error()));
  // The ids are collected before any item is read, so the list statement is finished when
  // read_work_item starts its own queries. Their order, by ref, becomes the order of the answer.
  std::vector<std::string> item_ids;
  {
    auto statement = work_sql::bound(connection, kReportItemsSql, report_id, project_id);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto row = work_sql::next_row(*statement);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = work_sql::text_column(*statement, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      item_ids.push_back(std::move(*id));
    }
  }
  bj::array items;
  for (const std::string& item_id : item_ids) {
    // History is left out to keep the answer to the items' current state. If one item cannot be
    // read, the whole answer is an error and no partial list is returned.
    auto item = read_work_item(connection, project_id, item_id, false);
    if (!item) return std::unexpected(std::move(item.error()));
    items.emplace_back(std::move(*item));
  }
  bj::object answer;
  answer["report"] = std::move(*report);
  answer["items"] = std::move(items);
  return answer;
}

WorkResult<WorkItemIdentity> resolve_work_item_ref(Connection& connection, std::string_view project_id,
                                                   std::string_view reference) {
  using namespace work_readers_detail;
  // The trimmed text is used from here on, both as it is and in upper case, so blanks around a
  // reference do not matter. A blank reference is refused before any query.
  auto trimmed = validate_text_value(reference, "Action Item reference", 200, true);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const std::string upper = common::text::to_upper(*trimmed);
  auto statement = work_sql::bound(connection, kItemByRefSql, project_id, *trimmed, upper);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::optional<common::CoreError> error;
  auto identity = first_identity(*statement, work_sql::next_row(*statement), error);
  // The order of these two tests matters: a failed query also leaves `identity` empty and would
  // otherwise be reported as an item that does not exist.
  if (error) return std::unexpected(std::move(*error));
  if (!identity) return std::unexpected(common::CoreError::storage(std::string(kItemNotFoundText)));
  return std::move(*identity);
}

WorkResult<std::optional<WorkItemIdentity>> find_work_item_by_fingerprint(Connection& connection,
                                                                          std::string_view project_id,
                                                                          std::string_view fingerprint) {
  using namespace work_readers_detail;
  auto statement = work_sql::bound(connection, kItemByFingerprintSql, project_id, fingerprint);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::optional<common::CoreError> error;
  auto identity = first_identity(*statement, work_sql::next_row(*statement), error);
  if (error) return std::unexpected(std::move(*error));
  // Having no match is a normal answer here, an empty optional, whereas resolve_work_item_ref
  // turns it into an error. The caller can thus tell a new finding from a failed query.
  return identity;
}

WorkResult<bj::object> get_work_item(ProjectWorkStore& store, std::string_view project_id,
                                     std::string_view reference) {
  // Resolving and reading share one run and one connection. The reference may be an id or a ref,
  // but read_work_item accepts only an id, so the resolved one is passed on.
  return store.run([&](Connection& connection) -> WorkResult<bj::object> {
    if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
    auto identity = resolve_work_item_ref(connection, project_id, reference);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return read_work_item(connection, project_id, identity->id, true);
  });
}

WorkResult<bj::object> get_work_report(ProjectWorkStore& store, std::string_view project_id,
                                       std::string_view reference) {
  // The project id and the reference are checked inside read_work_report_with_items, so that
  // function can also be called directly by code that already holds a connection.
  return store.run([&](Connection& connection) -> WorkResult<bj::object> {
    return read_work_report_with_items(connection, project_id, reference);
  });
}

}  // namespace brackmoor::records
