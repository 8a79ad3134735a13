// Small statement helpers shared by the memory store's operations: every
// statement comes from the connection's cache with its values bound in
// order, and every failure is SQLite's own text.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::records::memory_sql {

using common::sqlite::Connection;
using common::sqlite::Statement;

template <class T>
using Text = common::Result<T>;

/// A refusal with one of the store's texts.
inline std::unexpected<common::CoreError> refused(std::string_view text) {
  return std::unexpected(common::CoreError::storage(std::string(text)));
}

/// The cached statement `sql` with `values` bound to ?1, ?2 and so on.
template <class... Values>
Text<Statement> bound(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = connection.cached(sql);
  if (!statement) return std::unexpected(common::CoreError::storage(std::move(statement.error().message)));
  if (auto status = statement->bind_all(values...); !status)
    return std::unexpected(common::CoreError::storage(std::move(status.error().message)));
  return std::move(*statement);
}

/// Steps once: whether a row came.
inline Text<bool> first_row(Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(common::CoreError::storage(std::move(row.error().message)));
  return *row;
}

/// Runs a statement to its end and answers the rows it changed.
template <class... Values>
Text<std::int64_t> execute(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = bound(connection, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto done = statement->run(); !done)
    return std::unexpected(common::CoreError::storage(std::move(done.error().message)));
  return connection.changes();
}

/// A "SELECT EXISTS(...)" read as a boolean.
template <class... Values>
Text<bool> exists(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = bound(connection, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = first_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && statement->column_int64(0) != 0;
}

/// The first column of the first row as text, or none without a row.
template <class... Values>
Text<std::optional<std::string>> first_text(Connection& connection, std::string_view sql, const Values&... values) {
  auto statement = bound(connection, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = first_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(statement->column_text(0));
}

}  // namespace brackmoor::records::memory_sql
