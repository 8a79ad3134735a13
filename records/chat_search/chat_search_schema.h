// The schema of chat-search.sqlite and its one migration.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::records {

/// The opening batch: WAL, the busy timeout, and every table and index,
/// each created only when missing.
extern const std::string_view kChatSearchSchemaSql;

/// Brings a connection's file to the current schema: the opening batch, the
/// "metadata" column of project_memory_records when it is missing, and user
/// version 2. SQLite's text on failure.
common::Status apply_chat_search_schema(common::sqlite::Connection& connection);

}  // namespace brackmoor::records
