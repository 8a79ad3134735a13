// A page whose main thread spins for good, open in a tab of its own on
// Debian's Chromium behind the proxy, holds up no operation on the other
// page: that page is observed, its navigation state and console read and
// its button clicked, round after round, each within a bound far below any
// time limit of the callers'.
#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/element_actions.h"
#include "browser-controller/pages/navigation.h"
#include "browser-controller/pages/observation.h"
#include "browser-controller/pages/page_reads.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "browser-controller/pages/tests/origin_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace brackmoor::browser::testing {
namespace {

using common::async::CancellationToken;

/// What an operation on a page that answers needs at the most, on a loaded machine.
constexpr std::chrono::milliseconds kOperationBound{10'000};

class BusyPageChromiumTest : public ChromiumPagesFixture {
 protected:
  /// `operation`'s result, run with a token that fires once the bound is
  /// up: an operation held up by the busy page ends cancelled.
  template <class Operation>
  auto bounded(Operation operation, std::chrono::milliseconds bound = kOperationBound) {
    CancellationToken token;
    std::promise<void> ended;
    std::thread watch([token, bound, waited = ended.get_future()] {
      if (waited.wait_for(bound) == std::future_status::timeout) token.cancel();
    });
    auto result = run(operation(token));
    ended.set_value();
    watch.join();
    return result;
  }
};

TEST_F(BusyPageChromiumTest, APageThatSpinsHoldsUpNoOperationOnAnother) {
  const std::string first = state().selected_page_id;
  auto loaded = run(navigate_page(controller(), origin->url("/site-index.html"), {}));
  ASSERT_TRUE(loaded) << loaded.error().text();
  const std::string busy = open("/site-busy.html");
  ASSERT_NE(busy, first);
  // Its script starts spinning once the page has loaded: it is observed no more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stuck = bounded([&](CancellationToken token) { return observe_page(controller(), token); },
                       std::chrono::milliseconds(1500));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), BrowserControllerErrorKind::Cancelled) << stuck.error().text();
  auto selected = run(select_owned_page(controller(), first, {}));
  ASSERT_TRUE(selected) << selected.error().text();

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto observed = bounded([&](CancellationToken token) { return observe_page(controller(), token); });
    ASSERT_TRUE(observed) << observed.error().text();
    EXPECT_EQ(observed->tab_id, first);
    ASSERT_FALSE(observed->data.elements.empty());
    const ActionableElement& button = observed->data.elements.front();
    EXPECT_EQ(button.name, "Press me");

    auto navigation = bounded([&](CancellationToken token) { return read_page_navigation(controller(), token); });
    ASSERT_TRUE(navigation) << navigation.error().text();
    EXPECT_EQ(navigation->url, origin->url("/site-index.html"));
    auto console = bounded([&](CancellationToken token) { return current_page_console_entries(controller(), token); });
    ASSERT_TRUE(console) << console.error().text();

    auto clicked = bounded([&](CancellationToken token) {
      return click_element(controller(), first, observed->revision, button.reference, token);
    });
    ASSERT_TRUE(clicked) << clicked.error().text();
  }
  EXPECT_EQ(evaluate(entry(first).page, "document.title"), boost::json::value("clicked"));
  // The busy page is still there, still spinning.
  EXPECT_TRUE(live(entry(busy).target_id));
}

}  // namespace
}  // namespace brackmoor::browser::testing
