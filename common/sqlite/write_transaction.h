// The write frame of every store: one transaction per write.
#pragma once

#include "common/sqlite/sqlite.h"

#include <utility>

namespace brackmoor::common::sqlite {

namespace detail {
/// Turns a body's error into the frame's result type.
template <class Result>
Result frame_error(SqliteError error) {
  return Result(std::unexpect, std::move(error));
}
}  // namespace detail

template <class Body>
auto write_transaction(Connection& connection, Body&& body) -> decltype(body(connection)) {
  using Result = decltype(body(connection));
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return detail::frame_error<Result>(begun.error());
  Result result = std::forward<Body>(body)(connection);
  if (!result) {
    (void)connection.execute("ROLLBACK");
    return result;
  }
  if (auto committed = connection.execute("COMMIT"); !committed) {
    if (!connection.autocommit()) (void)connection.execute("ROLLBACK");
    return detail::frame_error<Result>(committed.error());
  }
  return result;
}

}  // namespace brackmoor::common::sqlite
