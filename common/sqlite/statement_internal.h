// What the statement and the connection share inside the library.
#pragma once

#include "common/sqlite/sqlite.h"

#include <sqlite3.h>

namespace brackmoor::common::sqlite {

/// One cached SQL text's idle statement; empty while it is lent out.
struct Statement::CacheSlot {
  sqlite3_stmt* idle = nullptr;
};

/// SQLite's text and extended code for a failure on `db` (the result code
/// alone when there is no handle).
SqliteError sqlite_error(sqlite3* db, int code);

/// The wrapper's own text for a misuse, with SQLite's misuse code.
SqliteError misuse_error(std::string_view text);

}  // namespace brackmoor::common::sqlite
