/*
 * Builds the lifetime usage report as one JSON object out of four reads: the start time, the
 * recorded time range, the stored project names and the grouped sums over the requests. SQLite
 * adds up the counters per project and flag; the code then folds those rows into one entry per
 * project and into ledger-wide totals with the saturating tally helpers. Column values pass
 * through readers that check the stored type, and a failed read ends the build with its error, so
 * a caller gets a full summary or none. The project list is sorted last, once the entries are
 * complete.
 */
#include "records/usage_ledger/usage_summary.h"

#include "records/usage_ledger/usage_ledger.h"
#include "records/usage_ledger/usage_tally.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace brackmoor::records {
namespace usage_summary_detail {

namespace bj = boost::json;
namespace sql = common::sqlite;

using ProjectNames = std::map<std::string, std::string, std::less<>>;

// A missing row is an error in read_summary_start, so the metadata table needs this key before a
// summary can be built.
constexpr std::string_view kSummaryFirstTrackedAtSql = "SELECT value FROM metadata WHERE key='firstTrackedAt'";
// min and max compare the stored text, so they give the earliest and latest moment only while the
// times are written in a form whose text order is also time order.
constexpr std::string_view kSummaryRecordedRangeSql = "SELECT min(at),max(at) FROM requests";
constexpr std::string_view kSummaryLedgerNamesSql = "SELECT id,name FROM projects";
// One row per project and reported/estimated flag; the twelve sums follow
// the tally's key order from column 2 on.
constexpr std::string_view kSummaryGroupsSql =
    "SELECT project_id,estimated,count(*) as requests,coalesce(sum(input_tokens),0),coalesce(sum(output_tokens),0),"
    "coalesce(sum(total_tokens),0),coalesce(sum(cache_read_tokens),0),coalesce(sum(cache_write_tokens),0),"
    "coalesce(sum(reasoning_tokens),0),coalesce(sum(input_known),0),coalesce(sum(output_known),0),"
    "coalesce(sum(cache_read_known),0),coalesce(sum(cache_write_known),0),coalesce(sum(partial),0) FROM requests "
    "GROUP BY project_id,estimated";
// Tally key i is read from column 2 + i: "requests" (i = 0) from column 2, "partialRequests" (i =
// 11) from column 13. A key added, removed or moved in kUsageTallyKeys needs the same change in
// the SELECT list above, or counts land under the wrong names.
constexpr int kSummaryFirstCounterColumn = 2;

template <class T>
using ColumnRead = common::Result<T>;

// SQLite keeps whatever type a value was written with, so a column is read
// only when it holds the type the summary expects (NULL only where allowed).
std::unexpected<common::CoreError> summary_column_type_failure(const sql::Statement& row, int index,
                                                               const sql::Value& value) {
  // Indexed by the variant's active alternative, so these names must stay in the order of the
  // alternatives of sql::Value and there must be one for each.
  constexpr std::array<std::string_view, 5> kSummaryStoredTypes = {"Null", "Integer", "Real", "Text", "Blob"};
  return std::unexpected(
      common::CoreError::storage(fmt::format("Invalid column type {} at index: {}, name: {}",
                                             kSummaryStoredTypes[value.index()], index, row.column_name(index))));
}

// NULL becomes an empty optional only when `nullable` is set. Elsewhere NULL fails like a number
// or a blob does, with an error that names the column.
ColumnRead<std::optional<std::string>> summary_text_column(const sql::Statement& row, int index, bool nullable) {
  sql::Value value = row.column_value(index);
  if (auto* text = std::get_if<std::string>(&value)) return std::optional<std::string>(std::move(*text));
  if (nullable && std::holds_alternative<std::monostate>(value)) return std::optional<std::string>();
  return summary_column_type_failure(row, index, value);
}

ColumnRead<std::string> summary_required_text(const sql::Statement& row, int index) {
  auto text = summary_text_column(row, index, false);
  if (!text) return std::unexpected(std::move(text.error()));
  // With `nullable` false the reader returns text or an error, so the inner optional is filled
  // here and the second dereference is valid.
  return std::move(**text);
}

// Takes stored integers only and converts nothing. The coalesce calls in the group query turn the
// sum of an all-NULL column into integer 0, which passes; one real number among the summed values
// makes SQLite's sum a real, which fails here.
ColumnRead<std::int64_t> summary_integer_column(const sql::Statement& row, int index) {
  sql::Value value = row.column_value(index);
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  return summary_column_type_failure(row, index, value);
}

ColumnRead<std::string> read_summary_start(sql::Connection& connection) {
  auto statement = connection.cached(kSummaryFirstTrackedAtSql);
  if (!statement) return sql::storage_error(statement.error());
  // A step has three outcomes: an error, no row (false) or a row ready to read (true). The error
  // has to be ruled out before the inner flag is read, and the columns are valid only after true.
  auto row = statement->step();
  if (!row) return sql::storage_error(row.error());
  if (!*row) return std::unexpected(common::CoreError::storage(std::string(kQueryReturnedNoRowsText)));
  return summary_required_text(*statement, 0);
}

// The earliest and latest request times; none of either in an empty ledger.
struct RecordedRange {
  std::optional<std::string> earliest;
  std::optional<std::string> latest;
};

ColumnRead<RecordedRange> read_summary_range(sql::Connection& connection) {
  auto statement = connection.cached(kSummaryRecordedRangeSql);
  if (!statement) return sql::storage_error(statement.error());
  auto row = statement->step();
  if (!row) return sql::storage_error(row.error());
  // An aggregate query without GROUP BY gives one row even for an empty table, so an empty ledger
  // does not end here: it arrives as a row with two NULLs, which the nullable reads below accept.
  if (!*row) return std::unexpected(common::CoreError::storage(std::string(kQueryReturnedNoRowsText)));
  auto earliest = summary_text_column(*statement, 0, true);
  if (!earliest) return std::unexpected(std::move(earliest.error()));
  auto latest = summary_text_column(*statement, 1, true);
  if (!latest) return std::unexpected(std::move(latest.error()));
  return RecordedRange{std::move(*earliest), std::move(*latest)};
}

ColumnRead<ProjectNames> read_summary_ledger_names(sql::Connection& connection) {
  auto statement = connection.cached(kSummaryLedgerNamesSql);
  if (!statement) return sql::storage_error(statement.error());
  ProjectNames names;
  while (true) {
    auto row = statement->step();
    if (!row) return sql::storage_error(row.error());
    if (!*row) return names;
    auto id = summary_required_text(*statement, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = summary_required_text(*statement, 1);
    if (!name) return std::unexpected(std::move(name.error()));
    // The text is moved into the map, so the names stay valid after the statement steps on or is
    // reused.
    names.insert_or_assign(std::move(*id), std::move(*name));
  }
}

// How one project's entry is named: the workspace's name, else the name
// recorded with its usage, else the unassigned name.
std::string_view summary_project_name(std::string_view id, const std::optional<ProjectNames>& current,
                                      const ProjectNames& ledger) {
  // Both maps compare with std::less<>, so they are searched by view without building a string.
  // The result points into one of the maps or at the constant, so it has to be used while both
  // maps are alive.
  if (current) {
    if (auto found = current->find(id); found != current->end()) return found->second;
  }
  if (auto found = ledger.find(id); found != ledger.end()) return found->second;
  return kUnassignedProjectName;
}

// Only a workspace list can tell that a project is gone; usage outside any
// project never is.
bool summary_project_deleted(std::string_view id, const std::optional<ProjectNames>& current) {
  // No list and an empty list differ: without a list the answer is false for every id, while an
  // empty list marks every id but the unassigned one as deleted.
  return current && !current->contains(id) && id != kUnassignedProjectId;
}

bj::object new_project_usage_entry(std::string_view id, std::string_view name, bool deleted) {
  bj::object entry;
  // Boost.JSON objects keep insertion order, so the order of these calls is the key order of the
  // output. Both halves start as zero tallies, so a project with only estimated usage still shows
  // a full "reported" tally of zeros.
  entry.reserve(6);
  entry.emplace("projectId", id);
  entry.emplace("projectName", name);
  entry.emplace("deleted", deleted);
  entry.emplace("reported", new_usage_tally());
  entry.emplace("estimated", new_usage_tally());
  entry.emplace("all", new_usage_tally());
  return entry;
}

// Reads defensively because sort_project_usage accepts any array: an entry of another shape sorts
// as a total of 0 instead of failing.
std::int64_t project_usage_total(const bj::value& entry) {
  const bj::object* fields = entry.if_object();
  const bj::value* all = fields == nullptr ? nullptr : fields->if_contains("all");
  return all == nullptr ? 0 : usage_tally_counter(*all, "totalTokens");
}

std::string_view project_usage_name(const bj::value& entry) {
  const bj::object* fields = entry.if_object();
  const bj::value* name = fields == nullptr ? nullptr : fields->if_contains("projectName");
  if (name == nullptr || !name->is_string()) return {};
  return name->get_string();
}

bj::value optional_text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return bj::value(*text);
}

}  // namespace usage_summary_detail

std::map<std::string, std::string, std::less<>> current_project_names(const boost::json::array& projects) {
  std::map<std::string, std::string, std::less<>> names;
  for (const boost::json::value& element : projects) {
    const boost::json::object* project = element.if_object();
    if (project == nullptr) continue;
    const boost::json::value* id = project->if_contains("id");
    const boost::json::value* name = project->if_contains("name");
    // An element skipped here is absent from the map, so build_usage_summary treats its project as
    // one the workspace lacks.
    if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string()) continue;
    names.insert_or_assign(std::string(id->get_string()), std::string(name->get_string()));
  }
  return names;
}

void sort_project_usage(boost::json::array& entries) {
  namespace d = usage_summary_detail;
  // Entries with the totals and names (50, "b"), (50, "a"), (90, "z") come out as z, a, b. Entries
  // equal in both keep their incoming order, which is why the sort must be stable.
  std::stable_sort(entries.begin(), entries.end(), [](const boost::json::value& a, const boost::json::value& b) {
    const std::int64_t a_total = d::project_usage_total(a);
    const std::int64_t b_total = d::project_usage_total(b);
    if (a_total != b_total) return a_total > b_total;
    return d::project_usage_name(a) < d::project_usage_name(b);
  });
}

common::Result<boost::json::object> build_usage_summary(common::sqlite::Connection& connection,
                                                        const boost::json::array* current_projects) {
  namespace d = usage_summary_detail;
  namespace bj = boost::json;
  namespace sql = common::sqlite;

  auto started_at = d::read_summary_start(connection);
  if (!started_at) return std::unexpected(std::move(started_at.error()));
  auto range = d::read_summary_range(connection);
  if (!range) return std::unexpected(std::move(range.error()));
  auto ledger_names = d::read_summary_ledger_names(connection);
  if (!ledger_names) return std::unexpected(std::move(ledger_names.error()));
  std::optional<d::ProjectNames> current;
  if (current_projects != nullptr) current = current_project_names(*current_projects);

  bj::value reported_totals = new_usage_tally();
  bj::value estimated_totals = new_usage_tally();
  // Keyed by id, so entries that tie in the sort come out in id order.
  std::map<std::string, bj::object, std::less<>> entries;

  auto groups = connection.cached(d::kSummaryGroupsSql);
  if (!groups) return sql::storage_error(groups.error());
  while (true) {
    // SQLite's sum reports an integer overflow as an error instead of wrapping, and that error
    // surfaces here. Saturation applies only to the additions made afterwards in C++.
    auto row = groups->step();
    if (!row) return sql::storage_error(row.error());
    if (!*row) break;
    auto project_id = d::summary_required_text(*groups, 0);
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto estimated_flag = d::summary_integer_column(*groups, 1);
    if (!estimated_flag) return std::unexpected(std::move(estimated_flag.error()));
    const bool estimated = *estimated_flag != 0;
    // Starting from a full zero tally means the loop overwrites existing members, so the key order
    // stays that of kUsageTallyKeys.
    bj::value tally = new_usage_tally();
    bj::object& counters = tally.get_object();
    for (std::size_t i = 0; i < kUsageTallyKeys.size(); ++i) {
      auto counter = d::summary_integer_column(*groups, d::kSummaryFirstCounterColumn + static_cast<int>(i));
      if (!counter) return std::unexpected(std::move(counter.error()));
      counters[kUsageTallyKeys[i]] = *counter;
    }

    // A project with both kinds of usage is met in separate rows. The first creates the entry, a
    // later one finds it and fills the other half, so the name and the deleted mark are worked out
    // once per project.
    auto [found, created] = entries.try_emplace(*project_id);
    bj::object& entry = found->second;
    if (created) {
      entry = d::new_project_usage_entry(*project_id, d::summary_project_name(*project_id, current, *ledger_names),
                                         d::summary_project_deleted(*project_id, current));
    }
    // Has to run before the next line, which moves the tally away.
    add_usage_tally(estimated ? estimated_totals : reported_totals, tally);
    entry[estimated ? "estimated" : "reported"] = std::move(tally);
    // Recomputed after each row, so it is right whichever half comes first: with 100 reported and
    // 40 estimated tokens, "all" holds 100 after the first row and 140 after the second.
    bj::value all = sum_usage_tallies(entry["reported"], entry["estimated"]);
    entry["all"] = std::move(all);
  }

  bj::object totals;
  totals.reserve(3);
  // Summed before the two tallies are moved into `totals`, since they can no longer be read after
  // that.
  bj::value all_totals = sum_usage_tallies(reported_totals, estimated_totals);
  totals.emplace("reported", std::move(reported_totals));
  totals.emplace("estimated", std::move(estimated_totals));
  totals.emplace("all", std::move(all_totals));

  bj::array projects;
  projects.reserve(entries.size());
  // Walks the map in id order and moves the objects out; the map is not read again.
  for (auto& [id, entry] : entries) projects.emplace_back(std::move(entry));
  sort_project_usage(projects);

  bj::array notes;
  notes.reserve(kUsageSummaryNotes.size());
  for (std::string_view note : kUsageSummaryNotes) notes.emplace_back(note);

  bj::object summary;
  summary.reserve(8);
  // Both keys carry the same time. The copy must come first, because the next line moves the
  // string away.
  summary.emplace("startedAt", *started_at);
  summary.emplace("firstTrackedAt", std::move(*started_at));
  summary.emplace("earliestRecordedAt", d::optional_text_value(range->earliest));
  summary.emplace("latestRecordedAt", d::optional_text_value(range->latest));
  summary.emplace("totals", std::move(totals));
  summary.emplace("projects", std::move(projects));
  // A constant that goes with the first note: earlier readings are not reconstructed as lifetime
  // usage.
  summary.emplace("historicalBackfill", false);
  summary.emplace("notes", std::move(notes));
  return summary;
}

common::Result<boost::json::object> usage_summary(UsageLedger& ledger, const boost::json::array* current_projects) {
  return ledger.with_connection(
      [&](common::sqlite::Connection& connection) { return build_usage_summary(connection, current_projects); });
}

}  // namespace brackmoor::records
