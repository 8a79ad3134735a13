// What the board's operations share to run their statements: cached
// statements with bound values, strict column reads, and SQLite's text as
// the failure.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"
#include "records/project_work/work_inputs.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::records::work_sql {

using common::sqlite::Connection;
using common::sqlite::Statement;

inline std::unexpected<common::CoreError> failed(common::sqlite::SqliteError error) {
  return std::unexpected(common::CoreError::storage(std::move(error.message)));
}

/// The connection's cached statement for `sql` with `values` bound to ?1, ?2, ….
template <class... Values>
WorkResult<Statement> bound(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = connection.cached(sql);
  if (!statement) return failed(std::move(statement.error()));
  if (auto ok = statement->bind_all(values...); !ok) return failed(std::move(ok.error()));
  return std::move(*statement);
}

/// Runs `sql` with `values` to its end.
template <class... Values>
WorkResult<void> execute(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = bound(connection, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto ran = statement->run(); !ran) return failed(std::move(ran.error()));
  return {};
}

/// Steps once: true with a row.
inline WorkResult<bool> next_row(Statement& statement) {
  auto row = statement.step();
  if (!row) return failed(std::move(row.error()));
  return *row;
}

/// The row id of the connection's last INSERT.
std::int64_t last_inserted_row(Connection& connection);
/// A column that must hold text; another type, NULL included, fails the read.
WorkResult<std::string> text_column(const Statement& statement, int index);
/// A column that must hold an integer.
WorkResult<std::int64_t> integer_column(const Statement& statement, int index);

}  // namespace brackmoor::records::work_sql
