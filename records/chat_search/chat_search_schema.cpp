#include "records/chat_search/chat_search_schema.h"

#include <algorithm>
#include <vector>

namespace brackmoor::records {
namespace {

constexpr std::string_view kProjectMemoryRecordsTable = "project_memory_records";
constexpr std::string_view kMetadataColumn = "metadata";
constexpr std::string_view kAddMetadataSql =
    "ALTER TABLE project_memory_records ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}';";
constexpr std::string_view kChatSearchUserVersionSql = "PRAGMA user_version=2;";

// Where each chat's rows of messages lie, so that replacing or removing them
// goes by rowid instead of scanning the whole full-text table (its chat_id
// is UNINDEXED); record_hash and model_state say what the last run indexed.
// A chat without an entry (one of an older file, or written by another
// program) has its rows removed by chat_id once.
constexpr std::string_view kCreateRowMapSql = R"SQL(CREATE TABLE IF NOT EXISTS chat_index_row_map(
  chat_id TEXT PRIMARY KEY,
  first_rowid INTEGER,
  last_rowid INTEGER,
  record_hash TEXT NOT NULL,
  model_state TEXT NOT NULL
))SQL";
// What each message of a chat gave its last writing run (chat_row_map.h), so
// that the next run rewrites only the messages from the first changed one on;
// a chat without it (an older file) is rewritten whole once.
constexpr std::string_view kCreateMessageMapSql = R"SQL(CREATE TABLE IF NOT EXISTS chat_index_message_map(
  chat_id TEXT PRIMARY KEY,
  record_hash TEXT NOT NULL,
  messages BLOB NOT NULL
))SQL";

}  // namespace

// The metadata column is not in the records table's statement: older files
// lack it, and the migration adds it to new and old files alike.
const std::string_view kChatSearchSchemaSql = R"SQL(PRAGMA journal_mode=WAL;
PRAGMA busy_timeout=5000;
CREATE VIRTUAL TABLE IF NOT EXISTS messages USING fts5(chat_id UNINDEXED, message_id UNINDEXED, role UNINDEXED, at UNINDEXED, content, tokenize='unicode61');
CREATE TABLE IF NOT EXISTS transcript_chunks(
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  role TEXT NOT NULL,
  at TEXT NOT NULL,
  content TEXT NOT NULL,
  start_offset INTEGER NOT NULL,
  end_offset INTEGER NOT NULL,
  message_length INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  PRIMARY KEY(chat_id, message_id, start_offset)
);
CREATE INDEX IF NOT EXISTS transcript_chunks_by_chat ON transcript_chunks(chat_id,message_id,start_offset);
CREATE TABLE IF NOT EXISTS chat_index_status(
  chat_id TEXT PRIMARY KEY,
  message_count INTEGER NOT NULL DEFAULT 0,
  chunk_count INTEGER NOT NULL DEFAULT 0,
  vector_chunk_count INTEGER NOT NULL DEFAULT 0,
  complete INTEGER NOT NULL DEFAULT 0,
  vector_complete INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_memory_records(
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  text TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'fact',
  status TEXT NOT NULL DEFAULT 'active',
  source_chat_id TEXT,
  source_message_id TEXT,
  source_quote TEXT,
  source_chat_title TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  origin TEXT NOT NULL DEFAULT 'learned',
  supersedes_id TEXT,
  last_used_at TEXT,
  usage_count INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL,
  tombstone INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS project_memory_project_status ON project_memory_records(project_id,status,tombstone,updated_at);
CREATE INDEX IF NOT EXISTS project_memory_source ON project_memory_records(project_id,source_chat_id,source_message_id);
CREATE TABLE IF NOT EXISTS project_memory_settings(
  project_id TEXT PRIMARY KEY,
  learning INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_memory_vectors(
  content_hash TEXT NOT NULL,
  model_revision TEXT NOT NULL,
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(content_hash, model_revision)
);
CREATE TABLE IF NOT EXISTS project_memory_message_vectors(
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  model_revision TEXT NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY(chat_id, message_id, model_revision)
);
CREATE TABLE IF NOT EXISTS project_memory_chunk_vectors(
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  start_offset INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  model_revision TEXT NOT NULL,
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(chat_id, message_id, start_offset, model_revision)
);
CREATE TABLE IF NOT EXISTS project_memory_tombstones(
  project_id TEXT NOT NULL,
  normalized_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(project_id, normalized_hash)
);
CREATE TABLE IF NOT EXISTS project_memory_source_identity(
  project_id TEXT NOT NULL,
  source_chat_id TEXT NOT NULL,
  source_message_id TEXT NOT NULL,
  source_quote_hash TEXT NOT NULL,
  record_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(project_id, source_chat_id, source_message_id, source_quote_hash)
);
CREATE TABLE IF NOT EXISTS project_memory_usage_snapshots(
  project_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  record_ids_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(project_id, chat_id, message_id)
);
CREATE TABLE IF NOT EXISTS project_memory_usage_items(
  project_id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY(project_id, chat_id, message_id, record_id)
);
)SQL";

common::Status apply_chat_search_schema(common::sqlite::Connection& connection) {
  if (auto created = connection.execute(kChatSearchSchemaSql); !created) {
    return std::unexpected(common::CoreError::storage(std::move(created.error().message)));
  }
  auto columns = common::sqlite::read_table_columns(connection, kProjectMemoryRecordsTable);
  if (!columns) return std::unexpected(common::CoreError::storage(std::move(columns.error().message)));
  if (std::find(columns->begin(), columns->end(), kMetadataColumn) == columns->end()) {
    if (auto added = connection.execute(kAddMetadataSql); !added)
      return std::unexpected(common::CoreError::storage(std::move(added.error().message)));
  }
  if (auto mapped = connection.execute(kCreateRowMapSql); !mapped)
    return std::unexpected(common::CoreError::storage(std::move(mapped.error().message)));
  if (auto mapped = connection.execute(kCreateMessageMapSql); !mapped) {
    return std::unexpected(common::CoreError::storage(std::move(mapped.error().message)));
  }
  if (auto versioned = connection.execute(kChatSearchUserVersionSql); !versioned) {
    return std::unexpected(common::CoreError::storage(std::move(versioned.error().message)));
  }
  return {};
}

}  // namespace brackmoor::records
