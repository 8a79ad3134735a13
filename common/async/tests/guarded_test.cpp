#include "common/async/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace brackmoor::common::async
