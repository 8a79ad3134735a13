/*
 * Adds single items by hand, edits and deletes items, and deletes, opens or closes reports. The
 * database changes of an operation sit in one callback to store.write, and a failed step returns
 * its error from there at once. An item update reads the item, lets plan_change merge the patch
 * and apply the status rules, writes the row, reads it back and stores both states in history. The
 * revision ties calls together: it rises with each update, and a caller can pass the one it saw.
 * The model's route to "fixed" checks evidence before the write and relies on that revision
 * afterwards.
 */
#include "records/project_work/work_changes.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "records/project_work/project_work_store.h"
#include "records/project_work/references.h"
#include "records/project_work/work_readers.h"
#include "records/project_work/work_sql.h"
#include "records/storage/timestamp.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>

namespace brackmoor::records {

namespace bj = boost::json;
using common::sqlite::Connection;

namespace work_changes_detail {

constexpr std::string_view kNextItemSql = "SELECT next_item FROM sequences WHERE project_id=?1";
// No column list is given, so the values must match the number and order of the table's columns,
// and a new column in items means a change here. A new item starts as 'open' with an empty
// resolution and revision 1. ?12 is used twice, so two neighbouring columns start with the same
// timestamp.
constexpr std::string_view kInsertItemSql =
    "INSERT INTO items VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'open','',?11,?12,?12,1,?13)";
constexpr std::string_view kInsertItemKindSql = "INSERT INTO item_kinds(item_id,kind) VALUES (?1,?2)";
constexpr std::string_view kAdvanceNextItemSql = "UPDATE sequences SET next_item=?1 WHERE project_id=?2";
constexpr std::string_view kInsertManualHistorySql =
    "INSERT INTO history(item_id,at,actor,chat_id,kind,note,before_state,after_state) VALUES "
    "(?1,?2,?3,?4,'created','Added manually',NULL,?5)";
constexpr std::string_view kUpsertItemKindSql =
    "INSERT INTO item_kinds(item_id,kind) VALUES (?1,?2) ON CONFLICT(item_id) DO UPDATE SET kind=excluded.kind";
// The revision is raised in SQL rather than from a value read earlier. It rises by one even when
// the patch changes nothing, and update_work_item adds one history row per call, so the revision
// stays equal to the number of history rows. The fingerprint is not among the columns set, so an
// edited item keeps the one it was inserted with.
constexpr std::string_view kUpdateItemSql =
    "UPDATE items SET title=?1,category=?2,severity=?3,details=?4,evidence=?5,suggested_fix=?6,acceptance=?7,"
    "status=?8,resolution=?9,verification=?10,updated_at=?11,revision=revision+1 WHERE id=?12 AND project_id=?13";
constexpr std::string_view kInsertHistorySql =
    "INSERT INTO history(item_id,at,actor,chat_id,kind,note,before_state,after_state) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr std::string_view kInsertHistoryReviewerSql = "INSERT INTO history_reviewers VALUES (?1,?2)";
constexpr std::string_view kDeleteItemLinksSql = "DELETE FROM report_items WHERE item_id=?1";
// Finds its rows through history, so it has to run before kDeleteItemHistorySql. Once the history
// rows are gone the subquery is empty and the reviewer rows would stay behind.
constexpr std::string_view kDeleteItemHistoryReviewersSql =
    "DELETE FROM history_reviewers WHERE history_id IN (SELECT id FROM history WHERE item_id=?1)";
constexpr std::string_view kDeleteItemHistorySql = "DELETE FROM history WHERE item_id=?1";
constexpr std::string_view kDeleteItemSql = "DELETE FROM items WHERE id=?1 AND project_id=?2";
constexpr std::string_view kDeleteReportLinksSql = "DELETE FROM report_items WHERE report_id=?1";
// A report can stand on either side of this link, so both columns are matched. Deleting a report
// therefore also removes the link held by a later report that names it as its predecessor.
constexpr std::string_view kDeleteReportPredecessorsSql =
    "DELETE FROM report_predecessors WHERE report_id=?1 OR previous_id=?1";
constexpr std::string_view kDeleteReportReviewerSql = "DELETE FROM report_reviewers WHERE report_id=?1";
constexpr std::string_view kDeleteReportLifecycleSql = "DELETE FROM report_lifecycle WHERE report_id=?1";
constexpr std::string_view kDeleteReportSql = "DELETE FROM reports WHERE id=?1 AND project_id=?2";
// Works whether or not the report has a lifecycle row yet: the first change of status inserts one
// and later changes overwrite it.
constexpr std::string_view kUpsertLifecycleSql =
    "INSERT INTO report_lifecycle VALUES (?1,?2,?3) ON CONFLICT(report_id) DO UPDATE SET "
    "status=excluded.status,updated_at=excluded.updated_at";
constexpr std::string_view kFreshVerification = R"({"summary":"","evidenceRefs":[]})";

// The members a patch may carry; update_work_item refuses the whole patch if it holds another one.
// A new editable field must be listed here and also be handled in plan_change, or it would be
// accepted without effect.
constexpr std::array<std::string_view, 12> kPatchKeys = {"title",  "category",   "severity", "details",
                                                         "evidence", "suggestedFix", "acceptance", "kind",
                                                         "status", "resolution", "note",     "verification"};
// The part of kPatchKeys that is copied over the stored item and checked by normalize_finding. The
// other five, kind, status, resolution, note and verification, have their own rules in
// plan_change.
constexpr std::array<std::string_view, 7> kMergedKeys = {"title",        "category",  "severity", "details",
                                                         "evidence",     "suggestedFix", "acceptance"};

// The match is exact, so "Bug" fails, and so does a value that is not a string.
bool is_kind(const bj::value& value) {
  const bj::string* text = value.if_string();
  return text && (*text == "task" || *text == "bug" || *text == "feature");
}

// The statuses of unfinished work. Moving to one of them from "fixed" or "dismissed" counts as
// reopening in plan_change.
bool is_active(std::string_view status) { return status == "open" || status == "in_progress" || status == "blocked"; }

std::string text_of(const bj::object& object, std::string_view key) {
  return std::string(common::json::text_member(object, key));
}

std::string json_text(const bj::value& value) { return common::json::to_string(value); }

/// The change worked out before it is written.
struct ItemChange {
  bj::object finding;
  std::string status;
  std::string resolution;
  bj::object verification;
  // Goes into the history row, not into the item. It can also stand in for an empty resolution
  // when an item is fixed or dismissed.
  std::string note;
};

/// Merges the patch into the item as read and applies the status rules.
WorkResult<ItemChange> plan_change(const bj::object& before, const bj::object& patch, std::string_view actor,
                                   bool evidence_checked, std::optional<std::string>& new_kind) {
  // Starts from a copy of the whole item, so normalize_finding checks the stored fields together
  // with the patched ones. A member that is present replaces the stored value even when it is
  // null: a null severity therefore resets the item to the default P2 instead of leaving it alone.
  bj::object merged = before;
  for (std::string_view key : kMergedKeys) {
    if (const bj::value* given = patch.if_contains(key)) merged[key] = *given;
  }
  auto finding = normalize_finding(merged);
  if (!finding) return std::unexpected(std::move(finding.error()));
  ItemChange change;
  change.finding = std::move(*finding);
  const std::string stored_status = text_of(before, "status");
  const bj::value* status = patch.if_contains("status");
  // A status that is not a string is passed over and the stored one stays, unlike a bad kind,
  // which update_work_item has already refused.
  change.status = status && status->is_string() ? std::string(status->get_string()) : stored_status;
  if (!is_item_status(change.status))
    return std::unexpected(common::CoreError::storage(std::string(kInvalidStatusText)));
  const bj::value* kind = patch.if_contains("kind");
  const bj::value stored_kind(text_of(before, "kind"));
  if (!is_kind(kind && kind->is_string() ? *kind : stored_kind))
    return std::unexpected(common::CoreError::storage(std::string(kInvalidKindText)));
  // Stays empty when the patch names no kind, which tells update_work_item to leave item_kinds
  // untouched. The stored kind was still checked above.
  if (kind && kind->is_string()) new_kind = std::string(kind->get_string());
  const bj::value* resolution = patch.if_contains("resolution");
  // The view of the stored resolution points into a temporary string from text_of. That string
  // lives until the end of this full expression, so it covers the call, but the view must not be
  // moved into a variable of its own beforehand.
  auto checked_resolution =
      validate_text_value(resolution && resolution->is_string() ? std::string_view(resolution->get_string())
                                                                : std::string_view(text_of(before, "resolution")),
                          "Resolution", 4000, false);
  if (!checked_resolution) return std::unexpected(std::move(checked_resolution.error()));
  change.resolution = std::move(*checked_resolution);
  auto note = read_text_field(patch, "note", "note", 4000, false);
  if (!note) return std::unexpected(std::move(note.error()));
  change.note = std::move(*note);
  const bj::value* verification = patch.if_contains("verification");
  const bj::value stored_verification =
      before.contains("verification") ? before.at("verification") : bj::value(bj::object());
  // A given verification replaces the stored record as a whole and is not merged with it:
  // {"evidenceRefs":["a"]} leaves the summary empty even if one was stored.
  auto parsed = parse_verification_record(verification ? *verification : stored_verification);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  change.verification = std::move(*parsed);

  const std::string& s1 = change.status;
  // True for an edit that leaves the fix itself alone, such as {"title":"x"} on a fixed item,
  // which then needs no new evidence. It tests for the presence of the three members, so sending
  // the same resolution again brings the rules for a fix back into force.
  const bool refix = stored_status == "fixed" && !patch.contains("status") && !patch.contains("verification") &&
                     !patch.contains("resolution");
  if (s1 == "fixed" && !refix) {
    // The resolution may come from the patch or from the stored item. If both leave it empty, the
    // note is taken instead: a user who sends status "fixed" with the note "done" gets the
    // resolution "done".
    if (change.resolution.empty()) {
      if (change.note.empty()) return std::unexpected(common::CoreError::storage(std::string(kFixNeedsResolutionText)));
      change.resolution = change.note;
    }
    // A user needs no evidence. The model needs a summary, at least one reference and the flag
    // that update_work_item_as_model sets once its evidence check has passed; lacking one of the
    // three, the change is refused.
    if (actor == "model") {
      const bool has_summary = !common::json::text_member(change.verification, "summary").empty();
      const bj::value* refs = change.verification.if_contains("evidenceRefs");
      const bool has_refs = refs && refs->is_array() && !refs->get_array().empty();
      if (!has_summary || !has_refs || !evidence_checked) {
        return std::unexpected(common::CoreError::storage(std::string(kModelFixNeedsEvidenceText)));
      }
    }
  }
  // Reopening needs a note and wipes the resolution and verification, including values sent in the
  // same patch, because this runs after both were read. Going from "fixed" to "dismissed" or back
  // does not pass through here.
  if ((stored_status == "fixed" || stored_status == "dismissed") && is_active(s1)) {
    if (change.note.empty()) return std::unexpected(common::CoreError::storage(std::string(kReopenNeedsNoteText)));
    change.resolution.clear();
    change.verification = bj::object{{"summary", ""}, {"evidenceRefs", bj::array()}};
  }
  // Applies on the step into "dismissed", not to later edits of a dismissed item. A fixed item
  // that has a resolution can be dismissed without a note, as the stored text serves as the
  // reason.
  if (s1 == "dismissed" && stored_status != "dismissed" && change.resolution.empty()) {
    if (change.note.empty()) return std::unexpected(common::CoreError::storage(std::string(kDismissNeedsReasonText)));
    change.resolution = change.note;
  }
  return change;
}

}  // namespace work_changes_detail

WorkResult<bj::object> add_manual_work_item(ProjectWorkStore& store, std::string_view project_id,
                                            const bj::value& finding, std::string_view actor,
                                            std::string_view chat_id) {
  using namespace work_changes_detail;
  // The checks that need no database come first, so bad input is refused before a write begins.
  if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
  if (actor != "user") return std::unexpected(common::CoreError::storage(std::string(kManualItemActorText)));
  auto normal = normalize_finding(finding);
  if (!normal) return std::unexpected(std::move(normal.error()));
  auto fingerprint = item_fingerprint(*normal);
  if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
  auto chat = validate_text_value(chat_id, "Chat ID", 200, false);
  if (!chat) return std::unexpected(std::move(chat.error()));

  return store.write([&](Connection& connection) -> WorkResult<bj::object> {
    auto existing = find_work_item_by_fingerprint(connection, project_id, *fingerprint);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A finding whose fingerprint is already in the project yields the existing item. Nothing is
    // inserted, no number is used up and the item's revision and history stay as they were.
    if (*existing) {
      auto item = read_work_item(connection, project_id, (*existing)->id, true);
      if (!item) return std::unexpected(std::move(item.error()));
      (*item)["created"] = false;
      (*item)["deduplicated"] = true;
      return std::move(*item);
    }
    // Has to come before the number is read: without a row for the project, the query below would
    // end in the "no rows" error.
    if (auto ensured = ensure_sequence_row(connection, project_id); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
    auto next = work_sql::bound(connection, kNextItemSql, project_id);
    if (!next) return std::unexpected(std::move(next.error()));
    auto row = work_sql::next_row(*next);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(common::CoreError::storage(std::string("Query returned no rows")));
    auto number = work_sql::integer_column(*next, 0);
    if (!number) return std::unexpected(std::move(number.error()));
    // Ends the SELECT once its number has been copied. It would otherwise stay active on the
    // sequences row while that row is updated further down.
    next->reset();
    const std::string id = common::text::new_uuid_v4();
    // One timestamp serves both the item and its history row, so the two agree exactly.
    const std::string now = now_timestamp_text();
    const bj::object& f = *normal;
    if (auto ran = work_sql::execute(connection, kInsertItemSql, id, project_id, action_item_ref(*number),
                                     text_of(f, "title"), text_of(f, "category"), text_of(f, "severity"),
                                     text_of(f, "details"), json_text(f.at("evidence")), text_of(f, "suggestedFix"),
                                     text_of(f, "acceptance"), kFreshVerification, now, *fingerprint);
        !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    if (auto ran = work_sql::execute(connection, kInsertItemKindSql, id, text_of(f, "kind")); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    // Moves the counter past the number just used: an item numbered 7 leaves next_item at 8. It
    // belongs in the same write as the insert, or the next item could be given the same reference.
    if (auto ran = work_sql::execute(connection, kAdvanceNextItemSql, *number + 1, project_id); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    // Read after the kind is stored, so that the snapshot kept in history includes it. A created
    // item has no earlier state, hence the NULL in the statement. This one row matches the
    // starting revision of 1.
    auto after = read_work_item(connection, project_id, id, false);
    if (!after) return std::unexpected(std::move(after.error()));
    if (auto ran = work_sql::execute(connection, kInsertManualHistorySql, id, now, actor, *chat, json_text(*after));
        !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    auto item = read_work_item(connection, project_id, id, true);
    if (!item) return std::unexpected(std::move(item.error()));
    (*item)["created"] = true;
    (*item)["deduplicated"] = false;
    return std::move(*item);
  });
}

// The common path for user and model. The evidence_checked flag is taken at the caller's word and
// matters when the actor is "model". A null reviewer is allowed, and without an expected revision
// the change applies to whatever state the item is in.
WorkResult<bj::object> update_work_item(ProjectWorkStore& store, std::string_view project_id,
                                        std::string_view reference, const bj::value* patch_value,
                                        std::string_view actor, std::string_view chat_id,
                                        std::optional<std::int64_t> expected_revision, const bj::value* reviewer,
                                        bool evidence_checked) {
  using namespace work_changes_detail;
  if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
  if (!patch_value || !patch_value->is_object())
    return std::unexpected(common::CoreError::storage(std::string(kSupplyUpdateText)));
  const bj::object& patch = patch_value->get_object();
  if (actor != "user" && actor != "model")
    return std::unexpected(common::CoreError::storage(std::string(kInvalidUpdateActorText)));
  auto chat = validate_text_value(chat_id, "Chat ID", 200, false);
  if (!chat) return std::unexpected(std::move(chat.error()));
  auto reviewer_record = parse_reviewer_metadata(reviewer);
  if (!reviewer_record) return std::unexpected(std::move(reviewer_record.error()));
  if (const bj::value* kind = patch.if_contains("kind"); kind && !is_kind(*kind)) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidKindText)));
  }
  // An unknown member refuses the whole patch, so a misspelt field is reported instead of being
  // dropped silently. An empty object passes and is recorded as an update.
  for (const bj::key_value_pair& member : patch) {
    if (std::find(kPatchKeys.begin(), kPatchKeys.end(), std::string_view(member.key())) == kPatchKeys.end()) {
      return std::unexpected(common::CoreError::storage(std::string(kFieldNotEditableText)));
    }
  }

  return store.write([&](Connection& connection) -> WorkResult<bj::object> {
    auto identity = resolve_work_item_ref(connection, project_id, reference);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto before = read_work_item(connection, project_id, identity->id, false);
    if (!before) return std::unexpected(std::move(before.error()));
    const bj::value* stored_revision = before->if_contains("revision");
    // Guards against overwriting a change the caller has not seen: with 3 expected and 4 stored,
    // the update is refused. The comparison uses the item read in this same write.
    if (expected_revision &&
        (!stored_revision || !stored_revision->is_int64() || stored_revision->get_int64() != *expected_revision)) {
      return std::unexpected(common::CoreError::storage(std::string(kItemChangedText)));
    }
    std::optional<std::string> new_kind;
    auto change = plan_change(*before, patch, actor, evidence_checked, new_kind);
    if (!change) return std::unexpected(std::move(change.error()));
    // Must come before the item is read back below, or the after state in history would show the
    // old kind.
    if (new_kind) {
      if (auto ran = work_sql::execute(connection, kUpsertItemKindSql, identity->id, *new_kind); !ran) {
        return std::unexpected(std::move(ran.error()));
      }
    }
    const std::string now = now_timestamp_text();
    const bj::object& f = change->finding;
    if (auto ran = work_sql::execute(connection, kUpdateItemSql, text_of(f, "title"), text_of(f, "category"),
                                     text_of(f, "severity"), text_of(f, "details"), json_text(f.at("evidence")),
                                     text_of(f, "suggestedFix"), text_of(f, "acceptance"), change->status,
                                     change->resolution, json_text(change->verification), now, identity->id,
                                     project_id);
        !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    auto after = read_work_item(connection, project_id, identity->id, false);
    if (!after) return std::unexpected(std::move(after.error()));
    // Compares the resulting status with the stored one, so a patch that repeats the current
    // status is recorded as "updated".
    const std::string_view kind = change->status != text_of(*before, "status") ? "status_changed" : "updated";
    if (auto ran = work_sql::execute(connection, kInsertHistorySql, identity->id, now, actor, *chat, kind,
                                     change->note, json_text(*before), json_text(*after));
        !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    if (*reviewer_record) {
      // The row id is that of the history row inserted just above. Another insert placed between
      // the two would attach the reviewer to the wrong row.
      if (auto ran = work_sql::execute(connection, kInsertHistoryReviewerSql, work_sql::last_inserted_row(connection),
                                       json_text(**reviewer_record));
          !ran) {
        return std::unexpected(std::move(ran.error()));
      }
    }
    return read_work_item(connection, project_id, identity->id, true);
  });
}

WorkResult<bj::object> update_work_item_as_user(ProjectWorkStore& store, std::string_view project_id,
                                                std::string_view reference, const bj::value* patch,
                                                std::string_view chat_id,
                                                std::optional<std::int64_t> expected_revision,
                                                const bj::value* reviewer) {
  // Passing false does not hinder a user's fix, because plan_change looks at the flag for the
  // actor "model" alone.
  return update_work_item(store, project_id, reference, patch, "user", chat_id, expected_revision, reviewer, false);
}

WorkResult<bj::object> update_work_item_as_model(ProjectWorkStore& store, std::string_view project_id,
                                                 std::string_view reference, const bj::value* patch,
                                                 std::string_view chat_id,
                                                 std::optional<std::int64_t> expected_revision,
                                                 const bj::value* reviewer, const FixEvidenceCheck& check_evidence) {
  std::vector<std::string> references;
  // A null patch or one that is no object leaves this null and falls through to update_work_item,
  // which refuses it with its own text.
  const bj::object* fields = patch ? patch->if_object() : nullptr;
  if (fields) {
    if (const bj::value* verification = fields->if_contains("verification"); verification &&
                                                                              verification->is_object()) {
      if (const bj::value* refs = verification->get_object().if_contains("evidenceRefs"); refs && refs->is_array()) {
        for (const bj::value& ref : refs->get_array()) {
          // Other values are passed over here because parse_verification_record refuses them when
          // the update runs.
          if (ref.is_string()) references.emplace_back(ref.get_string());
        }
      }
    }
  }
  const bj::value* status = fields ? fields->if_contains("status") : nullptr;
  // Without an explicit "fixed" no evidence is looked up and the flag stays false. A patch that
  // changes the resolution or verification of a fixed item is then refused by plan_change, so the
  // model has to send the status again with it.
  if (!status || !status->is_string() || status->get_string() != "fixed") {
    return update_work_item(store, project_id, reference, patch, "model", chat_id, expected_revision, reviewer, false);
  }
  auto item = get_work_item(store, project_id, reference);
  if (!item) return std::unexpected(std::move(item.error()));
  const bj::value* revision = item->if_contains("revision");
  if (!revision || !revision->is_int64())
    return std::unexpected(common::CoreError::storage(std::string(kInvalidRevisionText)));
  // Compared before the evidence check, so that check is not run for a caller whose view of the
  // item is already out of date.
  if (expected_revision && *expected_revision != revision->get_int64()) {
    return std::unexpected(common::CoreError::storage(std::string(kItemChangedText)));
  }
  if (!check_evidence) return std::unexpected(common::CoreError::storage(std::string(kModelFixNeedsEvidenceText)));
  if (auto checked = check_evidence(references, *item); !checked) return std::unexpected(std::move(checked.error()));
  // The revision read before the check: an item changed since is refused
  // instead of being fixed on stale evidence.
  return update_work_item(store, project_id, reference, patch, "model", chat_id, revision->get_int64(), reviewer,
                          true);
}

WorkResult<bj::object> delete_work_item(ProjectWorkStore& store, std::string_view project_id,
                                        std::string_view reference, std::optional<std::int64_t> expected_revision) {
  using namespace work_changes_detail;
  return store.write([&](Connection& connection) -> WorkResult<bj::object> {
    if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
    auto identity = resolve_work_item_ref(connection, project_id, reference);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto item = read_work_item(connection, project_id, identity->id, false);
    if (!item) return std::unexpected(std::move(item.error()));
    const bj::value* revision = item->if_contains("revision");
    if (expected_revision && (!revision || !revision->is_int64() || revision->get_int64() != *expected_revision)) {
      return std::unexpected(common::CoreError::storage(std::string(kItemChangedBeforeDeleteText)));
    }
    // The order matters: the reviewer rows are found through history and go before it, and the
    // item row goes last, after the rows that refer to it.
    for (std::string_view sql : {kDeleteItemLinksSql, kDeleteItemHistoryReviewersSql, kDeleteItemHistorySql}) {
      if (auto ran = work_sql::execute(connection, sql, identity->id); !ran) {
        return std::unexpected(std::move(ran.error()));
      }
    }
    if (auto ran = work_sql::execute(connection, kDeleteItemSql, identity->id, project_id); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    return bj::object{{"deleted", true}, {"ref", text_of(*item, "ref")}};
  });
}

WorkResult<bj::object> delete_work_report(ProjectWorkStore& store, std::string_view project_id,
                                          std::string_view reference) {
  using namespace work_changes_detail;
  return store.write([&](Connection& connection) -> WorkResult<bj::object> {
    // Resolves the reference and supplies both the id used by the deletes and the ref returned at
    // the end, when the row itself is gone. The items of the report are kept; the statements below
    // remove links to them, not the items.
    auto report = read_work_report_with_items(connection, project_id, reference);
    if (!report) return std::unexpected(std::move(report.error()));
    const bj::object& fields = report->at("report").get_object();
    const std::string id = text_of(fields, "id");
    for (std::string_view sql : {kDeleteReportLinksSql, kDeleteReportPredecessorsSql, kDeleteReportReviewerSql,
                                 kDeleteReportLifecycleSql}) {
      if (auto ran = work_sql::execute(connection, sql, id); !ran) return std::unexpected(std::move(ran.error()));
    }
    if (auto ran = work_sql::execute(connection, kDeleteReportSql, id, project_id); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    return bj::object{{"deleted", true}, {"ref", text_of(fields, "ref")}};
  });
}

WorkResult<bj::object> set_work_report_status(ProjectWorkStore& store, std::string_view project_id,
                                              std::string_view reference, std::string_view status) {
  using namespace work_changes_detail;
  if (status != "open" && status != "closed")
    return std::unexpected(common::CoreError::storage(std::string(kInvalidReportStatusText)));
  return store.write([&](Connection& connection) -> WorkResult<bj::object> {
    auto report = read_work_report_with_items(connection, project_id, reference);
    if (!report) return std::unexpected(std::move(report.error()));
    const std::string id = text_of(report->at("report").get_object(), "id");
    // Setting the status the report already has is accepted and still renews updated_at.
    if (auto ran = work_sql::execute(connection, kUpsertLifecycleSql, id, status, now_timestamp_text()); !ran) {
      return std::unexpected(std::move(ran.error()));
    }
    return read_work_report_with_items(connection, project_id, id);
  });
}

}  // namespace brackmoor::records
