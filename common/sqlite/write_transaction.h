// The write frame of every store: one transaction per write, all or nothing.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brackmoor::common::sqlite {

/// How the frame begins its transaction.
enum class TransactionMode {
  /// "BEGIN DEFERRED": the write lock is taken at the first write; for stores
  /// whose own lock keeps writers apart.
  Deferred,
  /// "BEGIN IMMEDIATE": the write lock is taken at once, waiting up to the
  /// busy timeout for another connection's writer.
  Immediate,
};

inline constexpr std::string_view kBeginDeferredSql = "BEGIN DEFERRED";
inline constexpr std::string_view kBeginImmediateSql = "BEGIN IMMEDIATE";
inline constexpr std::string_view kCommitSql = "COMMIT";
inline constexpr std::string_view kRollbackSql = "ROLLBACK";

namespace detail {

/// An open transaction that is rolled back unless it was committed, also
/// when the body leaves by an exception.
class OpenTransaction {
 public:
  /// Begins the transaction; SQLite's text when BEGIN fails.
  static SqliteResult<OpenTransaction> begin(Connection& connection, TransactionMode mode);
  OpenTransaction(OpenTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  OpenTransaction(const OpenTransaction&) = delete;
  OpenTransaction& operator=(const OpenTransaction&) = delete;
  OpenTransaction& operator=(OpenTransaction&&) = delete;
  ~OpenTransaction() { roll_back(); }

  /// Commits. When COMMIT fails and the connection is still inside the
  /// transaction (SQLite keeps it open after SQLITE_BUSY, for one), rolls it
  /// back so the next write can begin; COMMIT's text is the answer.
  SqliteStatus commit();
  /// Rolls back when the connection is inside a transaction; a failing
  /// ROLLBACK is ignored (SQLite may already have rolled back on its own).
  void roll_back() noexcept;

 private:
  explicit OpenTransaction(Connection& connection) noexcept : connection_(&connection) {}
  Connection* connection_;
};

/// A SQLite failure as the error of the body's result: unchanged for
/// SqliteError, a storage error with its text for CoreError, else its text.
template <class Error>
Error frame_error(SqliteError error) {
  if constexpr (std::is_same_v<Error, SqliteError>) {
    return error;
  } else if constexpr (std::is_same_v<Error, CoreError>) {
    return CoreError::storage(std::move(error.message));
  } else {
    return Error(std::move(error.message));
  }
}

}  // namespace detail

/// Runs `body(connection)` inside one transaction begun in `mode`. The body
/// returns a std::expected whose error is SqliteError, CoreError (SQLite's
/// failures as storage errors) or is made from a text (std::string). A
/// failing BEGIN runs nothing and answers SQLite's text. A failing body (or
/// one that throws) is rolled back, a failing ROLLBACK ignored, and its error
/// returned. A failing COMMIT drops the body's result and answers SQLite's
/// text, after a ROLLBACK whenever the connection is not in autocommit, so
/// that the next write works.
template <class Body>
auto write_transaction(Connection& connection, TransactionMode mode, Body&& body)
    -> std::invoke_result_t<Body, Connection&> {
  using Result = std::invoke_result_t<Body, Connection&>;
  using Error = typename Result::error_type;
  auto transaction = detail::OpenTransaction::begin(connection, mode);
  if (!transaction) return Result(std::unexpect, detail::frame_error<Error>(std::move(transaction.error())));
  Result result = std::invoke(std::forward<Body>(body), connection);
  if (!result) {
    transaction->roll_back();
    return result;
  }
  if (auto committed = transaction->commit(); !committed) {
    return Result(std::unexpect, detail::frame_error<Error>(std::move(committed.error())));
  }
  return result;
}

}  // namespace brackmoor::common::sqlite
