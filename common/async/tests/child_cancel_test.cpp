#include "common/async/child_cancel.h"

#include "common/async/notifier.h"
#include "common/async/task_set.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class ChildCancelTest : public testing::AsyncTest {};

TEST_F(ChildCancelTest, CancelEndsTheChildAndLeavesTheCallerRunning) {
  run([]() -> Task<void> {
    Notifier never;
    ChildCancel child;
    // The cancel comes from a callback on the caller's strand, as the
    // child's owners emit it.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
    timer.async_wait([&child](const boost::system::error_code& error) {
      if (!error) child.cancel();
    });
    bool aborted = false;
    try {
      co_await child.run(never.wait());
    } catch (const boost::system::system_error& error) {
      aborted = error.code() == boost::asio::error::operation_aborted;
    }
    EXPECT_TRUE(aborted);
    EXPECT_EQ(never.waiting(), 0u);
    // The caller itself was not cancelled: its next wait runs to its end.
    EXPECT_TRUE(co_await with_timeout(sleep_for(1ms), 1h));
    // A cancel with no child running reaches nothing.
    child.cancel();
    co_await child.run(sleep_for(1ms));
  }());
}

TEST_F(ChildCancelTest, TheChildsFailurePassesToTheCaller) {
  run([]() -> Task<void> {
    ChildCancel child;
    auto failing = []() -> Task<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("broken");
    };
    EXPECT_THROW(co_await child.run(failing()), std::runtime_error);
  }());
}

TEST_F(ChildCancelTest, CancellingTheCallerCancelsTheChild) {
  run([this]() -> Task<void> {
    TaskSet<void> set(runtime.executor());
    Notifier never;
    set.spawn([](Notifier& never) -> Task<void> {
      ChildCancel child;
      co_await child.run(never.wait());
    }(never));
    EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 1; }));
    set.cancel_all();
    // Bounded: a child the cancel missed would wait for ever.
    auto outcome = co_await with_timeout(set.next(), 10s);
    CO_ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->kind, TaskOutcomeKind::Cancelled);
    EXPECT_EQ(never.waiting(), 0u);
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
