// The cancel flag: set once, read in every copy, awaited without a lost
// wake, tied to a request's cancellation scope and set when its link goes.
#include "platform/cancel/cancel_flag.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <gtest/gtest.h>

#include <thread>

namespace brackmoor::platform {
namespace {

using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;

class CancelFlagTest : public common::async::testing::AsyncTest {};

TEST(OperationErrorTest, TextForms) {
  const std::vector<std::pair<OperationError, std::string>> forms = {
      {OperationError::cancelled(), "Operation cancelled."},
      {OperationError::invalid("Choose a valid application."), "Choose a valid application."},
      {OperationError::unavailable("Local service is unavailable."), "Local service is unavailable."},
      {OperationError::failed("Version command failed."), "Version command failed."},
      {OperationError::timed_out(), "The operation timed out."},
  };
  for (const auto& [error, text] : forms) EXPECT_EQ(operation_error_text(error), text);
}

TEST_F(CancelFlagTest, SetOnceAndSeenInEveryCopy) {
  auto flag = new_cancel_flag();
  const CancelFlag copy = flag;
  EXPECT_FALSE(is_cancel_flag_set(copy));
  EXPECT_TRUE(check_cancel_flag(copy).has_value());
  set_cancel_flag(flag);
  set_cancel_flag(copy);
  EXPECT_TRUE(is_cancel_flag_set(flag));
  EXPECT_TRUE(is_cancel_flag_set(copy));
  EXPECT_EQ(check_cancel_flag(copy).error(), OperationError::cancelled());
}

TEST_F(CancelFlagTest, WaitsEndWhenTheFlagIsSet) {
  run([]() -> Task<void> {
    // Already set: the wait completes at once.
    auto set_before = new_cancel_flag();
    set_cancel_flag(set_before);
    co_await wait_cancel_flag(set_before);

    // Set from another thread while two waits are pending; one of them
    // dropped first leaves the other waiting.
    auto flag = new_cancel_flag();
    auto dropped = co_await common::async::with_timeout(wait_cancel_flag(flag), std::chrono::milliseconds(1));
    EXPECT_FALSE(dropped);
    auto first = co_await start_here(wait_cancel_flag(flag));
    auto second = co_await start_here(wait_cancel_flag(flag));
    EXPECT_FALSE(is_ready(first));
    std::thread([flag] { set_cancel_flag(flag); }).join();
    co_await finish(first);
    co_await finish(second);
  }());
}

TEST_F(CancelFlagTest, RacesEndWithCancelled) {
  auto flag = new_cancel_flag();
  auto result = run([&]() -> Task<OperationResult<int>> {
    auto never = []() -> Task<OperationResult<int>> {
      co_await common::async::sleep_for(std::chrono::hours(1));
      co_return 1;
    };
    auto race = co_await start_here(race_cancel_flag<int>(flag, never()));
    set_cancel_flag(flag);
    co_return co_await finish(race);
  }());
  EXPECT_EQ(result.error(), OperationError::cancelled());

  auto quick = run(race_cancel_flag<int>(new_cancel_flag(), []() -> Task<OperationResult<int>> { co_return 7; }()));
  EXPECT_EQ(quick, 7);
}

TEST_F(CancelFlagTest, ALinkFollowsItsScope) {
  // A scope cancelled before: the flag is born set.
  CancellationToken cancelled_scope;
  cancelled_scope.cancel();
  auto born_set = spawn_with_cancel_flag(cancelled_scope);
  EXPECT_EQ(check_cancel_flag(born_set.flag()).error(), OperationError::cancelled());

  // A scope cancelled later sets the flag in every copy.
  CancellationToken scope;
  auto link = spawn_with_cancel_flag(scope);
  const CancelFlag held = link.flag();
  EXPECT_FALSE(is_cancel_flag_set(held));
  scope.cancel("Stopped by you.");
  EXPECT_TRUE(is_cancel_flag_set(held));
}

TEST_F(CancelFlagTest, ReleasingALinkSetsItsFlag) {
  CancellationToken scope;
  CancelFlag held;
  {
    auto link = spawn_with_cancel_flag(scope);
    held = link.flag();
    // Work on a blocking thread sees the release at its next check.
    std::thread worker([held] {
      while (!is_cancel_flag_set(held)) std::this_thread::yield();
    });
    link.release();
    worker.join();
    link.release();
  }
  EXPECT_TRUE(is_cancel_flag_set(held));
  // The scope cancelled afterwards changes nothing.
  scope.cancel();
  EXPECT_TRUE(is_cancel_flag_set(held));

  // Destroying a link that was never released sets it too.
  CancelFlag dropped;
  { dropped = spawn_with_cancel_flag(scope).flag(); }
  EXPECT_TRUE(is_cancel_flag_set(dropped));
}

}  // namespace
}  // namespace brackmoor::platform
