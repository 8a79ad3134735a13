// The desktop host's project memory before a memory store exists: listings
// find no records, and the app lock refuses them as it will then.
#include "app-core/core/core_work.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"
#include "engine/host/unserved_roles.h"
#include "services/lock/app_lock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace brackmoor::engine::host {
namespace {

// Checks what the host answers to project memory operations, with an app lock built on a temporary
// folder, a clock fixed at zero and a chosen epoch. In these tests epoch 0 leaves the app unlocked
// and epoch 1 locks it.
class HostProjectMemoryTest : public common::async::testing::AsyncTest {
 protected:
  UnservedRoles host_at(std::uint64_t epoch) {
    return UnservedRoles(std::make_shared<services::PrivacyLock>(
        data.path() / "app-lock.json", [] { return std::int64_t{0}; }, runtime.blocking_pool(), std::nullopt, epoch));
  }

  common::os::testing::TempDir data;
};

TEST_F(HostProjectMemoryTest, AListingFindsNoRecordsWhileTheAppIsUnlocked) {
  UnservedRoles unlocked = host_at(0);
  EXPECT_EQ(unlocked.project_memory_operation("list", "p1", "c1", {}, {}),
            common::testing::parse(R"({"records":[],"total":0})"));
  // Only "list" gets an empty result. A search is refused as unavailable even while the app is
  // unlocked.
  const auto search = unlocked.project_memory_operation("search", "p1", "c1", {}, {});
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error(), common::CoreError::invalid(std::string(core::kActionUnavailableText)));

  UnservedRoles locked = host_at(1);
  // The same call that succeeded above, so the lock alone makes the difference and is checked
  // before the empty listing is given.
  const auto refused = locked.project_memory_operation("list", "p1", "c1", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Wrenhollow is locked. Unlock it to continue.");
}

}  // namespace
}  // namespace brackmoor::engine::host
