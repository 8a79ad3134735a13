#include "common/async/notifier.h"

#include "common/async/tests/support/async_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <vector>

namespace brackmoor::common::async {
namespace {

using testing::eventually;
using testing::finish;
using testing::is_ready;
using testing::start_here;

class NotifierTest : public testing::AsyncTest {};

TEST_F(NotifierTest, NotifyWithoutWaitersStoresOnePermitOnly) {
  run([]() -> Task<void> {
    Notifier notifier;
    notifier.notify_one();
    notifier.notify_one();
    co_await notifier.wait();  // the stored permit

    auto second = co_await start_here(notifier.wait());
    EXPECT_TRUE(co_await eventually([&] { return notifier.waiting() == 1; }));
    EXPECT_FALSE(is_ready(second)) << "two notifications store a single permit";
    notifier.notify_one();
    co_await finish(second);
  }());
}

TEST_F(NotifierTest, NotifyOneWakesWaitersOneAtATimeInArrivalOrder) {
  run([]() -> Task<void> {
    Notifier notifier;
    std::vector<std::future<void>> waiters;
    for (std::size_t i = 0; i < 3; ++i) {
      waiters.push_back(co_await start_here(notifier.wait()));
      EXPECT_TRUE(co_await eventually([&] { return notifier.waiting() == i + 1; }));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      notifier.notify_one();
      co_await finish(waiters[i]);
      EXPECT_EQ(notifier.waiting(), 2 - i);
    }
  }());
}

TEST_F(NotifierTest, NotifyAllWakesCurrentWaitersAndStoresNothing) {
  run([]() -> Task<void> {
    Notifier notifier;
    auto first = co_await start_here(notifier.wait());
    auto second = co_await start_here(notifier.wait());
    EXPECT_TRUE(co_await eventually([&] { return notifier.waiting() == 2; }));
    notifier.notify_all();
    co_await finish(first);
    co_await finish(second);

    auto later = co_await start_here(notifier.wait());
    EXPECT_TRUE(co_await eventually([&] { return notifier.waiting() == 1; }));
    EXPECT_FALSE(is_ready(later));
    notifier.notify_one();
    co_await finish(later);
  }());
}

// A wake handed to a wait that loses its race before resuming is passed on.
TEST_F(NotifierTest, AWakeGivenToAnAbandonedWaitIsNotLost) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([]() -> Task<void> {
    Notifier notifier;
    Notifier winner;
    auto race = co_await start_here([](Notifier notifier, Notifier winner) -> Task<std::size_t> {
      auto result = co_await (winner.wait() || notifier.wait());
      co_return result.index();
    }(notifier, winner));
    EXPECT_TRUE(co_await eventually([&] { return notifier.waiting() == 1 && winner.waiting() == 1; }));

    winner.notify_one();    // resumes first: this branch wins
    notifier.notify_one();  // handed to the other branch, which is then cancelled
    EXPECT_EQ(co_await finish(race), 0u);
    co_await notifier.wait();  // the wake was stored again, so this does not hang
  }());
}

TEST_F(NotifierTest, WaitSinceSeesAWakeBetweenTheReadAndTheWait) {
  run([]() -> Task<void> {
    Notifier notifier;
    auto seen = notifier.generation();
    notifier.notify_all();  // after the read, before the wait: not lost
    co_await notifier.wait_since(seen);

    seen = notifier.generation();
    notifier.notify_one();  // a stored permit does not end a wait_since
    auto waiter = co_await start_here(notifier.wait_since(seen));
    EXPECT_TRUE(co_await eventually([&] { return notifier.waiting() == 1; }));
    EXPECT_FALSE(is_ready(waiter));
    notifier.notify_all();
    co_await finish(waiter);
    co_await notifier.wait();  // the permit is still there
  }());
}

}  // namespace
}  // namespace brackmoor::common::async
