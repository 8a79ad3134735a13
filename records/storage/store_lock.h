// The lock of a record store: a mutex over the store's state that is
// poisoned when a holder leaves by an exception, after which every take
// answers the store's "... lock poisoned" text. StoreLock adds the store's
// optional connection (absent once closed, answered with its "... is
// closed" text), the write frame, and closing. Every failure is a storage
// error with its text. Store calls block; the lock is held for a whole
// operation and never across an await.
#pragma once

#include "common/async/guarded.h"
#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brackmoor::records {

/// A mutex over a value, poisoned when a holder leaves by an exception; a
/// poisoned lock answers the owner's text.
template <class T>
class PoisonableLock {
 public:
  /// The lock held; poisons it when destroyed while an exception leaves.
  using Held = typename common::async::Guarded<T>::Lock;

  /// `poisoned_text` must be a constant (it is kept as a view).
  explicit PoisonableLock(std::string_view poisoned_text, T value = T{})
      : poisoned_text_(poisoned_text), guarded_(std::move(value)) {}

  /// Takes the lock (waiting for the holder); the poisoned text, released
  /// again, when a holder left by an exception.
  common::Result<Held> take() {
    auto held = guarded_.lock_unless_poisoned();
    if (!held) return std::unexpected(common::CoreError::storage(std::string(poisoned_text_)));
    return std::move(*held);
  }

  /// Whether a holder left by an exception.
  bool poisoned() const noexcept { return guarded_.poisoned(); }

 private:
  std::string_view poisoned_text_;
  common::async::Guarded<T> guarded_;
};

/// The texts a store answers from its lock; both constants.
struct StoreLockTexts {
  std::string_view poisoned;  ///< the lock is poisoned ("Project work lock poisoned")
  std::string_view closed;    ///< the store was closed ("Project work store is closed")
};

inline constexpr std::string_view kWalCheckpointTruncateSql = "PRAGMA wal_checkpoint(TRUNCATE)";

/// The lock of a store with one SQLite connection.
class StoreLock {
 public:
  using Connection = common::sqlite::Connection;

  /// The lock held over the open connection.
  class [[nodiscard]] Held {
   public:
    /// The store's connection, for this operation only.
    Connection& connection() const noexcept { return **held_; }

   private:
    friend class StoreLock;
    explicit Held(PoisonableLock<std::optional<Connection>>::Held held) noexcept : held_(std::move(held)) {}
    PoisonableLock<std::optional<Connection>>::Held held_;
  };

  StoreLock(StoreLockTexts texts, Connection connection)
      : closed_text_(texts.closed), lock_(texts.poisoned, std::optional<Connection>(std::move(connection))) {}

  /// Takes the store for an operation: the poisoned text, the closed text
  /// (released again), or the held connection.
  common::Result<Held> take();

  /// Takes the store and runs `operation(connection)`, which answers a
  /// result whose error is a CoreError; the lock is released on
  /// every path and poisoned when the operation throws.
  template <class Operation>
  auto run(Operation&& operation) -> std::invoke_result_t<Operation, Connection&> {
    using Result = std::invoke_result_t<Operation, Connection&>;
    auto held = take();
    if (!held) return Result(std::unexpect, std::move(held.error()));
    return std::invoke(std::forward<Operation>(operation), held->connection());
  }

  /// The write frame: takes the store and runs `body(connection)` in one
  /// transaction begun in `mode` (common/sqlite/write_transaction.h).
  template <class Body>
  auto write(common::sqlite::TransactionMode mode, Body&& body) -> std::invoke_result_t<Body, Connection&> {
    return run([&](Connection& connection) {
      return common::sqlite::write_transaction(connection, mode, std::forward<Body>(body));
    });
  }

  /// Closes the store for good: takes the lock (the poisoned text when it is
  /// broken), takes the connection out, runs "PRAGMA
  /// wal_checkpoint(TRUNCATE)" and closes the connection also when the
  /// checkpoint failed, whose text is then the answer. Closing a closed
  /// store succeeds and does nothing.
  common::Status close();

  /// Whether an operation left by an exception while holding the lock.
  bool poisoned() const noexcept { return lock_.poisoned(); }

 private:
  std::string_view closed_text_;
  PoisonableLock<std::optional<Connection>> lock_;
};

}  // namespace brackmoor::records
