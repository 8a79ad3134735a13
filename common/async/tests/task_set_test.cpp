/*
 * Checks how a task set reports its tasks: outcomes come in finish order, tagged as value, failure
 * or cancellation, and next() answers with nothing once the set is empty. Notifiers hold the tasks
 * back, so a test decides which one ends next. The last test concerns strands built over other
 * strands: new work must run on the executor beneath them, even while one of the outer strands is
 * blocked.
 */
#include "common/async/task_set.h"

#include "common/async/notifier.h"
#include "common/async/oneshot.h"
#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace brackmoor::common::async {
namespace {

using testing::eventually;

class TaskSetTest : public testing::AsyncTest {};

// The notifier is taken by value so that the frame owns its copy; copies share their state, so a
// notify on the caller's object wakes this wait.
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
  // Never reached, but it makes this function a coroutine; otherwise the exception would leave the
  // call itself before spawn received a task.
  co_return 0;
}

// An exception_ptr can be read only by rethrowing it. The pointer must not be null, and an
// exception not derived from std::exception passes through to the caller.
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

    // The task spawned last is let go first, so an outcome with value 3 shows finish order and not
    // spawn order.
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
    // Cancellation should find the four tasks in their wait; the fifth waits for nothing and may
    // already be over.
    EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 4; }));

    set.cancel_all();
    std::map<TaskOutcomeKind, int> kinds;
    while (auto outcome = co_await set.next()) ++kinds[outcome->kind];
    EXPECT_EQ(kinds[TaskOutcomeKind::Cancelled], 4);
    // The fifth task has no wait to abort, so it ends with a value in spite of cancel_all.
    EXPECT_EQ(kinds[TaskOutcomeKind::Value], 1);
    EXPECT_EQ(never.waiting(), 0u);

    // The set stays usable after cancel_all: tasks spawned later start and wait normally until
    // they are cancelled themselves.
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

    // The stored notification lets the right side win while the task still waits. Losing the race
    // must leave the task in the set, hence the size of 1 below.
    other.notify_one();
    auto first = co_await (set.wait_ready() || other.wait());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_EQ(set.size(), 1u);

    go.notify_one();
    // The first race used up the stored notification, so this time only the finished task can end
    // the race, with index 0.
    auto second = co_await (set.wait_ready() || other.wait());
    EXPECT_EQ(second.index(), 0u);
    EXPECT_EQ(other.waiting(), 0u);
    // wait_ready merely reports that an outcome is there; it still has to be taken.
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
    // The set's outcomes are lost with it, so the task reports through this channel how its wait
    // ended.
    auto [sender, receiver] = make_oneshot<bool>();
    {
      TaskSet<void> set(runtime.executor());
      set.spawn([](Notifier never, OneShotSender<bool> done) -> Task<void> {
        try {
          co_await never.wait();
          done.send(false);
        } catch (const boost::system::system_error& error) {
          done.send(error.code() == boost::asio::error::operation_aborted);
          // Passing the exception on after the report lets the task end as an aborted one instead
          // of a normal one.
          throw;
        }
      }(never, std::move(sender)));
      EXPECT_TRUE(co_await eventually([&] { return never.waiting() == 1; }));
    }
    // Leaving the scope may not mean that the task has finished unwinding, so the report is
    // awaited. True means that the wait ended with operation_aborted; a task destroyed without a
    // report would give nullopt.
    EXPECT_EQ(co_await receiver.receive(), true);
    EXPECT_EQ(never.waiting(), 0u);
  }());
}

// Whether work started through `start` (given the wrapped strand) runs while
// `busy`, the strand the wrapped one was made over, is held by a handler
// that waits for that work: a strand that only looked through the outer
// layer would queue the work behind the handler that waits for it.
using Ran = std::shared_ptr<std::promise<void>>;

// The handler posted to busy starts the work and then blocks, so nothing queued on that strand can
// run meanwhile. If the work is done within the wait bound, it ran outside the strand; if it was
// queued behind the handler, the wait times out and the result is false instead of a deadlock.
bool runs_beside(const boost::asio::any_io_executor& busy, const boost::asio::any_io_executor& wrapped,
                 const std::function<void(const boost::asio::any_io_executor&, Ran)>& start) {
  // Shared: work that was queued behind the handler still runs after it.
  auto ran = std::make_shared<std::promise<void>>();
  // The handler uses this and the other locals by reference, which holds because the function does
  // not return before the handler has set the value.
  std::promise<bool> held;
  boost::asio::post(busy, [&] {
    std::future<void> done = ran->get_future();
    start(wrapped, ran);
    held.set_value(done.wait_for(testing::kWaitBound) == std::future_status::ready);
  });
  return held.get_future().get();
}

TEST_F(TaskSetTest, AStrandMadeOverAStrandOfAStrandIsLookedThroughToTheExecutorBeneath) {
  // The direct case: fresh_strand is given the wrapped executor, and its new strand must not
  // depend on the busy one.
  const auto post_on_fresh_strand = [](const boost::asio::any_io_executor& executor, Ran ran) {
    boost::asio::post(fresh_strand(executor), [ran] { ran->set_value(); });
  };
  const auto spawn_in_a_set = [](const boost::asio::any_io_executor& executor, Ran ran) {
    // Dropped at once, cancelling its task: the task runs on its own
    // strand all the same, having nothing to wait for.
    TaskSet<void> set(executor);
    // The task gets its own reference to the promise as a parameter, because the set and this
    // lambda may be gone before it runs.
    set.spawn([](Ran ran) -> Task<void> {
      ran->set_value();
      co_return;
    }(std::move(ran)));
  };
  boost::asio::io_context& io = runtime.io();
  // A strand of the run time, a strand made over that one (as a coroutine
  // on the first makes one for its work), and one over the io_context's
  // own executor type.
  const boost::asio::any_io_executor outer = runtime.make_strand();
  const boost::asio::any_io_executor nested = boost::asio::make_strand(outer);
  // The layers are twice over nested over outer, so looking through a single layer would still end
  // on a strand that a case below keeps busy.
  const boost::asio::any_io_executor twice = boost::asio::make_strand(nested);
  // This strand wraps the io_context's concrete executor type, while nested and twice wrap an
  // any_io_executor, so there is a second strand type to look through.
  const boost::asio::any_io_executor typed = boost::asio::make_strand(io.get_executor());
  const boost::asio::any_io_executor over_typed = boost::asio::make_strand(typed);
  struct Case {
    const char* name;
    boost::asio::any_io_executor busy;
    boost::asio::any_io_executor wrapped;
  };
  // The pairs name the strand to block and the one to start from. Where both are typed, the new
  // work must get off the very strand it was started on.
  for (const Case& each : {Case{"a strand of a strand", outer, nested}, Case{"three strands deep", outer, twice},
                           Case{"three strands deep, the middle one held", nested, twice},
                           Case{"a strand of the io_context's executor", typed, typed},
                           Case{"a strand over that strand", typed, over_typed}}) {
    SCOPED_TRACE(each.name);
    EXPECT_TRUE(runs_beside(each.busy, each.wrapped, post_on_fresh_strand));
    EXPECT_TRUE(runs_beside(each.busy, each.wrapped, spawn_in_a_set));
  }
}

}  // namespace
}  // namespace brackmoor::common::async
