// Sleeping and time limits for coroutines.
#pragma once

#include "common/async/race.h"
#include "common/async/task.h"

#include <chrono>
#include <optional>

namespace brackmoor::common::async {

/// Suspends the calling coroutine for `duration`; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);
/// sleep_for whose own cancellation ends it with false instead of throwing.
Task<bool> sleep_for_quietly(std::chrono::steady_clock::duration duration);

/// The operation's result, or nothing when `limit` passes first; the
/// operation is then cancelled and its late result, if any, dropped.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  return detail::first_or_stop(std::move(op), sleep_for_quietly(limit));
}

/// with_timeout for an operation without a result: false on timeout.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration limit) {
  return detail::first_or_stop(std::move(op), sleep_for_quietly(limit));
}

}  // namespace brackmoor::common::async
