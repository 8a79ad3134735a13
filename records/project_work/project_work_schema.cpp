#include "records/project_work/project_work_schema.h"

#include <string_view>

namespace brackmoor::records {

namespace project_work_schema_detail {

// The order counts: tables come before the index and the backfill that read them. WAL mode stays
// with the file, but foreign_keys and busy_timeout belong to the connection, so each new one needs
// the batch. IF NOT EXISTS leaves an existing table as it is, so a column added here does not
// reach older files. UNIQUE allows many reports with a NULL request_id. OR IGNORE keeps a kind
// already set; otherwise the category decides: 'bug' gives 'bug', while 'Bug' gives 'task', as the
// comparison is case-sensitive.
constexpr std::string_view kProjectWorkBatchSql =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS sequences("
    "project_id TEXT PRIMARY KEY,"
    "next_item INTEGER NOT NULL,"
    "next_report INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS reports("
    "id TEXT PRIMARY KEY,"
    "project_id TEXT NOT NULL,"
    "ref TEXT NOT NULL,"
    "chat_id TEXT NOT NULL,"
    "title TEXT NOT NULL,"
    "summary TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "fingerprint TEXT NOT NULL,"
    "request_id TEXT,"
    "UNIQUE(project_id,ref),"
    "UNIQUE(project_id,fingerprint),"
    "UNIQUE(project_id,request_id));"
    "CREATE TABLE IF NOT EXISTS items("
    "id TEXT PRIMARY KEY,"
    "project_id TEXT NOT NULL,"
    "ref TEXT NOT NULL,"
    "title TEXT NOT NULL,"
    "category TEXT NOT NULL,"
    "severity TEXT NOT NULL,"
    "details TEXT NOT NULL,"
    "evidence TEXT NOT NULL,"
    "suggested_fix TEXT NOT NULL,"
    "acceptance TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "resolution TEXT NOT NULL,"
    "verification TEXT NOT NULL,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "revision INTEGER NOT NULL,"
    "fingerprint TEXT NOT NULL,"
    "UNIQUE(project_id,ref),"
    "UNIQUE(project_id,fingerprint));"
    "CREATE INDEX IF NOT EXISTS items_project_status ON items(project_id,status,severity);"
    "CREATE TABLE IF NOT EXISTS report_lifecycle("
    "report_id TEXT PRIMARY KEY REFERENCES reports(id),"
    "status TEXT NOT NULL,"
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS report_items("
    "report_id TEXT NOT NULL REFERENCES reports(id),"
    "item_id TEXT NOT NULL REFERENCES items(id),"
    "PRIMARY KEY(report_id,item_id));"
    "CREATE TABLE IF NOT EXISTS report_predecessors("
    "report_id TEXT PRIMARY KEY REFERENCES reports(id),"
    "previous_id TEXT NOT NULL REFERENCES reports(id));"
    "CREATE TABLE IF NOT EXISTS history("
    "id INTEGER PRIMARY KEY,"
    "item_id TEXT NOT NULL REFERENCES items(id),"
    "at TEXT NOT NULL,"
    "actor TEXT NOT NULL,"
    "chat_id TEXT NOT NULL,"
    "kind TEXT NOT NULL,"
    "note TEXT NOT NULL,"
    "before_state TEXT,"
    "after_state TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS report_reviewers("
    "report_id TEXT PRIMARY KEY REFERENCES reports(id),"
    "reviewer TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history_reviewers("
    "history_id INTEGER PRIMARY KEY REFERENCES history(id),"
    "reviewer TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS item_kinds("
    "item_id TEXT PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,"
    "kind TEXT NOT NULL CHECK(kind IN ('task','bug','feature')));"
    "INSERT OR IGNORE INTO item_kinds(item_id,kind) SELECT id,CASE category WHEN 'bug' THEN 'bug' WHEN 'feature' "
    "THEN 'feature' ELSE 'task' END FROM items;";

}  // namespace project_work_schema_detail

common::Status run_project_work_batch(common::sqlite::Connection& connection) {
  if (auto ran = connection.execute(project_work_schema_detail::kProjectWorkBatchSql); !ran) {
    return common::sqlite::storage_error(std::move(ran.error()));
  }
  return {};
}

}  // namespace brackmoor::records
