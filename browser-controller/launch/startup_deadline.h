// One bounded step of a browser's start-up: the launch's token and its one
// deadline against the step, checked in that order, so a cancellation wins
// over the deadline and both win over a result ready at the same moment.
#pragma once

#include "browser-controller/launch/browser_controller_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "common/async/task.h"

#include <chrono>
#include <expected>
#include <optional>
#include <utility>

namespace brackmoor::browser {

/// When the start-up deadline passes.
using StartupDeadline = std::chrono::steady_clock::time_point;

namespace detail {
/// Completes when `cancel` fires or `deadline` passes; false when the wait
/// itself was cancelled.
common::async::Task<bool> cancelled_or_past(common::async::CancellationToken cancel, StartupDeadline deadline);
/// Cancelled when the token fired, StartupTimeout when the deadline passed, else nothing.
std::optional<BrowserControllerError> startup_interruption(const common::async::CancellationToken& cancel,
                                                           StartupDeadline deadline);
}  // namespace detail

/// Runs `step` unless `cancel` fired or `deadline` passed, and ends it when
/// either happens first: Cancelled, StartupTimeout, or the step's own result.
/// The step is abandoned when the race ends without it.
template <class T>
common::async::Task<std::expected<T, BrowserControllerError>> with_startup_deadline(
    common::async::CancellationToken cancel, StartupDeadline deadline,
    common::async::Task<std::expected<T, BrowserControllerError>> step) {
  if (auto stopped = detail::startup_interruption(cancel, deadline)) co_return std::unexpected(std::move(*stopped));
  std::optional<std::expected<T, BrowserControllerError>> result =
      co_await common::async::detail::first_or_stop(std::move(step), detail::cancelled_or_past(cancel, deadline));
  if (auto stopped = detail::startup_interruption(cancel, deadline)) co_return std::unexpected(std::move(*stopped));
  if (!result) co_return std::unexpected(BrowserControllerError::startup_timeout());  // not reached
  co_return std::move(*result);
}

}  // namespace brackmoor::browser
