/*
 * Checks how a semaphore hands out, takes back and refuses permits, and that waiters are served in
 * order. Semaphores are passed by value and the copies share one state, so a test can watch the
 * waiting and available counts while its coroutines hold copies. Many tests poll waiting() before
 * the next step, which fixes the order of events. The last test puts the same rules under load
 * from several strands.
 */
#include "common/async/semaphore.h"

#include "common/async/notifier.h"
#include "common/async/task_set.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "common/errors/internal_failure.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::common::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finish;
using testing::start_here;

class SemaphoreTest : public testing::AsyncTest {};

// Records the order in which waiters get their permits.
struct GrantLog {
  void add(const std::string& name) {
    std::lock_guard lock(mutex);
    names.push_back(name);
  }
  std::vector<std::string> snapshot() {
    // The copy is made under the lock, so the caller compares a list that no longer changes.
    std::lock_guard lock(mutex);
    return names;
  }
  std::mutex mutex;
  std::vector<std::string> names;
};

// The permit is held until the coroutine ends, so the name is logged before the permits go back
// and the next waiter can be served with them. The log is taken by reference and must outlive the
// task.
Task<void> take_and_log(Semaphore semaphore, std::size_t n, std::string name, GrantLog& log) {
  Permit permit = co_await semaphore.acquire(n);
  EXPECT_EQ(permit.count(), n);
  log.add(name);
}

TEST_F(SemaphoreTest, WaitersAreServedInArrivalOrderAndABigHeadHoldsBackSmallerOnes) {
  run([]() -> Task<void> {
    Semaphore semaphore(2);
    GrantLog log;
    auto holder = semaphore.try_acquire(1);
    CO_ASSERT_TRUE(holder);

    // One permit is free, but the head wants two: everyone behind it waits.
    auto big = co_await start_here(take_and_log(semaphore, 2, "big", log));
    // Waiting until each task is queued before starting the next fixes the arrival order that the
    // log is compared with.
    EXPECT_TRUE(co_await eventually([&] { return semaphore.waiting() == 1; }));
    auto small1 = co_await start_here(take_and_log(semaphore, 1, "small1", log));
    EXPECT_TRUE(co_await eventually([&] { return semaphore.waiting() == 2; }));
    auto small2 = co_await start_here(take_and_log(semaphore, 1, "small2", log));
    EXPECT_TRUE(co_await eventually([&] { return semaphore.waiting() == 3; }));
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(1)) << "try_acquire must not jump the queue";

    // Now 1 + 1 = 2 permits are free and big takes both; when it ends, small1 and small2 get one
    // each.
    holder->release();
    co_await finish(big);
    co_await finish(small1);
    co_await finish(small2);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"big", "small1", "small2"}));
    EXPECT_EQ(semaphore.available(), 2u);
    EXPECT_EQ(semaphore.waiting(), 0u);
  }());
}

TEST_F(SemaphoreTest, PermitsGoBackOnDestructionReleaseAndMoveAssignment) {
  Semaphore semaphore(3);
  {
    auto two = semaphore.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_FALSE(semaphore.try_acquire(2));

    Permit moved = std::move(*two);
    // The source drops to 0 and the available count stays at 1, so the two permits have one owner
    // and cannot be returned twice.
    EXPECT_EQ(two->count(), 0u);
    EXPECT_EQ(semaphore.available(), 1u);

    auto one = semaphore.try_acquire(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(semaphore.available(), 0u);
    moved = std::move(*one);  // the two permits held before go back
    // The count goes from 0 to 2, while moved now holds the single permit taken over from one.
    EXPECT_EQ(semaphore.available(), 2u);

    moved.release();
    EXPECT_EQ(moved.count(), 0u);
    EXPECT_EQ(semaphore.available(), 3u);
    // Releasing an empty permit does nothing; otherwise the count would pass the capacity of 3.
    moved.release();
    EXPECT_EQ(semaphore.available(), 3u);
  }
  EXPECT_EQ(semaphore.available(), 3u);
  // Asking for none succeeds with a permit of count 0, which differs from a refusal, an empty
  // optional.
  auto none = semaphore.try_acquire(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->count(), 0u);
}

TEST_F(SemaphoreTest, APermitAbsorbsOnlyPermitsOfItsOwnSemaphore) {
  Semaphore semaphore(5);
  Semaphore other(5);
  Permit held;
  EXPECT_TRUE(held.absorb(std::move(*semaphore.try_acquire(2))));  // an empty permit takes any
  auto more = semaphore.try_acquire(1);
  ASSERT_TRUE(more);
  EXPECT_TRUE(held.absorb(std::move(*more)));
  EXPECT_EQ(held.count(), 3u);
  // The source is emptied by the absorb, 2 + 1 = 3, so the permit is not returned a second time
  // when more is destroyed.
  EXPECT_EQ(more->count(), 0u);
  // Absorbing an empty permit succeeds and changes nothing: the count is still 3 below.
  EXPECT_TRUE(held.absorb(Permit()));

  auto foreign = other.try_acquire(4);
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(held.absorb(std::move(*foreign)));
  // A refused absorb leaves its argument whole in spite of the std::move, so the four permits can
  // still go back to their own semaphore.
  EXPECT_EQ(foreign->count(), 4u);
  EXPECT_EQ(held.count(), 3u);

  held.release();
  EXPECT_EQ(semaphore.available(), 5u) << "the absorbed permits go back with the rest";
  foreign->release();
  EXPECT_EQ(other.available(), 5u);
}

TEST_F(SemaphoreTest, AcquireAbandonedByATimeoutOrALostRaceLeavesNothingBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([]() -> Task<void> {
    Semaphore semaphore(1);
    auto holder = semaphore.try_acquire();
    CO_ASSERT_TRUE(holder);

    auto timed_out = co_await with_timeout(semaphore.acquire(), 1ms);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(semaphore.waiting(), 0u);

    Notifier other;
    // The notification is stored, so the right side of the race ends at once with index 1, while
    // the acquire cannot succeed as long as holder has the permit.
    other.notify_one();
    auto raced = co_await (semaphore.acquire() || other.wait());
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(semaphore.waiting(), 0u);

    holder->release();
    EXPECT_EQ(semaphore.available(), 1u) << "a permit went to an abandoned waiter";
  }());
}

// The permit is handed over, and the waiter's race is lost, in one strand
// turn: the grant is already posted when cancellation arrives.
TEST_F(SemaphoreTest, PermitHandedToAWaiterThatLosesTheRaceComesBack) {
  using namespace boost::asio::experimental::awaitable_operators;
  run([]() -> Task<void> {
    Semaphore semaphore(1);
    Notifier other;
    auto holder = semaphore.try_acquire();
    CO_ASSERT_TRUE(holder);

    auto race = co_await start_here([](Semaphore semaphore, Notifier other) -> Task<std::size_t> {
      auto result = co_await (other.wait() || semaphore.acquire());
      co_return result.index();
    }(semaphore, other));
    EXPECT_TRUE(co_await eventually([&] { return semaphore.waiting() == 1 && other.waiting() == 1; }));

    // There is no co_await between this line and the next, so the racing coroutine, which shares
    // the strand, cannot run in between; a suspension here would let the cancellation come before
    // the grant.
    other.notify_one();  // completes first: the notifier branch wins
    holder->release();   // grants the acquire branch, then it is cancelled
    EXPECT_EQ(co_await finish(race), 0u);
    // The permit granted to the losing branch must come back; a lost one would keep the count at 0
    // until the poll gives up.
    EXPECT_TRUE(co_await eventually([&] { return semaphore.available() == 1; }));
    EXPECT_EQ(semaphore.waiting(), 0u);
  }());
}

TEST_F(SemaphoreTest, CloseFailsWaitersAndLaterAcquiresButHeldPermitsStillReturn) {
  run([]() -> Task<void> {
    Semaphore semaphore(1);
    auto holder = semaphore.try_acquire();
    CO_ASSERT_TRUE(holder);
    auto waiter = co_await start_here([](Semaphore semaphore) -> Task<void> {
      co_await semaphore.acquire();
    }(semaphore));
    EXPECT_TRUE(co_await eventually([&] { return semaphore.waiting() == 1; }));

    semaphore.close();
    EXPECT_TRUE(semaphore.is_closed());
    try {
      // finish rethrows the waiter's exception through the future. No permit has come free yet, so
      // the failure is due to close alone.
      co_await finish(waiter);
      ADD_FAILURE() << "the waiter should fail";
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    try {
      co_await semaphore.acquire();
      ADD_FAILURE() << "acquire after close should fail";
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
    }
    holder->release();
    // A free permit in a closed semaphore still counts as available, yet try_acquire refuses to
    // hand it out.
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_FALSE(semaphore.try_acquire());
  }());
}

TEST_F(SemaphoreTest, RequestsBeyondTheCapacityFailAtOnce) {
  Semaphore semaphore(2);
  EXPECT_FALSE(semaphore.try_acquire(3));
  // Three permits can never be free at a capacity of 2, so a queued request would wait for ever;
  // it throws instead, and the counts below show no trace of it.
  EXPECT_THROW(run(semaphore.acquire(3)), InternalFailure);
  EXPECT_EQ(semaphore.available(), 2u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

// Many strands hammer one semaphore, some giving up through short timeouts;
// the holders never exceed the capacity and every permit comes back.
TEST_F(SemaphoreTest, StressNeverExceedsCapacityAndReturnsEveryPermit) {
  constexpr std::size_t kCapacity = 3;
  constexpr int kWorkers = 8;
  constexpr int kRounds = 400;
  Semaphore semaphore(kCapacity);
  // Counts permits, not holders. It is raised after an acquire and lowered before the permit is
  // destroyed, so it never exceeds what is really held, and a peak above the capacity is a true
  // violation.
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<int> granted{0};

  run([&]() -> Task<void> {
    TaskSet<void> workers(runtime.executor());
    for (int w = 0; w < kWorkers; ++w) {
      workers.spawn([](Semaphore semaphore, int w, std::atomic<std::size_t>& held, std::atomic<std::size_t>& peak,
                       std::atomic<int>& granted) -> Task<void> {
        for (int round = 0; round < kRounds; ++round) {
          // Sizes run from 1 to the capacity and shift with worker and round: worker 2 in round 3
          // asks for 1 + 5 % 3 = 3.
          const std::size_t n = 1 + static_cast<std::size_t>((w + round) % kCapacity);
          std::optional<Permit> permit;
          // Every fifth round, 80 of each worker's 400, may give up after 50 microseconds, which
          // mixes abandoned waits with granted ones.
          if (round % 5 == 0) {
            permit = co_await with_timeout(semaphore.acquire(n), 50us);
          } else {
            permit = co_await semaphore.acquire(n);
          }
          // A timed-out acquire holds nothing, so it must not touch the counters.
          if (!permit) continue;
          const std::size_t now = held.fetch_add(n) + n;
          std::size_t seen = peak.load();
          // A failed exchange reloads seen, so the loop ends once now is stored or another worker
          // has recorded a value at least as high.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          granted.fetch_add(1);
          held.fetch_sub(n);
        }
      }(semaphore, w, held, peak, granted));
    }
    // An exception in a worker arrives as another kind of outcome and fails the test; the loop
    // ends when the set is empty.
    while (auto outcome = co_await workers.next()) {
      EXPECT_EQ(outcome->kind, TaskOutcomeKind::Value);
    }
  }());

  EXPECT_LE(peak.load(), kCapacity);
  // Without a single grant the peak check above would pass while proving nothing.
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(semaphore.available(), kCapacity);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

}  // namespace
}  // namespace brackmoor::common::async
