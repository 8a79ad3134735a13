/*
 * Opens the SQLite store of usage rows, brings its schema up to date and closes it again. Control
 * runs one way: open_usage_ledger checks the folder, opens the file and hands the connection to
 * prepare_usage_ledger, and only a prepared connection is moved into a UsageLedger, whose lock
 * owns it from then on. The schema steps run on every open, so each one has to leave a ledger that
 * is already up to date as it was. The first step that fails ends the open and its error is
 * returned.
 */
#include "records/usage_ledger/usage_ledger.h"

#include "records/storage/storage_checks.h"
#include "records/storage/store_file.h"
#include "records/storage/timestamp.h"

#include <algorithm>
#include <utility>

namespace brackmoor::records {
namespace usage_ledger_detail {

// The settings and schema every open runs, as one batch. The partial flag
// is part of the table for new ledgers; older ones get it by the upgrade.
constexpr std::string_view kLedgerSchemaSql =
    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;\n"
    "          CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "          CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, first_seen TEXT NOT NULL, "
    "last_seen TEXT NOT NULL);\n"
    "          CREATE TABLE IF NOT EXISTS requests (request_id TEXT PRIMARY KEY, at TEXT NOT NULL, project_id TEXT NOT "
    "NULL, chat_id TEXT NOT NULL, provider_id TEXT NOT NULL, provider_name TEXT NOT NULL, model_id TEXT NOT NULL, "
    "protocol TEXT NOT NULL, purpose TEXT NOT NULL, outcome TEXT NOT NULL, estimated INTEGER NOT NULL, scope_key TEXT, "
    "input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, total_tokens INTEGER NOT NULL, cache_read_tokens "
    "INTEGER NOT NULL, cache_write_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL, input_known INTEGER NOT "
    "NULL, output_known INTEGER NOT NULL, cache_read_known INTEGER NOT NULL, cache_write_known INTEGER NOT NULL, "
    "partial INTEGER NOT NULL DEFAULT 0);\n"
    "          CREATE INDEX IF NOT EXISTS requests_project ON requests(project_id, estimated);\n"
    "          CREATE TABLE IF NOT EXISTS scopes (scope_key TEXT PRIMARY KEY, input_tokens INTEGER NOT NULL, "
    "output_tokens INTEGER NOT NULL, total_tokens INTEGER NOT NULL, cache_read_tokens INTEGER NOT NULL, "
    "cache_write_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL);";
constexpr std::string_view kRequestsTable = "requests";
constexpr std::string_view kPartialColumn = "partial";
// SQLite adds a NOT NULL column to a table only with a non-null default; rows already stored then
// read as 0, not partial.
constexpr std::string_view kAddPartialSql = "ALTER TABLE requests ADD COLUMN partial INTEGER NOT NULL DEFAULT 0";
// An older ledger gets this table empty, so requests it already holds have no row here.
constexpr std::string_view kCreateUsageCostsSql =
    "CREATE TABLE IF NOT EXISTS usage_costs(request_id TEXT PRIMARY KEY,monetary_json TEXT,reference_pricing_json "
    "TEXT)";
// OR IGNORE relies on metadata.key being the primary key: a second insert of the same key changes
// nothing and is no error.
constexpr std::string_view kFirstTrackedAtSql = "INSERT OR IGNORE INTO metadata(key,value) VALUES('firstTrackedAt',?1)";

}  // namespace usage_ledger_detail

// No transaction spans these steps. A failure part way leaves the earlier ones done, and the next
// open passes over them and goes on.
common::Status prepare_usage_ledger(common::sqlite::Connection& connection) {
  namespace d = usage_ledger_detail;
  if (auto created = connection.execute(d::kLedgerSchemaSql); !created)
    return common::sqlite::storage_error(created.error());
  // Read after the batch, so the table exists even in a new file. CREATE TABLE IF NOT EXISTS
  // leaves an existing requests table untouched, which is why a missing column has to be looked
  // for here.
  auto columns = common::sqlite::read_table_columns(connection, d::kRequestsTable);
  if (!columns) return common::sqlite::storage_error(columns.error());
  if (!has_partial_column(*columns)) {
    if (auto added = connection.execute(d::kAddPartialSql); !added) return common::sqlite::storage_error(added.error());
  }
  if (auto created = connection.execute(d::kCreateUsageCostsSql); !created)
    return common::sqlite::storage_error(created.error());
  if (auto written = record_first_tracked_at(connection, now_timestamp_text()); !written) {
    return common::sqlite::storage_error(written.error());
  }
  return {};
}

// Runs no SQL: the connection must already have been through prepare_usage_ledger.
UsageLedger::UsageLedger(common::sqlite::Connection connection)
    : lock_(StoreLockTexts{kUsageLedgerPoisonedText, kUsageLedgerClosedText}, std::move(connection)) {}

bool has_partial_column(const std::vector<std::string>& columns) {
  // Exact, case-sensitive match on the column name.
  return std::ranges::find(columns, usage_ledger_detail::kPartialColumn) != columns.end();
}

common::sqlite::SqliteStatus record_first_tracked_at(common::sqlite::Connection& connection,
                                                     std::string_view time_text) {
  auto statement = connection.cached(usage_ledger_detail::kFirstTrackedAtSql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, time_text); !bound) return bound;
  return statement->run();
}

common::Result<std::unique_ptr<UsageLedger>> open_usage_ledger(const std::filesystem::path& data_folder) {
  if (auto checked = ensure_storage_directory(data_folder); !checked) return std::unexpected(checked.error());
  auto connection = open_sqlite_store_file(data_folder / kUsageLedgerFileName);
  if (!connection) return std::unexpected(connection.error());
  if (auto prepared = prepare_usage_ledger(*connection); !prepared) {
    return std::unexpected(prepared.error());
  }
  // The connection is moved, so from here it can be reached only through the ledger's lock.
  return std::make_unique<UsageLedger>(std::move(*connection));
}

common::Status close_usage_ledger(UsageLedger& ledger) { return ledger.lock().close(); }

}  // namespace brackmoor::records
