// Runs an operation against a stop condition (a timer, a cancellation); the
// first to finish cancels the other and waits for it to wind down.
//
// Unlike Asio's `||` (which waits for one *success*), a failure of the
// operation ends the race at once and is rethrown. Both sides run on the
// caller's executor, which should be a strand (see Runtime).
//
// The races themselves are compiled once, in race.cpp; an operation with a
// result races as one that stores it, so no includer instantiates Asio's
// parallel group.
#pragma once

#include "common/async/task.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace brackmoor::common::async::detail {

/// Runs `op` and keeps its result in `out` (which outlives the run).
template <class T>
Task<void> store_result(Task<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

/// first_or_stop for an operation without a result: true when it finished
/// first (its exception rethrown), false when `stop` did. The stop side ends
/// with false instead of throwing when it loses, so a race the operation wins
/// costs no exception; when the caller itself is cancelled,
/// operation_aborted is thrown.
Task<bool> first_or_stop(Task<void> op, Task<bool> stop);

/// The operation's result when it finished first (its exception rethrown);
/// nothing when `stop` finished first.
template <class T>
Task<std::optional<T>> first_or_stop(Task<T> op, Task<bool> stop) {
  std::optional<T> result;
  if (!co_await first_or_stop(store_result(std::move(op), result), std::move(stop))) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace brackmoor::common::async::detail

namespace brackmoor::common::async {

/// Waits for the first of two or three quiet waits (each ends with true when
/// it saw its condition, false when it was cancelled) and returns its index;
/// the others are cancelled without an exception each. Throws
/// operation_aborted when the caller itself is cancelled.
Task<std::size_t> first_ready(Task<bool> a, Task<bool> b);
Task<std::size_t> first_ready(Task<bool> a, Task<bool> b, Task<bool> c);

}  // namespace brackmoor::common::async
