// Every wait of the proxy ends at the first of three things: the operation,
// the proxy's shutdown token, or its time limit.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"

#include <chrono>
#include <optional>
#include <utility>

namespace brackmoor::browser {

/// How a bounded wait ended.
enum class WaitEnd {
  Done,       ///< the operation finished first
  Cancelled,  ///< the shutdown token was cancelled first
  TimedOut,   ///< the time limit passed first
};

/// The stop side of a bounded wait: true with `*why` set once the token or
/// the timer fires; false when it lost the race.
common::async::Task<bool> stop_on(common::async::CancellationToken token, std::chrono::steady_clock::duration limit,
                                  WaitEnd* why);

/// Runs `op` until it ends, the token is cancelled or `limit` passes; the
/// loser is cancelled and waited for.
common::async::Task<WaitEnd> bounded(common::async::Task<void> op, common::async::CancellationToken token,
                                     std::chrono::steady_clock::duration limit);

/// True once `idle` passed since `last` (which the caller moves on as work
/// progresses, on the same strand); false when cancelled.
common::async::Task<bool> idle_for(const std::chrono::steady_clock::time_point& last,
                                   std::chrono::steady_clock::duration idle);

/// Runs a long `op` of many steps (a body streamed piece by piece) until it
/// ends, the token is cancelled or `limit` passes with `progress` left where
/// it was: every step within `limit` as `bounded` would hold it, with one
/// timer for the whole operation instead of one a step. `op` sets
/// `progress` to the time of each step it finished.
common::async::Task<WaitEnd> bounded_by_progress(common::async::Task<void> op,
                                                 const std::chrono::steady_clock::time_point& progress,
                                                 common::async::CancellationToken token,
                                                 std::chrono::steady_clock::duration limit);

/// Runs `op` until it ends or the token is cancelled, with no time limit.
common::async::Task<WaitEnd> until_cancelled(common::async::Task<void> op, common::async::CancellationToken token);

/// bounded for an operation with a result, kept in `out` when it finished.
template <class T>
common::async::Task<WaitEnd> bounded(common::async::Task<T> op, std::optional<T>& out,
                                     common::async::CancellationToken token, std::chrono::steady_clock::duration limit) {
  return bounded(common::async::detail::store_result(std::move(op), out), std::move(token), limit);
}

}  // namespace brackmoor::browser
