/*
 * Turns a checked review report into rows inside one transaction and answers with the report as
 * the readers then see it. References are resolved to ids first because the ids go into the
 * report's fingerprint, and both repeat checks run before the first insert, so a repeated request
 * writes nothing. A new report takes its numbers from the project's sequence row, which is read
 * once, counted up in memory and written back after the last item. Findings share items through
 * their own fingerprints, looked up on the same connection, so items made earlier in the
 * transaction are found too.
 */
#include "records/project_work/work_reports.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "records/project_work/project_work_store.h"
#include "records/project_work/references.h"
#include "records/project_work/work_readers.h"
#include "records/project_work/work_sql.h"
#include "records/storage/timestamp.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <optional>

namespace brackmoor::records {

namespace bj = boost::json;
using common::sqlite::Connection;

namespace work_reports_detail {

// Fetches the stored fingerprint along with the id, so that the caller can tell a true repeat from
// a request id reused for other contents.
constexpr std::string_view kReportByRequestIdSql =
    "SELECT id,fingerprint FROM reports WHERE project_id=?1 AND request_id=?2";
constexpr std::string_view kReportByFingerprintSql = "SELECT id FROM reports WHERE project_id=?1 AND fingerprint=?2";
constexpr std::string_view kSequenceNumbersSql = "SELECT next_item,next_report FROM sequences WHERE project_id=?1";
// Names no columns, so the order of the bound values must stay the table's column order.
constexpr std::string_view kInsertReportSql = "INSERT INTO reports VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";
constexpr std::string_view kInsertReportReviewerSql = "INSERT INTO report_reviewers VALUES (?1,?2)";
constexpr std::string_view kInsertPredecessorSql = "INSERT INTO report_predecessors VALUES (?1,?2)";
constexpr std::string_view kInsertReportItemSql = "INSERT INTO report_items VALUES (?1,?2)";
// A finding can lead to an item that this report already links, through an item reference or an
// earlier finding; OR IGNORE lets that second link pass instead of failing the whole report.
constexpr std::string_view kLinkReportItemSql = "INSERT OR IGNORE INTO report_items VALUES (?1,?2)";
// A new item starts open, with an empty resolution and revision 1. ?12 is bound once and used
// twice, so the created and updated times start out equal.
constexpr std::string_view kInsertItemSql =
    "INSERT INTO items VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'open','',?11,?12,?12,1,?13)";
constexpr std::string_view kInsertItemKindSql = "INSERT INTO item_kinds(item_id,kind) VALUES (?1,?2)";
// before_state is NULL because a created item has no earlier state; ?6 holds the item as JSON.
constexpr std::string_view kInsertCreatedHistorySql =
    "INSERT INTO history(item_id,at,actor,chat_id,kind,note,before_state,after_state) VALUES "
    "(?1,?2,?3,?4,'created',?5,NULL,?6)";
constexpr std::string_view kInsertHistoryReviewerSql = "INSERT INTO history_reviewers VALUES (?1,?2)";
constexpr std::string_view kAdvanceSequencesSql =
    "UPDATE sequences SET next_item=?1,next_report=?2 WHERE project_id=?3";
constexpr std::string_view kFreshVerification = R"({"summary":"","evidenceRefs":[]})";

std::string json_text(const bj::value& value) { return common::json::to_string(value); }

// Writes the members by hand in a fixed order, so the order in which a request lists them can't
// change the fingerprint. Changing a key, the order or a default here changes the hash of equal
// contents, and reports already stored would no longer be recognised as repeats.
std::string report_finding_text(const bj::object& finding) {
  std::string out = "{\"title\":";
  append_member_json(out, finding, "title");
  out += ",\"category\":";
  append_member_json(out, finding, "category");
  out += ",\"severity\":";
  append_member_json(out, finding, "severity");
  out += ",\"details\":";
  append_member_json(out, finding, "details");
  out += ",\"evidence\":";
  // Missing evidence is written as an empty list.
  const bj::value* evidence = finding.if_contains("evidence");
  auto evidence_text = evidence ? evidence_canonical_text(*evidence) : WorkResult<std::string>("[]");
  out += evidence_text ? *evidence_text : std::string("[]");
  out += ",\"suggestedFix\":";
  append_member_json(out, finding, "suggestedFix");
  out += ",\"acceptance\":";
  append_member_json(out, finding, "acceptance");
  const std::string_view kind = common::json::text_member(finding, "kind");
  // The kind is written only when it differs from the default of the category, so spelling out the
  // default gives the same text as a finding without this member.
  if (kind != default_item_kind(finding.if_contains("category"))) {
    out += ",\"kind\":";
    append_member_json(out, finding, "kind");
  }
  out += '}';
  return out;
}

struct Repeat {
  std::string id;
  std::string fingerprint;
};

// An empty optional means that no report carries this request id; an error means that the lookup
// itself failed.
WorkResult<std::optional<Repeat>> report_by_request_id(Connection& connection, std::string_view project_id,
                                                       std::string_view request_id) {
  auto statement = work_sql::bound(connection, kReportByRequestIdSql, project_id, request_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = work_sql::next_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Repeat>();
  auto id = work_sql::text_column(*statement, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto fingerprint = work_sql::text_column(*statement, 1);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  return std::optional<Repeat>(Repeat{std::move(*id), std::move(*fingerprint)});
}

WorkResult<std::optional<std::string>> report_by_fingerprint(Connection& connection, std::string_view project_id,
                                                             std::string_view fingerprint) {
  auto statement = work_sql::bound(connection, kReportByFingerprintSql, project_id, fingerprint);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = work_sql::next_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = work_sql::text_column(*statement, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// A missing row is an error here, not a start value, so ensure_sequence_row has to run first.
WorkResult<std::pair<std::int64_t, std::int64_t>> read_sequence_numbers(Connection& connection,
                                                                        std::string_view project_id) {
  auto statement = work_sql::bound(connection, kSequenceNumbersSql, project_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = work_sql::next_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(common::CoreError::storage(std::string("Query returned no rows")));
  auto item = work_sql::integer_column(*statement, 0);
  if (!item) return std::unexpected(std::move(item.error()));
  auto report = work_sql::integer_column(*statement, 1);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::pair{*item, *report};
}

// Reads the report back on the same connection, so rows just written in the open transaction are
// included. The four extra members describe this request and are not stored: a repeat gets the
// same report with other counts.
WorkResult<bj::object> answer(Connection& connection, std::string_view project_id, std::string_view report_id,
                              bool created, bool deduplicated, std::int64_t created_items, std::int64_t linked) {
  auto report = read_work_report_with_items(connection, project_id, report_id);
  if (!report) return std::unexpected(std::move(report.error()));
  (*report)["created"] = created;
  (*report)["deduplicated"] = deduplicated;
  (*report)["createdItems"] = created_items;
  (*report)["linkedExistingItems"] = linked;
  return std::move(*report);
}

}  // namespace work_reports_detail

std::string report_canonical_text(const ReviewReportInput& input, const std::string* previous_report_id,
                                  const std::vector<std::string>& linked_item_ids) {
  using namespace work_reports_detail;
  std::string out = "{\"title\":";
  common::json::write_string(out, input.title);
  out += ",\"summary\":";
  common::json::write_string(out, input.summary);
  out += ",\"findings\":[";
  for (std::size_t i = 0; i < input.findings.size(); ++i) {
    if (i != 0) out += ',';
    out += report_finding_text(input.findings[i]);
  }
  out += ']';
  // The optional members are left out entirely when absent, so a report without them has a text
  // that ends after its findings.
  if (previous_report_id) {
    out += ",\"previousReportId\":";
    common::json::write_string(out, *previous_report_id);
  }
  // Writes the resolved ids, not the references as given, so naming an item by id or by ref gives
  // the same fingerprint.
  if (!input.item_refs.empty()) {
    bj::array ids;
    for (const std::string& id : linked_item_ids) ids.emplace_back(id);
    out += ",\"itemIds\":";
    common::json::write(out, ids);
  }
  if (input.reviewer) {
    out += ",\"reviewer\":{\"provider\":";
    append_member_json(out, *input.reviewer, "provider");
    out += ",\"model\":";
    append_member_json(out, *input.reviewer, "model");
    out += ",\"mode\":";
    append_member_json(out, *input.reviewer, "mode");
    out += '}';
  }
  out += '}';
  return out;
}

// Must run inside a transaction that the caller rolls back on error: the early returns undo
// nothing themselves, and a failure halfway leaves the rows inserted so far.
WorkResult<bj::object> insert_work_report(Connection& connection, const ReviewReportInput& input) {
  using namespace work_reports_detail;
  const std::string& project = input.project_id;
  std::optional<std::string> previous_id;
  if (input.previous_report_ref) {
    // Reads the whole report just to turn an id or ref into the id; an unknown reference ends the
    // request here, before anything is written.
    auto previous = read_work_report_with_items(connection, project, *input.previous_report_ref);
    if (!previous) return std::unexpected(std::move(previous.error()));
    previous_id = std::string(common::json::text_member((*previous)["report"], "id"));
  }
  std::vector<std::string> linked;
  for (const std::string& ref : input.item_refs) {
    auto identity = resolve_work_item_ref(connection, project, ref);
    if (!identity) return std::unexpected(std::move(identity.error()));
    linked.push_back(std::move(identity->id));
  }
  // std::unique drops only neighbouring equals, hence the sort. References that resolve to B, A
  // and A become A, B with a count of 2. The plain insert of the links below relies on each id
  // occurring once.
  std::sort(linked.begin(), linked.end());
  linked.erase(std::unique(linked.begin(), linked.end()), linked.end());
  const auto linked_count = static_cast<std::int64_t>(linked.size());
  const std::string fingerprint =
      common::crypto::sha256_hex(report_canonical_text(input, previous_id ? &*previous_id : nullptr, linked));

  // The request id is checked before the contents: a known id with another fingerprint is refused,
  // even if a different report has exactly these contents.
  if (input.request_id) {
    auto earlier = report_by_request_id(connection, project, *input.request_id);
    if (!earlier) return std::unexpected(std::move(earlier.error()));
    if (*earlier) {
      if ((*earlier)->fingerprint != fingerprint)
        return std::unexpected(common::CoreError::storage(std::string(kReportRequestReusedText)));
      return answer(connection, project, (*earlier)->id, false, true, 0, linked_count);
    }
  }
  // Equal contents under a new request id, or under none, also return the existing report. The new
  // request id is not recorded in that case.
  auto same = report_by_fingerprint(connection, project, fingerprint);
  if (!same) return std::unexpected(std::move(same.error()));
  if (*same) return answer(connection, project, **same, false, true, 0, linked_count);

  if (auto ensured = ensure_sequence_row(connection, project); !ensured) {
    return std::unexpected(std::move(ensured.error()));
  }
  auto numbers = read_sequence_numbers(connection, project);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  auto [next_item, next_report] = *numbers;

  const std::string report_id = common::text::new_uuid_v4();
  const std::string report_ref = review_report_ref(next_report);
  // One timestamp serves the report, its new items and their history rows.
  const std::string now = now_timestamp_text();
  const std::optional<std::string> reviewer_text =
      input.reviewer ? std::optional<std::string>(json_text(*input.reviewer)) : std::nullopt;
  // Goes in first because the reviewer, predecessor and item rows below all carry this report's
  // id.
  if (auto ran = work_sql::execute(connection, kInsertReportSql, report_id, project, report_ref, input.chat_id,
                                   input.title, input.summary, now, fingerprint, input.request_id);
      !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  if (reviewer_text) {
    if (auto ran = work_sql::execute(connection, kInsertReportReviewerSql, report_id, *reviewer_text); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  if (previous_id) {
    if (auto ran = work_sql::execute(connection, kInsertPredecessorSql, report_id, *previous_id); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  for (const std::string& item_id : linked) {
    if (auto ran = work_sql::execute(connection, kInsertReportItemSql, report_id, item_id); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }

  std::int64_t created = 0;
  const std::string note = "Created in " + report_ref;
  // Each finding is linked to an existing item or makes one. With next_item at 7 and three
  // findings, the first two sharing a fingerprint no item has yet, the first becomes item 7, the
  // second links to it and the third becomes item 8; created ends at 2 and next_item at 9.
  for (const bj::object& finding : input.findings) {
    auto item_fp = item_fingerprint(finding);
    if (!item_fp) return std::unexpected(std::move(item_fp.error()));
    auto existing = find_work_item_by_fingerprint(connection, project, *item_fp);
    if (!existing) return std::unexpected(std::move(existing.error()));
    std::string item_id;
    if (*existing) {
      // An existing item is only linked: its fields and status stay as they are, and it gets no
      // history row.
      item_id = std::move((*existing)->id);
    } else {
      item_id = common::text::new_uuid_v4();
      const std::string item_ref = action_item_ref(next_item);
      ++next_item;
      auto text = [&](std::string_view key) { return std::string(common::json::text_member(finding, key)); };
      const std::string evidence = json_text(finding.contains("evidence") ? finding.at("evidence") : bj::array());
      if (auto ran = work_sql::execute(connection, kInsertItemSql, item_id, project, item_ref, text("title"),
                                       text("category"), text("severity"), text("details"), evidence,
                                       text("suggestedFix"), text("acceptance"), kFreshVerification, now, *item_fp);
          !ran) {
        return std::unexpected(std::move(ran.error()));
      }
      // Has to precede the read below, whose query falls back to a kind derived from the category
      // when this row is missing; the history would then record that one.
      if (auto ran = work_sql::execute(connection, kInsertItemKindSql, item_id, text("kind")); !ran) {
        return std::unexpected(std::move(ran.error()));
      }
      auto after = read_work_item(connection, project, item_id, false);
      if (!after) return std::unexpected(std::move(after.error()));
      if (auto ran = work_sql::execute(connection, kInsertCreatedHistorySql, item_id, now, input.actor,
                                       input.chat_id, note, json_text(*after));
          !ran) {
        return std::unexpected(std::move(ran.error()));
      }
      if (reviewer_text) {
        // Taken before the next insert, which may change the connection's last row id.
        const std::int64_t history_id = work_sql::last_inserted_row(connection);
        if (auto ran = work_sql::execute(connection, kInsertHistoryReviewerSql, history_id, *reviewer_text); !ran) {
          return std::unexpected(std::move(ran.error()));
        }
      }
      ++created;
    }
    if (auto ran = work_sql::execute(connection, kLinkReportItemSql, report_id, item_id); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
  }
  // Written once for all items, and also when no item was created, since the report has used a
  // number of its own.
  if (auto ran = work_sql::execute(connection, kAdvanceSequencesSql, next_item, next_report + 1, project); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // Here deduplicated means that at least one finding was linked instead of created: 2 created
  // from 3 findings gives true, while a report without findings gives false.
  return answer(connection, project, report_id, true, created < static_cast<std::int64_t>(input.findings.size()),
                created, linked_count);
}

WorkResult<bj::object> store_work_report(ProjectWorkStore& store, const ReviewReportInput& input) {
  return store.write([&](Connection& connection) { return insert_work_report(connection, input); });
}

// The check needs no connection, so a malformed request is turned away without entering the write
// frame.
WorkResult<bj::object> create_work_report(ProjectWorkStore& store, const bj::value& request) {
  auto input = check_report_request(request);
  if (!input) return std::unexpected(std::move(input.error()));
  return store_work_report(store, *input);
}

}  // namespace brackmoor::records
