// The registry helpers and the stored live-view size, without a browser.
#include "browser-controller/pages/controller_state.h"

#include "common/async/tests/support/async_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

PageEntry entry_named(std::string id, std::uint64_t revision) {
  return PageEntry{.id = std::move(id),
                   .target_id = "T-" + std::to_string(revision),
                   .references = {"e1", "e2"},
                   .revision = revision,
                   .mutation_revision = 3,
                   .navigation_pending = false,
                   .title = {},
                   .url = {},
                   .page = DevToolsSession(nullptr)};
}

TEST(ControllerStateHelpers, InvalidatingRaisesTheRevisionAndForgetsTheReferences) {
  ControllerState state;
  state.pages.push_back(entry_named("one", 0));
  state.pages.push_back(entry_named("two", 5));
  invalidate_page_references(state.pages[0]);
  EXPECT_EQ(state.pages[0].revision, 1u);
  EXPECT_TRUE(state.pages[0].references.empty());
  EXPECT_EQ(state.pages[1].revision, 5u);
  EXPECT_EQ(state.pages[1].references.size(), 2u);
  invalidate_all_references(state);
  EXPECT_EQ(state.pages[0].revision, 2u);
  EXPECT_EQ(state.pages[1].revision, 6u);
  EXPECT_TRUE(state.pages[1].references.empty());
  EXPECT_EQ(state.pages[1].mutation_revision, 3u);
}

TEST(ControllerStateHelpers, TheSelectedEntryIsTheFirstWhoseIdMatchesExactly) {
  ControllerState state;
  state.pages.push_back(entry_named("one", 0));
  state.pages.push_back(entry_named("two", 1));
  state.pages.push_back(entry_named("two", 2));
  struct Case {
    std::string selected;
    std::optional<std::uint64_t> revision;  // of the entry found
  };
  const std::vector<Case> cases = {{"one", 0}, {"two", 1}, {"TWO", std::nullopt}, {"tw", std::nullopt},
                                   {"", std::nullopt}};
  for (const Case& each : cases) {
    SCOPED_TRACE(each.selected);
    state.selected_page_id = each.selected;
    const auto found = selected_page_entry(state);
    ASSERT_EQ(found.has_value(), each.revision.has_value());
    if (found) {
      EXPECT_EQ((*found)->revision, *each.revision);
    } else {
      EXPECT_EQ(found.error().text(), "browser operation failed: no selected page is available");
    }
  }
}

class StoredViewportTest : public common::async::testing::AsyncTest {
 protected:
  BrowserController controller{std::make_unique<OwnedBrowser>(nullptr), PageState{}};
};

TEST_F(StoredViewportTest, SizesOutOfRangeAreRefusedBeforeTheLockAndOthersStored) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    bool accepted;
  };
  const std::vector<Case> cases = {{8'192, 8'192, true}, {1, 1, true},        {1'280, 720, true},
                                   {0, 600, false},      {8'193, 600, false}, {600, 0, false},
                                   {600, 8'193, false}};
  for (const Case& each : cases) {
    SCOPED_TRACE(std::to_string(each.width) + "x" + std::to_string(each.height));
    controller.pages->state.live_view_viewport.reset();
    std::optional<common::async::Permit> held;
    if (!each.accepted) held = controller.pages->lock.try_acquire();  // a refusal takes no lock
    auto set = run(set_page_viewport(controller, each.width, each.height, {}));
    held.reset();
    ASSERT_EQ(set.has_value(), each.accepted) << (set ? "" : set.error().text());
    if (each.accepted) {
      ASSERT_TRUE(controller.pages->state.live_view_viewport);
      EXPECT_EQ(controller.pages->state.live_view_viewport->width, each.width);
      EXPECT_EQ(controller.pages->state.live_view_viewport->height, each.height);
    } else {
      EXPECT_EQ(set.error().text(), "browser operation failed: viewport size is out of range");
      EXPECT_FALSE(controller.pages->state.live_view_viewport);
    }
  }
}

TEST_F(StoredViewportTest, WithoutAStoredSizeNothingIsSentAndAFiredTokenIsCancelled) {
  auto nothing = run(apply_stored_viewport(std::nullopt, DevToolsSession(nullptr), {}));
  EXPECT_TRUE(nothing);
  common::async::CancellationToken fired;
  fired.cancel();
  auto locked = run(lock_controller_state(controller, fired));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), BrowserControllerErrorKind::Cancelled);
  auto sized = run(set_page_viewport(controller, 800, 600, fired));
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().kind(), BrowserControllerErrorKind::Cancelled);
}

}  // namespace
}  // namespace brackmoor::browser
