// Every network wait of the model client races its request's cancellation
// and deadline. After any wake-up the three are looked at in a fixed order:
// a fired token wins over a passed deadline, and both win over an operation
// that finished in the same wake-up. The losing operation is abandoned.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace brackmoor::providers {

using Deadline = std::chrono::steady_clock::time_point;

/// How a raced wait ended.
enum class RaceStop {
  Cancelled,       ///< the token fired
  DeadlinePassed,  ///< the deadline passed
};

/// The operation's result, or why it was stopped.
template <class T>
using RaceOutcome = std::variant<RaceStop, T>;

namespace detail {

/// Completes once the token fires or the deadline passes.
common::async::Task<bool> token_or_deadline(common::async::CancellationToken token, Deadline deadline);
/// Why to stop now, when the token fired or the deadline passed; else none.
std::optional<RaceStop> stop_reason(const common::async::CancellationToken& token, Deadline deadline);

template <class T>
common::async::Task<RaceOutcome<T>> race(common::async::CancellationToken token, Deadline deadline,
                                         common::async::Task<T> operation) {
  if (auto stop = stop_reason(token, deadline)) co_return *stop;
  auto result = co_await common::async::detail::first_or_stop(std::move(operation), token_or_deadline(token, deadline));
  if (auto stop = stop_reason(token, deadline)) co_return *stop;
  if (!result) co_return RaceStop::DeadlinePassed;
  co_return std::move(*result);
}

}  // namespace detail

/// Runs `operation` against the token and the deadline (see above).
template <class T>
common::async::Task<RaceOutcome<T>> race_request(common::async::CancellationToken token, Deadline deadline,
                                                 common::async::Task<T> operation) {
  return detail::race(std::move(token), deadline, std::move(operation));
}

}  // namespace brackmoor::providers
