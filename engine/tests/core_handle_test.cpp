// The set-once cell that holds the application core weakly.
#include "engine/core_handle.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

// The engine only names the core; a stand-in is enough to hold references.
namespace brackmoor::core {
// Defines the core type locally so that the test can create and own instances; the marker tells
// one instance from another.
class AppCore {
 public:
  int marker = 0;
};
}  // namespace brackmoor::core

namespace brackmoor::engine {
namespace {

using common::CoreError;

// Expected both before any bind and after the bound core has died, so a caller cannot tell the two
// apart by the error.
const CoreError kUnavailable = CoreError::invalid("The application core is not available.");

TEST(CoreHandleCell, LookupFollowsTheBoundCoreWhileItLives) {
  CoreHandleCell cell;
  EXPECT_EQ(cell.application_core().error(), kUnavailable);

  auto core = std::make_shared<core::AppCore>();
  core->marker = 1;
  ASSERT_TRUE(cell.bind_application_core(core));
  auto found = cell.application_core();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), core.get());
  EXPECT_EQ(core.use_count(), 2);  // the cell itself holds no strong reference
  // The lookup handed out a strong reference. Unless it is dropped here, resetting core below
  // would leave the object alive and the last lookup would still succeed.
  found->reset();

  auto second = std::make_shared<core::AppCore>();
  EXPECT_EQ(cell.bind_application_core(second).error(),
            CoreError::invalid("Application core was already bound."));
  EXPECT_EQ(cell.application_core().value()->marker, 1);

  core.reset();
  EXPECT_EQ(cell.application_core().error(), kUnavailable);
  // An expired core does not free the cell: the bind is spent for good, even though lookups now
  // fail.
  EXPECT_EQ(cell.bind_application_core(second).error(),
            CoreError::invalid("Application core was already bound."));
}

TEST(CoreHandleCell, ExactlyOneOfTwoConcurrentBindsWins) {
  for (int round = 0; round < 100; ++round) {
    CoreHandleCell cell;
    auto a = std::make_shared<core::AppCore>();
    auto b = std::make_shared<core::AppCore>();
    // Holds each thread until both have arrived, so the two binds overlap as closely as possible;
    // repeated rounds vary the interleaving.
    std::latch go(2);
    bool bound_a = false;
    bool bound_b = false;
    std::thread first([&] {
      go.arrive_and_wait();
      bound_a = cell.bind_application_core(a).has_value();
    });
    std::thread second([&] {
      go.arrive_and_wait();
      bound_b = cell.bind_application_core(b).has_value();
    });
    first.join();
    second.join();
    // Both flags are plain bools, each written by one thread and read only after the joins.
    // Unequal means one success and one refusal.
    ASSERT_NE(bound_a, bound_b);
    EXPECT_EQ(cell.application_core().value().get(), bound_a ? a.get() : b.get());
  }
}

}  // namespace
}  // namespace brackmoor::engine
