// The controller's record: the per-target entry stores' two bounds and the
// page-state lock's race against its caller's token.
#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/entry_store.h"

#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

namespace brackmoor::browser {
namespace {

// Puts n into the message, so a test can tell which entries were kept.
ConsoleEntry entry(int n) { return ConsoleEntry{"log", "entry " + std::to_string(n), "about:blank", n, 0}; }

TEST(EntryStore, AQueueKeepsItsLastHundredOldestFirstAndAStoreTwentyFourTargets) {
  EntryStore store;
  // Records 101 entries, 0 to 100, one more than the queue holds; entry 0 is pushed out and entry
  // 1 becomes the oldest.
  for (int n = 0; n <= 100; ++n) record_console_entry(store, "T0", entry(n));
  const auto kept = store.entries("T0");
  ASSERT_EQ(kept.size(), kEntriesPerTarget);
  EXPECT_EQ(kept.front().message, "entry 1");
  EXPECT_EQ(kept.back().message, "entry 100");

  // T1 to T23 join T0, which fills the store with 24 targets.
  for (int target = 1; target < 24; ++target) record_console_entry(store, "T" + std::to_string(target), entry(target));
  EXPECT_EQ(store.target_count(), kEntryStoreTargets);
  // A 25th target is turned away; no older target is evicted to make room.
  record_console_entry(store, "T24", entry(24));
  EXPECT_TRUE(store.entries("T24").empty());
  EXPECT_EQ(store.target_count(), kEntryStoreTargets);
  record_console_entry(store, "T23", entry(99));  // a known target still takes entries
  // One entry from the filling loop and the one just added.
  EXPECT_EQ(store.entries("T23").size(), 2u);
}

class PageStateLockTest : public common::async::testing::AsyncTest {
 protected:
  // Built with a null pool and no child process, as these tests use only the page state and its
  // lock.
  BrowserController controller{std::make_unique<OwnedBrowser>(nullptr), PageState{}};
};

TEST_F(PageStateLockTest, AFiredTokenLosesEvenAFreeLockAndAWaitEndsWhenItFires) {
  common::async::CancellationToken fired;
  fired.cancel();
  auto refused = run(lock_page_state(controller, fired));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "browser startup was cancelled");

  common::async::CancellationToken waiting;
  run([&]() -> common::async::Task<void> {
    // The guard lives until this coroutine ends, so the second request cannot get the lock and
    // only its token can end its wait.
    auto held = co_await lock_page_state(controller, {});
    CO_ASSERT_TRUE(held.has_value());
    (*held)->selected_page_id = "held";
    auto second = co_await common::async::testing::start_here(lock_page_state(controller, waiting));
    waiting.cancel();
    auto outcome = co_await common::async::testing::finish(second);
    EXPECT_FALSE(outcome);
  }());
  // The guard is gone and the cancelled waiter must not have kept the lock; reading "held" back
  // shows the earlier write persisted.
  auto free = run(lock_page_state(controller, {}));
  ASSERT_TRUE(free);
  EXPECT_EQ((*free)->selected_page_id, "held");
}

}  // namespace
}  // namespace brackmoor::browser
