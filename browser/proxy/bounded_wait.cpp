/*
 * Races an operation against a stop side that watches a token, a timer or both. The stop side
 * records its reason through a pointer into the waiting coroutine's frame, and the caller reads
 * that reason only when the operation did not finish first.
 */
#include "browser/proxy/bounded_wait.h"

#include "common/async/timeouts.h"

#include <boost/system/system_error.hpp>

namespace brackmoor::browser {

namespace async = common::async;

async::Task<bool> stop_on(async::CancellationToken token, std::chrono::steady_clock::duration limit, WaitEnd* why) {
  try {
    // The index follows the argument order: 0 is the token, 1 the timer. Swapping the two would
    // swap the reported reasons.
    const std::size_t index = co_await async::first_ready(token.wait_quietly(), async::sleep_for_quietly(limit));
    *why = index == 0 ? WaitEnd::Cancelled : WaitEnd::TimedOut;
    co_return true;
  } catch (const boost::system::system_error&) {
    // The operation won and this side was cancelled.
    co_return false;
  }
}

async::Task<bool> idle_for(const std::chrono::steady_clock::time_point& last,
                           std::chrono::steady_clock::duration idle) {
  for (;;) {
    // Computed anew on each pass because `last` is a reference that moves during the sleep. With
    // an idle limit of 30 s and progress at second 20, the sleep ends at 30, finds the deadline at
    // 50 and sleeps 20 s more. The referenced time point must outlive this task.
    const auto deadline = last + idle;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return true;
    const bool slept = co_await async::sleep_for_quietly(deadline - now);
    if (!slept) co_return false;
  }
}

namespace {

async::Task<bool> stop_on_stall(async::CancellationToken token, const std::chrono::steady_clock::time_point& progress,
                                std::chrono::steady_clock::duration limit, WaitEnd* why) {
  try {
    const std::size_t index = co_await async::first_ready(token.wait_quietly(), idle_for(progress, limit));
    *why = index == 0 ? WaitEnd::Cancelled : WaitEnd::TimedOut;
    co_return true;
  } catch (const boost::system::system_error&) {
    // Leaves `*why` untouched, as the stop side did not decide the race.
    co_return false;
  }
}

}  // namespace

async::Task<WaitEnd> bounded_by_progress(async::Task<void> op, const std::chrono::steady_clock::time_point& progress,
                                         async::CancellationToken token, std::chrono::steady_clock::duration limit) {
  WaitEnd why = WaitEnd::Done;
  const bool done = co_await async::detail::first_or_stop(std::move(op),
                                                          stop_on_stall(std::move(token), progress, limit, &why));
  // A finished operation counts as Done whatever the stop side wrote to `why`.
  co_return done ? WaitEnd::Done : why;
}

async::Task<WaitEnd> until_cancelled(async::Task<void> op, async::CancellationToken token) {
  // The token is the only thing that can stop this wait, so no reason has to be recorded.
  const bool done = co_await async::detail::first_or_stop(std::move(op), token.wait_quietly());
  co_return done ? WaitEnd::Done : WaitEnd::Cancelled;
}

async::Task<WaitEnd> bounded(async::Task<void> op, async::CancellationToken token,
                             std::chrono::steady_clock::duration limit) {
  WaitEnd why = WaitEnd::Done;
  const bool done = co_await async::detail::first_or_stop(std::move(op), stop_on(std::move(token), limit, &why));
  co_return done ? WaitEnd::Done : why;
}

}  // namespace brackmoor::browser
