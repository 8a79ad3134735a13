// Ranked locks of one family are taken in their order: a lock taken while
// the thread holds it or one ranked after it stops the program naming both
// places; families are apart, and other threads are free.
#include "common/async/ranked_guarded.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::common::async {

// A lower number is taken earlier: Shelf (0), then Box (1), then Label (2). The names below must
// stay in the same order.
enum class ShelfLock : unsigned { Shelf = 0, Box = 1, Label = 2 };
enum class OtherLock : unsigned { Only = 0 };

// A specialization must stand in a namespace enclosing its primary template, so these are kept out
// of the unnamed namespace below. The strings are the ones the expected death messages quote.
template <>
struct LockOrder<ShelfLock> {
  static constexpr std::array<const char*, 3> names = {"the shelf lock", "the box lock", "the label lock"};
};
template <>
struct LockOrder<OtherLock> {
  static constexpr std::array<const char*, 1> names = {"the other lock"};
};

namespace {

// One lock for each shelf rank and one of the other family; the numbers 1, 3 and 4 add up to the 8
// checked below.
struct Locks {
  RankedGuarded<int, ShelfLock::Shelf> shelf{1};
  RankedGuarded<std::string, ShelfLock::Box> box{std::string("box")};
  RankedGuarded<int, ShelfLock::Label> label{3};
  RankedGuarded<int, OtherLock::Only> other{4};
};

class RankedGuardedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the checks no wrong order stops the program, so the death tests could not pass;
    // skipping in SetUp keeps the test body from running.
    if (!kLockOrderChecks) GTEST_SKIP() << "this build checks no lock order";
    // This style runs the death test in a freshly started process instead of a bare fork, which
    // matters once the program has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  Locks locks;
};

TEST_F(RankedGuardedTest, ALockTakenAgainstTheOrderStopsTheProgramNamingBoth) {
  struct Case {
    const char* name;
    std::function<void(Locks&)> take;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"shelf after box",
       [](Locks& l) {
         // Rank 1 is held when rank 0 is asked for, so the second line must stop the program.
         auto box = l.box.lock();
         auto shelf = l.shelf.lock();
       },
       "the shelf lock was taken while this thread holds the box lock taken at .*ranked_guarded_test.cpp:[0-9]+; "
       "the order is the shelf lock, then the box lock, then the label lock"},
      {"box after label",
       [](Locks& l) {
         auto label = l.label.lock();
         auto box = l.box.lock();
       },
       "the box lock was taken while this thread holds the label lock"},
      {"the box lock twice",
       [](Locks& l) {
         auto box = l.box.lock();
         // An equal rank is refused like an earlier one, and the variant that accepts a poisoned
         // lock is checked as well.
         auto again = l.box.lock_even_if_poisoned();
       },
       "the box lock was taken while this thread holds the box lock"},
      {"shelf after a moved label",
       [](Locks& l) {
         auto label = l.label.lock();
         // The mark goes with the moved guard: label is given up, yet rank 2 is still held through
         // moved.
         auto moved = std::move(label);
         auto shelf = l.shelf.lock_unless_poisoned();
       },
       "the shelf lock was taken while this thread holds the label lock"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    // The statement runs in a child process, so the locks it takes leave the parent's untouched
    // for the next case. The expected text is a pattern searched for in the child's error output,
    // so part of the message is enough.
    EXPECT_DEATH(entry.take(locks), entry.expected);
  }
}

TEST_F(RankedGuardedTest, LocksInTheOrderOrLetGoOrOfAnotherFamilyOrThreadAreFree) {
  {
    auto shelf = locks.shelf.lock();
    auto label = locks.label.lock();  // a rank may be skipped
    auto other = locks.other.lock();  // another family has its own order
    EXPECT_EQ(*shelf + *label + *other, 8);
  }
  {
    auto box = locks.box.lock();
    box->append("ed");
  }
  // Let go, the box lock no longer stands in the shelf lock's way.
  auto shelf = locks.shelf.lock();
  // The temporary guard lives until the end of the full expression; shelf (0) before box (1) is in
  // order.
  EXPECT_EQ(*locks.box.lock(), "boxed");

  // Another thread's holdings are its own.
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    auto label = locks.label.lock();
    held.set_value();
    done.get_future().wait();
  });
  // Waiting here makes sure the other thread holds the label lock while the marks are read;
  // otherwise a false answer could just mean it had not started.
  held.get_future().wait();
  EXPECT_TRUE(LockMarks<ShelfLock>::held(ShelfLock::Shelf));
  // The label lock is held at this moment, but by the other thread, so this thread's marks do not
  // show it.
  EXPECT_FALSE(LockMarks<ShelfLock>::held(ShelfLock::Label));
  done.set_value();
  holder.join();
}

TEST_F(RankedGuardedTest, AHolderThatFailsPoisonsTheRankedLockAndLetsItsMarkGo) {
  EXPECT_THROW(
      {
        auto box = locks.box.lock();
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(locks.box.poisoned());
  EXPECT_FALSE(locks.box.lock_unless_poisoned().has_value());
  // Unwinding destroyed the guard, which poisoned the lock but also cleared the mark. A mark left
  // at rank 1 would make the shelf lock below, rank 0, stop the program.
  EXPECT_FALSE(LockMarks<ShelfLock>::held(ShelfLock::Box));
  auto shelf = locks.shelf.lock();
}

}  // namespace
}  // namespace brackmoor::common::async
