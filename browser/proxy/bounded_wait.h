// Every wait of the proxy ends at the first of three things: the operation,
// the proxy's shutdown token, or its time limit; some waits add a fourth
// condition of their own.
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
  Stopped,    ///< the wait's own extra condition held first
};

/// The stop side of a bounded wait: true with `*why` set once the token,
/// the timer or `extra` (when given) fires; false when it lost the race.
common::async::Task<bool> stop_on(common::async::CancellationToken token, std::chrono::steady_clock::duration limit,
                                  std::optional<common::async::Task<bool>> extra, WaitEnd* why);

/// Runs `op` until it ends, the token is cancelled, `limit` passes or
/// `extra` holds; the losers are cancelled and waited for.
common::async::Task<WaitEnd> bounded(common::async::Task<void> op, common::async::CancellationToken token,
                                     std::chrono::steady_clock::duration limit,
                                     std::optional<common::async::Task<bool>> extra = std::nullopt);

/// bounded for an operation with a result, kept in `out` when it finished.
template <class T>
common::async::Task<WaitEnd> bounded(common::async::Task<T> op, std::optional<T>& out,
                                     common::async::CancellationToken token, std::chrono::steady_clock::duration limit,
                                     std::optional<common::async::Task<bool>> extra = std::nullopt) {
  return bounded(common::async::detail::store_result(std::move(op), out), std::move(token), limit, std::move(extra));
}

}  // namespace brackmoor::browser
