// A model's click through the tool provider against what clears the
// snapshot it refers to: a navigation, the page state's refresh noticing a
// new address, and a page that changes under the click. Each round starts
// both at once on strands of their own, over Debian's Chromium, many rounds
// over; this program is also the browser unit's run under ThreadSanitizer.
// Every click ends in one of its three outcomes, and afterwards no snapshot
// is left, no state event showed one, and the page took exactly the clicks
// that were answered as done.
#include "browser-controller/launch/tests/launch_fixture.h"
#include "common/json/json.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/shared_browser_reads.h"
#include "engine/browser/tests/support/shared_browser_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace shared_browser_race_test {

namespace bj = boost::json;
using core::testing::parse;
using testing::evaluate_in_page;

constexpr const char* kActed = "acted";
constexpr int kRounds = 20;

/// Counts, across navigations of the origin, the clicks any button of the
/// page takes; set up once per loaded page.
constexpr const char* kCountClicks =
    "if (!window.countingClicks) {"
    "  window.countingClicks = true;"
    "  document.addEventListener('click', (event) => {"
    "    if (event.target.tagName === 'BUTTON') sessionStorage.clicks = String(Number(sessionStorage.clicks || 0) + 1);"
    "  }, true);"
    "} 0";
constexpr const char* kClicksTaken = "Number(sessionStorage.clicks || 0)";

/// What clears the snapshot while the click runs.
enum class Rival {
  /// "browser_navigate" to the page at a new address.
  Navigation,
  /// The page's address changed (no change to its document) before the
  /// round; the refresh the live surface runs notices it.
  AddressRefresh,
  /// The button replaced by a copy and the address changed, then the refresh.
  PageChange,
};

struct RivalCase {
  const char* name;
  Rival rival;
};

constexpr RivalCase kRivals[] = {
    {"a navigation", Rival::Navigation},
    {"the refresh noticing a new address", Rival::AddressRefresh},
    {"the page changing under the click", Rival::PageChange},
};

/// The call's answer: "acted" for a done click, else the refusal's text.
std::string outcome_of(const Result<core::ToolOutcome>& outcome) {
  if (!outcome) return outcome.error().display();
  const bj::object* answer = outcome->result.if_object();
  const bj::value* acted = answer != nullptr ? answer->if_contains("acted") : nullptr;
  return acted != nullptr && *acted == "click" ? kActed : common::json::to_string(outcome->result);
}

/// The rival's own part of a round; empty when it went as it should.
Task<std::string> run_rival(Rival rival, std::shared_ptr<core::ToolProvider> tools, core::ToolCallContext context,
                            std::shared_ptr<SharedBrowserSession> session, std::string address) {
  if (rival == Rival::Navigation) {
    bj::value arguments = bj::object{{"url", address}};
    Result<core::ToolOutcome> navigated = co_await tools->call(kBrowserNavigateTool, std::move(arguments), context);
    co_return navigated ? std::string() : "the navigation failed: " + navigated.error().display();
  }
  if (rival == Rival::PageChange) {
    const std::string change =
        "{ const button = document.querySelector('button');"
        "  button.replaceWith(button.cloneNode(true)); }"
        "history.replaceState(null, '', '" + address + "'); 0";
    std::expected<bj::value, std::string> changed = co_await evaluate_in_page(session, change);
    if (!changed) co_return "the page did not change: " + changed.error();
  }
  const bool refreshed = co_await refresh_page_state(session);
  (void)refreshed;  // the click may have brought the address in first
  co_return std::string();
}

class SharedBrowserRaceTest : public testing::SharedBrowserTest {
 protected:
  void SetUp() override {
    if (!use_chromium_origin()) GTEST_SKIP() << "Debian's chromium is not installed";
    with_workspace(*core, [](core::WorkspaceState& workspace) { workspace.active_chat_id = "c1"; });
    service = make_service();
    tools = browser_tool_family(service).provider;
  }

  /// A call of c1, a chat with full access: nothing is asked.
  static core::ToolCallContext context() {
    core::ToolCallContext call;
    call.scope.chat_id = "c1";
    call.scope.project_id = "p1";
    call.scope.project_name = "Site";
    call.scope.project_path = "/srv/site";
    call.scope.access = "full";
    call.cancel = core::new_cancel_scope();
    return call;
  }

  bj::object answer(const std::string& tool, const std::string& arguments) {
    Result<core::ToolOutcome> outcome = run(tools->call(tool, parse(arguments), context()));
    if (!outcome) throw std::runtime_error(tool + ": " + outcome.error().debug());
    return outcome->result.as_object();
  }

  bj::value evaluate(const std::string& expression) {
    std::expected<bj::value, std::string> value = run(evaluate_in_page(session, expression));
    if (!value) throw std::runtime_error(value.error());
    return *value;
  }

  bool becomes(const std::string& expression, const bj::value& expected) {
    return browser::testing::within(common::async::testing::kWaitBound,
                                    [&] { return evaluate(expression) == expected; });
  }

  std::shared_ptr<BrowserService> service;
  std::shared_ptr<core::ToolProvider> tools;
  std::shared_ptr<SharedBrowserSession> session;
};

TEST_F(SharedBrowserRaceTest, AClickAgainstWhatClearsItsSnapshotEndsInAnAllowedOutcome) {
  answer(kBrowserNavigateTool, R"({"url":")" + origin->url("/button.html") + R"("})");
  session = find_browser_session(*service, "c1");
  ASSERT_NE(session, nullptr);
  const std::string allowed[] = {kActed, kStaleSnapshotText, kElementChangedText};
  std::map<std::string, int> seen;
  int acted = 0;
  int round = 0;
  for (const RivalCase& each : kRivals) {
    SCOPED_TRACE(each.name);
    for (int repeat = 0; repeat < kRounds; ++repeat, ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      evaluate(kCountClicks);
      const bj::object read = answer(kBrowserSnapshotTool, "{}");
      const std::string snapshot_id(read.at("snapshotId").as_string());
      ASSERT_EQ(session->snapshot.lock()->value().snapshot_id, snapshot_id);
      const std::string address = origin->url("/button.html?round=" + std::to_string(round));
      if (each.rival == Rival::AddressRefresh) evaluate("history.replaceState(null, '', '" + address + "'); 0");
      (void)desktop.take_browser_events();

      // Either one is sent on its way first, in turn.
      bj::value click = bj::object{{"action", "click"}, {"snapshotId", snapshot_id}, {"ref", "e1"}};
      std::future<std::string> rivalling;
      if (repeat % 2 == 1) {
        rivalling = boost::asio::co_spawn(runtime.make_strand(),
                                          run_rival(each.rival, tools, context(), session, address),
                                          boost::asio::use_future);
      }
      auto clicking = boost::asio::co_spawn(runtime.make_strand(), tools->call(kBrowserActionTool, click, context()),
                                            boost::asio::use_future);
      if (repeat % 2 == 0) {
        rivalling = boost::asio::co_spawn(runtime.make_strand(),
                                          run_rival(each.rival, tools, context(), session, address),
                                          boost::asio::use_future);
      }
      ASSERT_EQ(clicking.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
      ASSERT_EQ(rivalling.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
      const std::string outcome = outcome_of(clicking.get());
      EXPECT_EQ(rivalling.get(), "");
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), outcome), std::end(allowed)) << outcome;
      ++seen[outcome];
      if (outcome == kActed) ++acted;

      // Whichever came first, no snapshot outlives the round, nor did any
      // event of it show one.
      EXPECT_FALSE(session->snapshot.lock()->has_value());
      EXPECT_EQ(shared_browser_state_value(*service, *session).at("snapshot"), nullptr);
      for (const bj::object& event : desktop.take_browser_events()) {
        EXPECT_EQ(event.at("snapshot"), nullptr) << common::json::to_string(event);
      }
      // The page took the clicks answered as done, no more.
      EXPECT_TRUE(becomes(kClicksTaken, acted)) << evaluate(kClicksTaken) << " clicks, " << acted << " acted";
      // The state agrees with the page once refreshed.
      (void)run(refresh_page_state(session));
      EXPECT_EQ(bj::value(session->page.lock()->url), evaluate("location.href"));
      EXPECT_EQ(evaluate("location.href"), bj::value(address));
    }
  }
  for (const auto& [outcome, count] : seen) RecordProperty(outcome, count);
}

}  // namespace shared_browser_race_test
}  // namespace brackmoor::engine::browser_unit
