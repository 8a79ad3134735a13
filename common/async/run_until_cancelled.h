// Runs an operation until a CancellationToken fires.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"

#include <optional>

namespace brackmoor::common::async {

/// The operation's result, or nothing when `token` is cancelled first; the
/// operation is then cancelled and its late result, if any, dropped.
template <class T>
Task<std::optional<T>> run_until_cancelled(const CancellationToken& token, Task<T> op) {
  return detail::first_or_stop(std::move(op), token.wait_quietly());
}

/// run_until_cancelled for an operation without a result: false when cancelled first.
inline Task<bool> run_until_cancelled(const CancellationToken& token, Task<void> op) {
  return detail::first_or_stop(std::move(op), token.wait_quietly());
}

}  // namespace brackmoor::common::async
