/*
 * Checks a value that is reached through the holder its lock returns, and how that lock is
 * poisoned when a holder is destroyed by an exception thrown during its life. Other threads are
 * used where a test needs a second user, to change the value during a wait or to try a lock
 * already held.
 */
#include "common/async/guarded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <thread>

namespace brackmoor::common::async {
namespace {

TEST(GuardedTest, AHolderThatFailsPoisonsTheLockForEveryLaterUser) {
  Guarded<int> cell(1);
  { *cell.lock() += 1; }
  EXPECT_EQ(*cell.lock(), 2);
  EXPECT_FALSE(cell.poisoned());

  EXPECT_THROW(
      {
        auto held = cell.lock();
        *held = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(cell.poisoned());
  EXPECT_THROW((void)cell.lock(), common::InternalFailure);
}

TEST(GuardedTest, ALockTakenWhileUnwindingAnotherFailureIsNotPoisonedByIt) {
  Guarded<int> cell(0);
  struct TakesLockInDestructor {
    Guarded<int>* cell;
    // Runs during unwinding, so an exception is already in flight when the lock is taken. A holder
    // that only asked whether one is in flight on release would poison the cell here.
    ~TakesLockInDestructor() { *cell->lock() = 7; }
  };
  EXPECT_THROW(
      {
        TakesLockInDestructor guard{&cell};
        throw std::runtime_error("unrelated");
      },
      std::runtime_error);
  EXPECT_FALSE(cell.poisoned());
  EXPECT_EQ(*cell.lock(), 7);
}

TEST(GuardedTest, AHolderWaitsWithoutTheLockUntilTheValueIsReady) {
  Guarded<int> cell(0);
  std::condition_variable changed;
  std::thread writer([&] {
    for (int step = 1; step <= 3; ++step) {
      *cell.lock() = step;
      changed.notify_all();
    }
  });
  {
    auto held = cell.lock();
    // The wait has to give up the lock while it sleeps, or the writer could not store its next
    // step. The predicate also covers a writer that finished first: the value stays 3, so no
    // notification is needed.
    held.wait(changed, [](int value) { return value == 3; });
    EXPECT_EQ(*held, 3);
  }
  writer.join();

  // A bounded wait answers whether the value became ready.
  auto held = cell.lock();
  EXPECT_FALSE(held.wait_for(changed, std::chrono::milliseconds(1), [](int value) { return value == 4; }));
  EXPECT_TRUE(held.wait_until(changed, std::chrono::steady_clock::now(), [](int value) { return value == 3; }));
}

TEST(GuardedTest, ATryTakesAFreeLockAnswersNothingWhileAnotherHoldsItAndFailsOnAPoisonedOne) {
  Guarded<int> cell(1);
  auto tried_elsewhere = [&] {
    std::optional<int> seen;
    std::thread([&] {
      // The first star opens the optional, the second reaches the value through the holder. The
      // thread is joined before `seen` is returned, so the read is ordered after the write.
      if (auto held = cell.try_lock()) seen = **held;
    }).join();
    return seen;
  };
  EXPECT_EQ(tried_elsewhere(), 1);
  {
    auto held = cell.lock();
    *held = 2;
    EXPECT_EQ(tried_elsewhere(), std::nullopt);
  }
  EXPECT_EQ(tried_elsewhere(), 2);
  EXPECT_THROW(
      {
        auto held = cell.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_THROW((void)cell.try_lock(), common::InternalFailure);
}

}  // namespace
}  // namespace brackmoor::common::async
