#include "common/async/task_set.h"

#include "common/async/notifier.h"
#include "common/async/oneshot.h"
#include "common/async/tests/support/async_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <map>
#include <stdexcept>
#include <string>

namespace brackmoor::common::async {
namespace {

using testing::eventually;

class TaskSetTest : public testing::AsyncTest {};

Task<int> value_after(Notifier go, int value) {
  co_await go.wait();
  co_return value;
}

Task<int> fail_after(Notifier go) {
  co_await go.wait();
  throw std::runtime_error("broken");
}

Task<int> abort_on_its_own() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return 0;
}

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST_F(TaskSetTest, OutcomesArriveInFinishOrderWithTheirKind) {
  run([this]() -> Task<void> {
    TaskSet<int> set(runtime.executor());
    Notifier first, second, third;
    set.spawn(value_after(first, 1));
    set.spawn(fail_after(second));
    set.spawn(value_after(third, 3));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_FALSE(set.try_next());

    third.notify_one();
    auto outcome = co_await set.next();
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, TaskOutcomeKind::Value);
    EXPECT_EQ(outcome->value, 3);

    second.notify_one();
    outcome = co_await set.next();
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, TaskOutcomeKind::Failed);
    EXPECT_EQ(message_of(outcome->error), "broken");

    // operation_aborted without cancel_all is an ordinary failure.
    set.spawn(abort_on_its_own());
    outcome = co_await set.next();
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, TaskOutcomeKind::Failed);

    first.notify_one();
    outcome = co_await set.next();
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, 1);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(co_await set.next(), std::nullopt);
  }());
}

TEST_F(TaskSetTest, CancelAllEndsWaitingTasksAsCancelledAndJoinAllWaitsForThem) {
  run([this]() -> Task<void> {
    TaskSet<void> set(runtime.executor());
    Notifier never;
    for (int i = 0; i < 4; ++i) set.spawn(never.wait());
    set.spawn([]() -> Task<void> { co_return; }());
    EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 4; }));

    set.cancel_all();
    std::map<TaskOutcomeKind, int> kinds;
    while (auto outcome = co_await set.next()) ++kinds[outcome->kind];
    EXPECT_EQ(kinds[TaskOutcomeKind::Cancelled], 4);
    EXPECT_EQ(kinds[TaskOutcomeKind::Value], 1);
    EXPECT_EQ(never.waiting(), 0u);

    for (int i = 0; i < 3; ++i) set.spawn(never.wait());
    EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 3; }));
    set.cancel_all();
    co_await set.join_all();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.try_next()) << "join_all discards outcomes";
  }());
}

TEST_F(TaskSetTest, WaitReadyCanBeRacedWithAnotherWait) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([this]() -> Task<void> {
    TaskSet<int> set(runtime.executor());
    Notifier go, other;
    set.spawn(value_after(go, 7));

    other.notify_one();
    auto first = co_await (set.wait_ready() || other.wait());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(set.size(), 1u);

    go.notify_one();
    auto second = co_await (set.wait_ready() || other.wait());
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(other.waiting(), 0u);
    auto outcome = set.try_next();
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->value, 7);

    co_await set.wait_ready();  // an empty set is ready: next() answers at once
    EXPECT_EQ(co_await set.next(), std::nullopt);
  }());
}

TEST_F(TaskSetTest, DestroyingTheSetCancelsItsRunningTasks) {
  run([this]() -> Task<void> {
    Notifier never;
    auto [sender, receiver] = make_oneshot<bool>();
    {
      TaskSet<void> set(runtime.executor());
      set.spawn([](Notifier never, OneShotSender<bool> done) -> Task<void> {
        try {
          co_await never.wait();
          done.send(false);
        } catch (const boost::system::system_error& error) {
          done.send(error.code() == boost::asio::error::operation_aborted);
          throw;
        }
      }(never, std::move(sender)));
      EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 1; }));
    }
    EXPECT_EQ(co_await receiver.receive(), true);
    EXPECT_EQ(never.waiting(), 0u);
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
