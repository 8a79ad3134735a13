// The engine's NativeEnvironment over the app lock and a core reached
// through its handle cell.
#include "engine/provider_runtime/app_native_environment.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "services/lock/app_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace brackmoor::engine {
namespace {

// Supplies locks whose state comes from the epoch alone: the clock is fixed at 0 and no record is
// passed in.
class AppNativeEnvironmentTest : public core::testing::CoreTest {
 protected:
  /// A lock at `epoch`, with no record file behind it.
  std::shared_ptr<services::PrivacyLock> lock_at(std::uint64_t epoch) {
    return std::make_shared<services::PrivacyLock>(data.path() / "app-lock.json", [] { return std::int64_t{0}; },
                                                   runtime.blocking_pool(), std::nullopt, epoch);
  }
};

TEST_F(AppNativeEnvironmentTest, UnlockedWhileTheEpochsLowestBitIsClear) {
  const auto cell = std::make_shared<core::CoreHandleCell>();
  // Odd epochs mean locked. The pairs 2 and 3, then 6 and 7, differ only in the lowest bit, so
  // they show that higher bits have no say: 6 is binary 110 and unlocked, 7 is 111 and locked.
  for (const auto& [epoch, unlocked] : {std::pair{0u, true}, {1u, false}, {2u, true}, {3u, false}, {6u, true}, {7u, false}}) {
    SCOPED_TRACE(epoch);
    EXPECT_EQ(AppNativeEnvironment("skill", cell, lock_at(epoch)).is_unlocked(), unlocked);
  }
  // The lock is read at each call, not when the environment is made.
  const auto lock = lock_at(2);
  const AppNativeEnvironment environment("skill", cell, lock);
  std::uint64_t expected = 2;
  // Moving the epoch from 2 to 3 sets the lowest bit on the lock that the environment already
  // holds, so a state cached at construction would fail the next check.
  ASSERT_TRUE(lock->swap_epoch(expected, 3));
  EXPECT_FALSE(environment.is_unlocked());
}

TEST_F(AppNativeEnvironmentTest, ExecutionSettingsComeFromTheOpenCoreOnly) {
  EXPECT_EQ(AppNativeEnvironment("skill", std::make_shared<core::CoreHandleCell>(), lock_at(0)).execution_settings(),
            std::nullopt)
      << "no core bound yet";

  auto core = open();
  with_workspace(*core, [](core::WorkspaceState& workspace) {
    // Both settings are changed in the open workspace, so the values read back below can be traced
    // to this core.
    workspace.execution.max_tool_calls_between_updates = 7;
    workspace.execution.detect_loops = false;
  });
  const AppNativeEnvironment environment("The reporting skill.", core->handle_cell, lock_at(0));
  const auto settings = environment.execution_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->max_tool_calls_between_updates, 7u);
  EXPECT_FALSE(settings->detect_loops);
  EXPECT_EQ(environment.reporting_skill(), "The reporting skill.");

  // The core object still exists at this point, so this covers a core that can be reached but is
  // closing; the reset below covers one that is gone.
  core::begin_core_shutdown(*core);
  EXPECT_EQ(environment.execution_settings(), std::nullopt) << "a closing core";
  // The cell is copied out first because the core pointer can no longer be followed after the
  // reset.
  const auto cell = core->handle_cell;
  core.reset();
  ASSERT_FALSE(cell->application_core()) << "the test expects the core to be gone";
  EXPECT_EQ(environment.execution_settings(), std::nullopt);
}

}  // namespace
}  // namespace brackmoor::engine
