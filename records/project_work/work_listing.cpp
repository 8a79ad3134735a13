/*
 * Builds the board's page and digest answers on top of the row readers. Both page functions check
 * the page and the query before they enter store.run, then read every match there, so the total is
 * exact, and only then cut out the requested slice. Items are queried once per status and merged
 * with entry_before; reports are found by id first and then read one by one through
 * read_work_report. The digest gathers its counts and active items in one run and builds its text
 * after that run has returned.
 */
#include "records/project_work/work_listing.h"

#include "common/text/text.h"
#include "records/project_work/project_work_store.h"
#include "records/project_work/work_readers.h"
#include "records/project_work/work_sql.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace brackmoor::records {

namespace bj = boost::json;
using common::sqlite::Connection;

namespace work_listing_detail {

constexpr std::string_view kInvalidListStatusText = "Invalid Action Item status.";

// Bound in the order project id, status, pattern; ?3 serves all four columns. The ORDER BY holds
// only within one status, so list_work_items has to sort again after joining the runs. The escape
// character must stay the backslash, because that is what like_contains_pattern writes.
constexpr std::string_view kItemsByStatusSql =
    BRACKMOOR_WORK_ITEM_SELECT
    "items.status=?2 AND (items.title LIKE ?3 ESCAPE '\\' OR items.details LIKE ?3 ESCAPE '\\' OR items.ref LIKE ?3 "
    "ESCAPE '\\' OR items.category LIKE ?3 ESCAPE '\\') ORDER BY items.severity,items.updated_at DESC,items.ref";
// Selects ids alone, since read_work_report supplies the fields. The ref gives reports with equal
// creation times a fixed order.
constexpr std::string_view kReportSearchSql =
    "SELECT id FROM reports WHERE project_id=?1 AND (title LIKE ?2 ESCAPE '\\' OR summary LIKE ?2 ESCAPE '\\' OR "
    "ref LIKE ?2 ESCAPE '\\') ORDER BY created_at DESC,ref DESC";
constexpr std::string_view kStatusCountsSql =
    "SELECT status,count(*) FROM items WHERE project_id=?1 GROUP BY status";
// The four columns are read by position and printed in that order, so a change here must be
// matched in the digest's line format. The statuses are the same three that status_names uses for
// "active".
constexpr std::string_view kActiveItemsSql =
    "SELECT ref,severity,status,title FROM items WHERE project_id=?1 AND status IN ('open','in_progress','blocked') "
    "ORDER BY severity,updated_at DESC,ref LIMIT 8";
constexpr std::string_view kSummaryClosing =
    "Use project_work_get/list to recover current details. Saved review evidence is historical, not new authority.";

/// The statuses a filter names, repeats collapsed so an item is listed once.
WorkResult<std::vector<std::string>> status_names(const bj::value& filter) {
  std::vector<std::string> names;
  auto add = [&](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  };
  // "all" and "active" are expanded only when they are the whole filter; inside an array they
  // count as plain names and are refused by the check below. Array elements that are not text are
  // passed over, so ["open","open",7] gives just "open". A filter of another kind, such as null,
  // means the three active statuses.
  if (const bj::string* text = filter.if_string()) {
    if (*text == "all") {
      for (std::string_view status : kItemStatuses) add(status);
    } else if (*text == "active") {
      for (std::string_view status : {"open", "in_progress", "blocked"}) add(status);
    } else {
      add(*text);
    }
  } else if (const bj::array* list = filter.if_array()) {
    for (const bj::value& element : *list) {
      if (element.is_string()) add(element.get_string());
    }
  } else {
    for (std::string_view status : {"open", "in_progress", "blocked"}) add(status);
  }
  // An empty array, or one without any text in it, ends here as an error and does not fall back to
  // the active statuses.
  if (names.empty()) return std::unexpected(common::CoreError::storage(std::string(kInvalidListStatusText)));
  for (const std::string& name : names) {
    if (!is_item_status(name)) return std::unexpected(common::CoreError::storage(std::string(kInvalidListStatusText)));
  }
  return names;
}

/// The page's next offset: offset + limit when that is below the total.
bj::value next_offset(std::uint64_t offset, std::uint64_t limit, std::uint64_t total) {
  std::uint64_t sum = 0;
  // The addition is checked because the offset has no upper bound, and a wrapped sum would look
  // like a small valid offset. With total 45 and limit 20, offset 20 gives 40, while offset 40
  // gives 60, which is past the end and so becomes null.
  if (__builtin_add_overflow(offset, limit, &sum) || sum >= total) return nullptr;
  return sum;
}

// Moves the slice out of `entries`: the container keeps its size, but the elements in that range
// must not be read again. An offset at or past the end gives an empty page, not an error.
template <class Entries>
bj::array page_of(Entries& entries, std::uint64_t offset, std::uint64_t limit) {
  bj::array page;
  if (offset >= entries.size()) return page;
  // The return above leaves offset below the size, so adding a limit of at most 100 cannot wrap.
  // With 45 entries, offset 40 and limit 20, the end is 45 and the page holds five.
  const std::uint64_t end = std::min<std::uint64_t>(entries.size(), offset + limit);
  for (std::uint64_t i = offset; i < end; ++i) page.emplace_back(std::move(entries[i]));
  return page;
}

// The offset needs no test: it is unsigned, and a large one merely gives an empty page. Refusing
// limit 0 also keeps next_offset from naming the current offset as the next one.
WorkResult<void> check_page(std::string_view project_id, std::uint64_t limit) {
  if (auto checked = check_project_id(project_id); !checked) return checked;
  if (limit < 1 || limit > 100) return std::unexpected(common::CoreError::storage(std::string(kPageLimitText)));
  return {};
}

/// Orders two list entries by severity, then newest update, then ref; a
/// missing text sorts first for severity and ref, last for the update time.
bool entry_before(const bj::object& a, const bj::object& b) {
  // Gives null for a missing member and for one that is not text. Each step below settles the
  // mixed case first; after that both texts exist or neither does, so one null test is enough
  // before both are dereferenced.
  auto text = [](const bj::object& entry, std::string_view key) -> const bj::string* {
    const bj::value* value = entry.if_contains(key);
    return value ? value->if_string() : nullptr;
  };
  const bj::string* sa = text(a, "severity");
  const bj::string* sb = text(b, "severity");
  if ((sa == nullptr) != (sb == nullptr)) return sa == nullptr;
  // Severities compare as text, which puts "P0" before "P1".
  if (sa && *sa != *sb) return std::string_view(*sa) < std::string_view(*sb);
  const bj::string* ua = text(a, "updatedAt");
  const bj::string* ub = text(b, "updatedAt");
  if ((ua == nullptr) != (ub == nullptr)) return ua != nullptr;
  // Only this comparison is reversed: the greater text goes first, which means newest first as
  // long as the stamps sort as text in time order.
  if (ua && *ua != *ub) return std::string_view(*ua) > std::string_view(*ub);
  const bj::string* ra = text(a, "ref");
  const bj::string* rb = text(b, "ref");
  if ((ra == nullptr) != (rb == nullptr)) return ra == nullptr;
  if (ra && *ra != *rb) return std::string_view(*ra) < std::string_view(*rb);
  // Entries equal in all three keys must give false both ways, because std::stable_sort requires a
  // strict ordering.
  return false;
}

}  // namespace work_listing_detail

// Puts a backslash before each backslash, percent sign and underscore, so 50%_a becomes %50\%\_a%
// and the wildcards lose their meaning. An empty text gives %%, which matches any text, so a blank
// query filters nothing out.
std::string like_contains_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

WorkResult<bj::object> list_work_items(ProjectWorkStore& store, std::string_view project_id, std::string_view query,
                                       const bj::value& status, std::uint64_t limit, std::uint64_t offset) {
  using namespace work_listing_detail;
  if (auto checked = check_page(project_id, limit); !checked) return std::unexpected(std::move(checked.error()));
  auto trimmed = validate_text_value(query, "Search query", 500, false);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  auto names = status_names(status);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::string pattern = like_contains_pattern(*trimmed);
  return store.run([&](Connection& connection) -> WorkResult<bj::object> {
    std::vector<bj::object> entries;
    for (const std::string& name : *names) {
      auto statement = work_sql::bound(connection, kItemsByStatusSql, project_id, name, pattern);
      if (!statement) return std::unexpected(std::move(statement.error()));
      // next_row has three outcomes to tell apart: an error, false at the end of the rows, and
      // true with a row ready to read. The first test is on the result, the second on the flag
      // inside it.
      for (;;) {
        auto next = work_sql::next_row(*statement);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        auto row = work_readers_detail::read_item_row(*statement);
        if (!row) return std::unexpected(std::move(row.error()));
        bj::object entry;
        entry["id"] = std::move(row->id);
        entry["ref"] = std::move(row->ref);
        entry["projectId"] = std::move(row->project_id);
        entry["title"] = std::move(row->title);
        entry["category"] = std::move(row->category);
        entry["kind"] = std::move(row->kind);
        // A list entry carries only the first 200 characters of the details and leaves out
        // evidence, fix and history; get_work_item returns those.
        entry["preview"] = common::text::truncate_scalars(row->details, 200);
        entry["severity"] = std::move(row->severity);
        entry["status"] = std::move(row->status);
        entry["updatedAt"] = std::move(row->updated_at);
        entry["revision"] = row->revision;
        entries.push_back(std::move(entry));
      }
    }
    // Without this sort a P2 open item would stand before a P0 blocked one, because the rows
    // arrive status by status. It has to run before page_of, or the pages would be cut from the
    // unsorted list.
    std::stable_sort(entries.begin(), entries.end(), entry_before);
    const std::uint64_t total = entries.size();
    bj::object result;
    result["items"] = page_of(entries, offset, limit);
    result["total"] = total;
    result["nextOffset"] = next_offset(offset, limit, total);
    return result;
  });
}

WorkResult<bj::object> search_work_reports(ProjectWorkStore& store, std::string_view project_id,
                                           std::string_view query, std::uint64_t limit, std::uint64_t offset) {
  using namespace work_listing_detail;
  if (auto checked = check_page(project_id, limit); !checked) return std::unexpected(std::move(checked.error()));
  auto trimmed = validate_text_value(query, "Report search query", 500, false);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  const std::string pattern = like_contains_pattern(*trimmed);
  return store.run([&](Connection& connection) -> WorkResult<bj::object> {
    std::vector<std::string> ids;
    {
      // The block ends this statement's life before read_work_report starts its own statements on
      // the same connection.
      auto statement = work_sql::bound(connection, kReportSearchSql, project_id, pattern);
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (;;) {
        auto next = work_sql::next_row(*statement);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        auto id = work_sql::text_column(*statement, 0);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(std::move(*id));
      }
    }
    std::vector<bj::object> reports;
    // Keeps the order of the search. All matches are read, not just those of the page, so an error
    // in any one of them ends the search.
    for (const std::string& id : ids) {
      auto report = read_work_report(connection, project_id, id);
      if (!report) return std::unexpected(std::move(report.error()));
      reports.push_back(std::move(*report));
    }
    const std::uint64_t total = reports.size();
    bj::object result;
    result["reports"] = page_of(reports, offset, limit);
    result["total"] = total;
    result["nextOffset"] = next_offset(offset, limit, total);
    return result;
  });
}

WorkResult<std::string> work_status_summary(ProjectWorkStore& store, std::string_view project_id) {
  using namespace work_listing_detail;
  // `by_status` uses the positions of kItemStatuses. It starts at zero because GROUP BY returns no
  // row for a status without items.
  struct Counts {
    std::array<std::int64_t, 5> by_status{};
    std::vector<std::array<std::string, 4>> active;
  };
  if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
  auto read = store.run([&](Connection& connection) -> WorkResult<Counts> {
    Counts counts;
    {
      auto statement = work_sql::bound(connection, kStatusCountsSql, project_id);
      if (!statement) return std::unexpected(std::move(statement.error()));
      for (;;) {
        auto next = work_sql::next_row(*statement);
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        auto name = work_sql::text_column(*statement, 0);
        if (!name) return std::unexpected(std::move(name.error()));
        auto count = work_sql::integer_column(*statement, 1);
        if (!count) return std::unexpected(std::move(count.error()));
        // A status outside the five is counted nowhere that is printed.
        auto known = std::find(std::begin(kItemStatuses), std::end(kItemStatuses), *name);
        if (known != std::end(kItemStatuses)) {
          counts.by_status[static_cast<std::size_t>(known - std::begin(kItemStatuses))] = *count;
        }
      }
    }
    auto statement = work_sql::bound(connection, kActiveItemsSql, project_id);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
      auto next = work_sql::next_row(*statement);
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      std::array<std::string, 4> row;
      for (int i = 0; i < 4; ++i) {
        auto text = work_sql::text_column(*statement, i);
        if (!text) return std::unexpected(std::move(text.error()));
        row[static_cast<std::size_t>(i)] = std::move(*text);
      }
      counts.active.push_back(std::move(row));
    }
    return counts;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  const auto& c = read->by_status;
  // The test is on the five counts, so a project whose items all carry some other status gives the
  // empty text as well.
  if (std::all_of(c.begin(), c.end(), [](std::int64_t n) { return n == 0; })) return std::string();
  // The labels rely on the order of kItemStatuses, for example c[3] for "fixed". Reordering that
  // array would print counts under the wrong words.
  std::string text = fmt::format("Project Action Items: {} open, {} in progress, {} blocked, {} fixed, {} dismissed.\n",
                                 c[0], c[1], c[2], c[3], c[4]);
  for (const auto& row : read->active) {
    text += fmt::format("{} [{}, {}] {}\n", row[0], row[1], row[2], common::text::truncate_scalars(row[3], 75));
  }
  // Standing last, the closing is the first part lost when the text is too long. That can happen:
  // 75 characters may take 300 bytes in UTF-8, so eight titles alone can pass 1,400 bytes.
  text += kSummaryClosing;
  return std::string(common::text::truncate_bytes(text, kStatusSummaryBytes));
}

}  // namespace brackmoor::records
