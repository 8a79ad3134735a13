/*
 * Gives a start-up step something to race against and a way to tell why it lost. The wait reports
 * only that the token or the deadline came; the check, run before and after the race, says which.
 */
#include "browser-controller/launch/startup_deadline.h"

#include "common/async/timeouts.h"

#include <boost/system/system_error.hpp>

namespace brackmoor::browser::detail {

namespace async = common::async;

async::Task<bool> cancelled_or_past(async::CancellationToken cancel, StartupDeadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  try {
    (void)co_await async::first_ready(cancel.wait_quietly(), async::sleep_for_quietly(left));
  } catch (const boost::system::system_error&) {
    co_return false;  // the step won and this side was cancelled
  }
  co_return true;
}

std::optional<BrowserControllerError> startup_interruption(const async::CancellationToken& cancel,
                                                           StartupDeadline deadline) {
  if (cancel.is_cancelled()) return BrowserControllerError::cancelled();
  // A reading exactly equal to the deadline already counts as past.
  if (std::chrono::steady_clock::now() >= deadline) return BrowserControllerError::startup_timeout();
  return std::nullopt;
}

}  // namespace brackmoor::browser::detail
