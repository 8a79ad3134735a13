/*
 * Runs with_timeout through each way a race between an operation and its limit can end: a result,
 * a timeout, an exception or cancellation from outside. A 1h limit stands for one that must not be
 * reached, a 1ms limit for one that must win. The waiting counts show that a losing operation has
 * left its notifier.
 */
#include "common/async/timeouts.h"

#include "common/async/notifier.h"
#include "common/async/task_set.h"
#include "common/async/tests/support/async_test_support.h"

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class TimeoutsTest : public testing::AsyncTest {};

TEST_F(TimeoutsTest, WithTimeoutReturnsTheResultWhenTheOperationWins) {
  run([]() -> Task<void> {
    auto value = co_await with_timeout([]() -> Task<int> { co_return 5; }(), 1h);
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(co_await with_timeout(sleep_for(1ms), 1h));
  }());
}

TEST_F(TimeoutsTest, WithTimeoutAbandonsTheOperationWhenTheLimitPasses) {
  run([]() -> Task<void> {
    Notifier never;
    EXPECT_EQ(co_await with_timeout(
                  [](Notifier never) -> Task<int> {
                    // The notifier comes in as a parameter, so it lives in the coroutine frame as
                    // long as the task does.
                    co_await never.wait();
                    co_return 1;
                  }(never),
                  1ms),
              std::nullopt);
    EXPECT_FALSE(co_await with_timeout(never.wait(), 1ms));
    EXPECT_EQ(never.waiting(), 0u);
  }());
}

TEST_F(TimeoutsTest, AFailureEndsTheRaceAtOnce) {
  run([]() -> Task<void> {
    auto failing = []() -> Task<int> {
      throw std::runtime_error("broken");
      // Without this unreachable co_return the lambda would be no coroutine, and the throw would
      // escape from the call before with_timeout ran.
      co_return 0;
    };
    // Asio's `||` would wait for the hour here; the failure must win.
    EXPECT_THROW(co_await with_timeout(failing(), 1h), std::runtime_error);
  }());
}

TEST_F(TimeoutsTest, CancellingTheCallerCancelsBothSides) {
  run([this]() -> Task<void> {
    TaskSet<bool> set(runtime.executor());
    Notifier never;
    set.spawn(with_timeout(never.wait(), 1h));
    // Cancelling before the wait has begun would not exercise a race in flight.
    EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 1; }));
    set.cancel_all();
    auto outcome = co_await set.next();
    // A plain ASSERT returns from the function, which a coroutine does not allow.
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, TaskOutcomeKind::Cancelled);
    EXPECT_EQ(never.waiting(), 0u);
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
