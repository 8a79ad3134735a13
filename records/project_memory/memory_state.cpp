/*
 * Keeps the state that sits beside a project's memory texts: it retires a record, reads and writes
 * the learning switch, and counts which records a message used. Retiring and counting each check
 * first and write afterwards inside one write transaction, so a stale revision or an inactive id
 * is refused before a row changes. Values reach the SQL by position, in an order that differs from
 * statement to statement, so renumbering a parameter means changing its call as well.
 */
#include "records/project_memory/memory_state.h"

#include "records/chat_search/memory_text.h"
#include "records/project_memory/memory_save.h"
#include "records/project_memory/memory_sql.h"
#include "records/storage/timestamp.h"

#include <boost/json/object.hpp>

#include <set>

namespace brackmoor::records {
namespace {

using memory_sql::refused;

namespace bj = boost::json;
using common::sqlite::Connection;
using common::sqlite::TransactionMode;

// The revision in the WHERE clause makes this read the staleness check: a record that was changed,
// already disabled or never in this project gives the same result, no row.
constexpr std::string_view kDisableReadSql =
    "SELECT text,source_quote FROM project_memory_records WHERE project_id=?1 AND id=?2 AND tombstone=0 AND "
    "revision=?3";
// Raises the revision too, so a record read at revision 3 is left at 4 and a later call that still
// expects 3 finds nothing. The row itself stays in the table.
constexpr std::string_view kDisableSql =
    "UPDATE project_memory_records SET status='disabled',tombstone=1,updated_at=?1,revision=revision+1 WHERE "
    "project_id=?2 AND id=?3 AND tombstone=0 AND revision=?4";
constexpr std::string_view kReadLearningSql = "SELECT learning FROM project_memory_settings WHERE project_id=?1";
constexpr std::string_view kWriteLearningSql =
    "INSERT INTO project_memory_settings(project_id,learning,updated_at) VALUES (?1,?2,?3) ON CONFLICT(project_id) "
    "DO UPDATE SET learning=excluded.learning,updated_at=excluded.updated_at";
constexpr std::string_view kActiveRecordSql =
    "SELECT EXISTS(SELECT 1 FROM project_memory_records WHERE project_id=?1 AND id=?2 AND tombstone=0 AND "
    "status='active')";
constexpr std::string_view kSnapshotSql =
    "INSERT OR IGNORE INTO project_memory_usage_snapshots(project_id,chat_id,message_id,record_ids_json,created_at) "
    "VALUES (?1,?2,?3,'[]',?4)";
constexpr std::string_view kUsageItemSql =
    "INSERT OR IGNORE INTO project_memory_usage_items(project_id,chat_id,message_id,record_id) VALUES (?1,?2,?3,?4)";
// Leaves `updated_at` and `revision` alone, so being used does not make a revision that a caller
// holds stale.
constexpr std::string_view kCountUseSql =
    "UPDATE project_memory_records SET last_used_at=?1,usage_count=usage_count+1 WHERE project_id=?2 AND id=?3 AND "
    "tombstone=0 AND status='active'";

}  // namespace

common::Result<bj::object> disable_memory_record(Connection& connection, std::string_view project_id,
                                                 std::string_view record_id,
                                                 std::optional<std::int64_t> expected_revision) {
  // Refused before a transaction is opened, since without a revision there is nothing to compare
  // the stored record with.
  if (!expected_revision) return refused(kMemoryRevisionRequiredText);
  return common::sqlite::write_transaction(
      connection, TransactionMode::Deferred, [&](Connection& c) -> common::Result<bj::object> {
        auto stored = memory_sql::bound(c, kDisableReadSql, project_id, record_id, *expected_revision);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto row = memory_sql::first_row(*stored);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return refused(kMemoryDisableMissingText);
        // Text and quote are taken before the reset because SQLite's column data does not outlive
        // it. The reset then ends the read before this transaction starts writing.
        const std::string text = stored->column_text(0);
        const std::optional<std::string> quote = stored->column_optional_text(1);
        stored->reset();
        const std::string now = now_timestamp_text();
        // The tombstone is given a hash of the normalised text, so a later wording that normalises
        // to the same text can be matched against it.
        if (auto done = insert_memory_tombstone(c, project_id, normalized_text_hash(text), now); !done) {
          return std::unexpected(std::move(done.error()));
        }
        // The quote may differ from the text after an edit, so it gets a tombstone of its own. A
        // missing or empty quote gets none.
        if (quote && !quote->empty()) {
          if (auto done = insert_memory_tombstone(c, project_id, normalized_text_hash(*quote), now); !done) {
            return std::unexpected(std::move(done.error()));
          }
        }
        auto disabled = memory_sql::execute(c, kDisableSql, now, project_id, record_id, *expected_revision);
        if (!disabled) return std::unexpected(std::move(disabled.error()));
        bj::object answer;
        answer.emplace("deleted", true);
        answer.emplace("id", record_id);
        return answer;
      });
}

common::Result<bj::object> read_memory_learning(Connection& connection, std::string_view project_id) {
  auto statement = memory_sql::bound(connection, kReadLearningSql, project_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = memory_sql::first_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row means the project has stored no choice, which counts as on; only a stored 0 turns
  // learning off.
  const bool learning = !*row || statement->column_int64(0) != 0;
  statement->reset();
  bj::object answer;
  answer.emplace("learning", learning);
  return answer;
}

common::Result<bj::object> set_memory_learning(Connection& connection, std::string_view project_id, bool learning) {
  const std::string now = now_timestamp_text();
  auto written = memory_sql::execute(connection, kWriteLearningSql, project_id, std::int64_t{learning ? 1 : 0}, now);
  if (!written) return std::unexpected(std::move(written.error()));
  return read_memory_learning(connection, project_id);
}

// Counts a use once per message and record. If a message first names {b, a} and later {a, c}, the
// first call answers [a, b] and the second only [c], and the usage count of `a` has risen by one
// in total.
common::Result<std::vector<std::string>> record_memory_usage(Connection& connection, std::string_view project_id,
                                                             std::string_view chat_id, std::string_view message_id,
                                                             const std::vector<std::string>& ids) {
  const auto scope_fits = [](std::string_view id) { return !id.empty() && id.size() <= kMemoryUsageMaxScopeBytes; };
  if (project_id.empty() || !scope_fits(chat_id) || !scope_fits(message_id)) return refused(kMemoryUsageIdsText);
  if (ids.size() > kMemoryUsageMaxIds) return refused(kMemoryUsageTooManyText);
  // The set exposes duplicates by coming out smaller than the list, and it fixes the ascending
  // order of the answer: {b, a, b} leaves two entries against three and is refused.
  const std::set<std::string> ordered(ids.begin(), ids.end());
  if (ordered.size() < ids.size()) return refused(kMemoryUsageInvalidText);
  for (const auto& id : ordered) {
    if (id.empty() || id.size() > kMemoryUsageMaxIdBytes) return refused(kMemoryUsageInvalidText);
  }
  return common::sqlite::write_transaction(
      connection, TransactionMode::Deferred, [&](Connection& c) -> common::Result<std::vector<std::string>> {
        // Every id is checked before the first write, so one inactive id refuses the whole call
        // and none of the others is counted.
        for (const auto& id : ordered) {
          auto active = memory_sql::exists(c, kActiveRecordSql, project_id, id);
          if (!active) return std::unexpected(std::move(active.error()));
          if (!*active) return refused(kMemoryUsageInactiveText);
        }
        const std::string now = now_timestamp_text();
        // Runs for an empty `ids` as well, so a message that used no memory can still have a
        // snapshot row.
        if (auto snapshot = memory_sql::execute(c, kSnapshotSql, project_id, chat_id, message_id, now); !snapshot) {
          return std::unexpected(std::move(snapshot.error()));
        }
        std::vector<std::string> counted;
        for (const auto& id : ordered) {
          auto added = memory_sql::execute(c, kUsageItemSql, project_id, chat_id, message_id, id);
          if (!added) return std::unexpected(std::move(added.error()));
          // Zero changed rows means this use was already on record, so the count must not rise
          // again.
          if (*added == 0) continue;
          if (auto used = memory_sql::execute(c, kCountUseSql, now, project_id, id); !used) {
            return std::unexpected(std::move(used.error()));
          }
          counted.push_back(id);
        }
        return counted;
      });
}

}  // namespace brackmoor::records
