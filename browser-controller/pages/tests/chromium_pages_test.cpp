// The controller's pages on Debian's Chromium (tests/browser/chromium-test.sh)
// behind the session's proxy, with a loopback origin
// (tests/browser/pages/origin_server.py) that the policy admits: pages that
// load only once the proxy's challenge is answered, console output,
// exceptions and dialogs recorded, a page left past its leave-page
// question, every request noted, a site's login cancelled, the registry's
// open, select and limit, popups admitted up to twelve pages, a page closed
// by the target watch while operations run, a given-up navigation's page
// replaced by a fresh tab, a page that never answers, and the release of it
// all. One browser for the
// whole file, under the machine's Chromium lock.

#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/navigation_wait.h"
#include "browser-controller/pages/page_attach.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/process_guard.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "browser-controller/pages/tests/origin_server.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace brackmoor::browser::testing {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::kWaitBound;


/// Navigates the selected page to `url` under the state lock.
Task<std::expected<void, BrowserControllerError>> navigate_selected(BrowserController& controller, std::string url,
                                                                    CancellationToken token) {
  auto guard = co_await lock_controller_state(controller, token);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto entry = selected_page_entry(**guard);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto navigated = co_await wait_for_navigation(**entry, std::move(url), std::move(token));
  co_return navigated;
}

/// ensure_selected_page under the state lock.
Task<std::expected<std::optional<std::string>, BrowserControllerError>> ensure_selected(BrowserController& controller) {
  auto guard = co_await lock_controller_state(controller, {});
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  auto ensured = co_await ensure_selected_page(controller, **guard, {});
  co_return ensured;
}

/// A token that fires after `delay`, from a thread of its own.
struct LateCancel {
  explicit LateCancel(std::chrono::milliseconds delay)
      : thread([token = token, delay] {
          std::this_thread::sleep_for(delay);
          token.cancel();
        }) {}
  ~LateCancel() { thread.join(); }
  CancellationToken token;
  std::thread thread;
};

class ChromiumPagesTest : public ChromiumPagesFixture {
 protected:
  /// A left click at (x, y), with the user's activation that comes with it.
  void click(const DevToolsSession& page, double x, double y) {
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      bj::object params{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
      auto sent = run(page.command("Input.dispatchMouseEvent", std::move(params)));
      if (!sent) throw std::runtime_error("click: " + sent.error().text());
    }
  }
  std::set<std::string> owned_targets() {
    for (;;) {
      if (auto permit = owned().known_targets->lock.try_acquire()) return owned().known_targets->ids;
      std::this_thread::sleep_for(1ms);  // the target watch holds it a moment
    }
  }
  std::vector<ConsoleEntry> console(const std::string& target_id) {
    return owned().console_store->entries(target_id);
  }
  /// Whether the console log of `target_id` holds an entry like `wanted`
  /// (its time aside).
  bool has_entry(const std::string& target_id, const ConsoleEntry& wanted) {
    for (const ConsoleEntry& each : console(target_id)) {
      if (each.level == wanted.level && each.message == wanted.message && each.source == wanted.source &&
          each.line == wanted.line) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::uint64_t> revisions() {
    std::vector<std::uint64_t> all;
    for (const PageEntry& each : state().pages) all.push_back(each.revision);
    return all;
  }
  void refresh() {
    auto selected = run(select_owned_page(controller(), state().selected_page_id, {}));
    if (!selected) throw std::runtime_error("refresh: " + selected.error().text());
  }

  void loads_behind_the_proxy_and_records_the_console();
  void answers_dialogs();
  void leaves_a_page_past_its_leave_question();
  void notes_every_request_and_cancels_a_sites_login();
  void opens_and_selects();
  void admits_popups_up_to_twelve_pages();
  void lets_a_page_go_that_the_watch_closes_while_operations_run();
  void replaces_a_page_whose_navigation_was_given_up();
  void holds_nothing_up_for_a_page_that_never_answers();
  void releases_everything();

  std::string first_page_id;
  std::string popups_page_id;
};

TEST_F(ChromiumPagesTest, OneBrowserThroughPagesPopupsAndItsRelease) {
  first_page_id = state().pages.at(0).id;
  {
    SCOPED_TRACE("a page behind the proxy; its console");
    loads_behind_the_proxy_and_records_the_console();
  }
  {
    SCOPED_TRACE("alert, confirm, prompt");
    answers_dialogs();
  }
  {
    SCOPED_TRACE("a leave-page question");
    leaves_a_page_past_its_leave_question();
  }
  {
    SCOPED_TRACE("the request log; a site's login");
    notes_every_request_and_cancels_a_sites_login();
  }
  {
    SCOPED_TRACE("open and select");
    opens_and_selects();
  }
  {
    SCOPED_TRACE("popups");
    admits_popups_up_to_twelve_pages();
  }
  {
    SCOPED_TRACE("a page the watch closes");
    lets_a_page_go_that_the_watch_closes_while_operations_run();
  }
  {
    SCOPED_TRACE("a navigation given up");
    replaces_a_page_whose_navigation_was_given_up();
  }
  {
    SCOPED_TRACE("a page that never answers");
    holds_nothing_up_for_a_page_that_never_answers();
  }
  SCOPED_TRACE("the release");
  releases_everything();
}

void ChromiumPagesTest::loads_behind_the_proxy_and_records_the_console() {
  const std::string id = open("/console.html");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_EQ(state().selected_page_id, id);
  ASSERT_EQ(state().pages.size(), 2u);
  const PageEntry& page = entry(id);
  EXPECT_EQ(page.revision, 2u);                   // the navigation, then the new selection
  EXPECT_EQ(entry(first_page_id).revision, 1u);  // the new selection
  EXPECT_FALSE(page.navigation_pending);
  EXPECT_EQ(state().target_urls.at(page.target_id), origin->url("/console.html"));
  EXPECT_TRUE(owned_targets().contains(page.target_id));
  // The page came through the proxy, whose login was given.
  EXPECT_EQ(evaluate(page.page, "document.title"), bj::value("console"));

  const std::string url = origin->url("/console.html");
  EXPECT_TRUE(within(kWaitBound, [&] {
    return has_entry(page.target_id, {.level = "log", .message = "a 1 true undefined", .source = url, .line = 6, .at_ms = 0}) &&
           has_entry(page.target_id, {.level = "warning", .message = "Object", .source = url, .line = 7, .at_ms = 0});
  }));
  EXPECT_TRUE(within(kWaitBound, [&] {
    for (const ConsoleEntry& each : console(page.target_id)) {
      if (each.level == "error" && each.message.starts_with("Error: boom") && each.source == url && each.line == 9) {
        return true;
      }
    }
    return false;
  })) << "no exception entry";

  auto requests = run(page_request_entries(controller(), {}));
  ASSERT_TRUE(requests) << requests.error().text();
  ASSERT_FALSE(requests->empty());
  EXPECT_EQ(requests->front().level, "request");
  EXPECT_EQ(requests->front().message, "GET");
  EXPECT_EQ(requests->front().source, url);
  for (const OriginRequest& each : origin->requests()) EXPECT_FALSE(each.authorization) << each.path;
}

void ChromiumPagesTest::answers_dialogs() {
  const std::string id = open("/dialogs.html");
  const std::string target = entry(id).target_id;
  const std::string url = origin->url("/dialogs.html");
  EXPECT_TRUE(within(kWaitBound, [&] {
    return has_entry(target, {.level = "dialog", .message = "alert dismissed: hi", .source = url, .line = {}, .at_ms = 0}) &&
           has_entry(target, {.level = "dialog", .message = "confirm dismissed: sure?", .source = url, .line = {}, .at_ms = 0}) &&
           has_entry(target, {.level = "dialog", .message = "prompt dismissed: name?", .source = url, .line = {}, .at_ms = 0}) &&
           has_entry(target, {.level = "log", .message = "confirm false", .source = url, .line = 8, .at_ms = 0}) &&
           has_entry(target, {.level = "log", .message = "prompt null", .source = url, .line = 9, .at_ms = 0});
  }));
  for (const ConsoleEntry& each : console(target)) {
    EXPECT_GT(each.at_ms, 1'600'000'000'000u);
    if (each.level == "dialog") {
      EXPECT_FALSE(each.line);
    }
  }
}

void ChromiumPagesTest::leaves_a_page_past_its_leave_question() {
  const std::string id = open("/leave.html");
  const DevToolsSession page = entry(id).page;
  click(page, 40, 40);  // a leave-page question is asked only after the user acted
  EXPECT_TRUE(within(kWaitBound, [&] { return evaluate(page, "navigator.userActivation.hasBeenActive") == bj::value(true); }));
  auto left = run(navigate_selected(controller(), origin->url("/plain.html"), {}));
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(evaluate(page, "document.title"), bj::value("plain"));
  EXPECT_TRUE(within(kWaitBound, [&] {
    return has_entry(entry(id).target_id, {.level = "dialog",
                                           .message = "beforeunload accepted: ",
                                           .source = origin->url("/leave.html"),
                                           .line = {},
                                           .at_ms = 0});
  }));
}

void ChromiumPagesTest::notes_every_request_and_cancels_a_sites_login() {
  open("/images.html");
  auto requests = run(page_request_entries(controller(), {}));
  ASSERT_TRUE(requests) << requests.error().text();
  ASSERT_GE(requests->size(), 11u);
  EXPECT_EQ(requests->front().source, origin->url("/images.html"));
  for (int image = 1; image <= 10; ++image) {
    const std::string url = origin->url("/pixel.gif?n=" + std::to_string(image));
    EXPECT_EQ(std::count_if(requests->begin(), requests->end(), [&](const ConsoleEntry& each) { return each.source == url; }), 1)
        << url;
  }

  const std::string id = open("/auth");
  // The site's refusal is what the page shows: its challenge was cancelled.
  EXPECT_EQ(evaluate(entry(id).page, "document.body.innerText"), bj::value("login required"));
  std::size_t asked = 0;
  for (const OriginRequest& each : origin->requests()) {
    EXPECT_FALSE(each.authorization) << each.path;  // no login ever reached the site
    if (each.path == "/auth") ++asked;
  }
  EXPECT_GE(asked, 1u);
  requests = run(page_request_entries(controller(), {}));
  ASSERT_TRUE(requests);
  ASSERT_FALSE(requests->empty());
  EXPECT_EQ(requests->front().source, origin->url("/auth"));
}

void ChromiumPagesTest::opens_and_selects() {
  const std::string selected = state().selected_page_id;
  auto unknown = run(select_owned_page(controller(), "0f0e0d0c-0b0a-4908-8706-050403020100", {}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "browser operation failed: unknown owned tab ID");
  EXPECT_EQ(state().selected_page_id, selected);

  const auto before = revisions();
  refresh();  // selecting the selected page
  EXPECT_EQ(revisions(), before);
  auto other = run(select_owned_page(controller(), first_page_id, {}));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(state().selected_page_id, first_page_id);
  auto after = revisions();
  for (std::size_t at = 0; at < after.size(); ++at) EXPECT_EQ(after[at], before[at] + 1) << at;

  // The launch's first page has its interception and its events too.
  auto navigated = run(navigate_selected(controller(), origin->url("/plain.html"), {}));
  ASSERT_TRUE(navigated) << navigated.error().text();
  const PageEntry& first = entry(first_page_id);
  EXPECT_EQ(evaluate(first.page, "console.info('first', [1, 2]); document.title"), bj::value("plain"));
  EXPECT_TRUE(within(kWaitBound, [&] {
    const auto entries = console(first.target_id);
    return std::any_of(entries.begin(), entries.end(), [](const ConsoleEntry& each) {
      return each.level == "info" && each.message == "first Array(2)";
    });
  }));
  auto first_requests = run(page_request_entries(controller(), {}));
  ASSERT_TRUE(first_requests);
  ASSERT_FALSE(first_requests->empty());
  EXPECT_EQ(first_requests->front().source, origin->url("/plain.html"));

  {
    // Refused addresses never wait for the lock; a fired token gives up on it.
    std::optional<common::async::Permit> held = controller().pages->lock.try_acquire();
    ASSERT_TRUE(held);
    for (const char* refused : {"ftp://127.0.0.1/", "about:blank", "http://user:pw@127.0.0.1/"}) {
      auto opened = run(open_page(controller(), refused, {}));
      ASSERT_FALSE(opened) << refused;
      EXPECT_EQ(opened.error().kind(), BrowserControllerErrorKind::InvalidNavigationUrl) << refused;
    }
    LateCancel late(100ms);
    auto waited = run(open_page(controller(), origin->url("/plain.html"), late.token));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind(), BrowserControllerErrorKind::Cancelled);
  }

  // A navigation that fails: the proxy refuses the tunnel to an origin the
  // policy does not admit.
  const std::size_t count = state().pages.size();
  const std::size_t tabs = live_pages().size();
  const auto targets = owned_targets();
  const std::string https = "https://127.0.0.1:" + origin->origin().substr(origin->origin().rfind(':') + 1) + "/";
  auto failed = run(open_page(controller(), https, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BrowserControllerErrorKind::Operation);
  EXPECT_NE(failed.error().text().find("net::ERR_"), std::string::npos) << failed.error().text();
  EXPECT_EQ(state().pages.size(), count);
  EXPECT_EQ(state().selected_page_id, first_page_id);
  EXPECT_TRUE(within(kWaitBound, [&] { return live_pages().size() == tabs; }));
  EXPECT_EQ(owned_targets(), targets);
}

void ChromiumPagesTest::admits_popups_up_to_twelve_pages() {
  auto sized = run(set_page_viewport(controller(), 900, 700, {}));
  ASSERT_TRUE(sized) << sized.error().text();
  EXPECT_EQ(evaluate(entry(first_page_id).page, "window.innerWidth"), bj::value(900));

  popups_page_id = open("/popups.html");
  const std::size_t tracked = state().pages.size();
  ASSERT_EQ(tracked, 7u);
  const DevToolsSession page = entry(popups_page_id).page;
  // Twelve owned targets at most: five popups are admitted, the rest closed.
  for (int popup = 0; popup < 8; ++popup) click(page, 40, 40);
  EXPECT_TRUE(within(kWaitBound, [&] { return evaluate(page, "opened") == bj::value(8); }));
  EXPECT_TRUE(within(kWaitBound, [&] { return owned_targets().size() == 12 && live_pages().size() == 12; }))
      << owned_targets().size() << " owned, " << live_pages().size() << " live";

  refresh();
  ASSERT_EQ(state().pages.size(), 12u);
  const auto first_round = revisions();
  for (std::size_t at = tracked; at < 12; ++at) {
    const PageEntry& popup = state().pages[at];
    EXPECT_EQ(popup.revision, 0u);
    EXPECT_EQ(state().target_urls.at(popup.target_id), "");
    EXPECT_EQ(evaluate(popup.page, "window.innerWidth"), bj::value(900));  // the stored size
  }
  // The first refresh that reads a popup's address makes its references
  // stale once; a refresh with no change changes no revision.
  refresh();
  const auto second_round = revisions();
  for (std::size_t at = 0; at < 12; ++at) {
    EXPECT_EQ(second_round[at], first_round[at] + (at >= tracked ? 1 : 0)) << at;
  }
  for (std::size_t at = tracked; at < 12; ++at) {
    EXPECT_TRUE(state().pages[at].url.starts_with(origin->url("/plain.html?popup="))) << state().pages[at].url;
  }
  refresh();
  EXPECT_EQ(revisions(), second_round);

  auto over = run(open_page(controller(), origin->url("/plain.html"), {}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "browser operation failed: owned tab limit reached");
  EXPECT_EQ(live_pages().size(), 12u);  // no tab was made for it

  // A page nobody of ours opened is closed by the next refresh.
  auto stranger = run(owned().browser->client.create_target("about:blank"));
  ASSERT_TRUE(stranger);
  refresh();
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(*stranger); }));
  EXPECT_EQ(state().pages.size(), 12u);
}

void ChromiumPagesTest::lets_a_page_go_that_the_watch_closes_while_operations_run() {
  const PageEntry doomed = state().pages.back();
  ASSERT_NE(doomed.id, state().selected_page_id);
  std::atomic<bool> gone{false};
  std::atomic<int> rounds{0};
  std::string failure;
  // Operations one after another while the watch closes the page.
  std::thread operations([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto selected = run(select_owned_page(controller(), popups_page_id, {}));
      if (!selected) {
        failure = selected.error().text();
        return;
      }
      rounds.fetch_add(1);
      if (find_page_entry(state(), doomed.id) == nullptr) {
        gone = true;
        return;
      }
    }
  });
  // The page moves to an address no page may show: the watch closes it.
  while (rounds.load() < 2 && failure.empty()) std::this_thread::sleep_for(5ms);
  auto moved = run(doomed.page.command("Page.navigate", bj::object{{"url", "data:text/html,gone"}}));
  operations.join();
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_TRUE(gone);
  EXPECT_EQ(state().pages.size(), 11u);
  EXPECT_EQ(state().selected_page_id, popups_page_id);
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(doomed.target_id) && !owned_targets().contains(doomed.target_id); }));
  (void)moved;  // the page may go before it answers
}

void ChromiumPagesTest::replaces_a_page_whose_navigation_was_given_up() {
  const std::size_t count = state().pages.size();
  const std::size_t tabs = live_pages().size();
  {
    LateCancel late(700ms);
    auto opened = run(open_page(controller(), origin->url("/slow"), late.token));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), BrowserControllerErrorKind::Cancelled);
  }
  EXPECT_EQ(state().pages.size(), count);
  EXPECT_EQ(state().selected_page_id, popups_page_id);
  EXPECT_TRUE(within(kWaitBound, [&] { return live_pages().size() == tabs; }));

  const std::string old_target = entry(popups_page_id).target_id;
  {
    LateCancel late(700ms);
    auto navigated = run(navigate_selected(controller(), origin->url("/slow"), late.token));
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().kind(), BrowserControllerErrorKind::Cancelled);
  }
  EXPECT_TRUE(entry(popups_page_id).navigation_pending);
  entry(popups_page_id).mutation_revision = 5;
  const std::uint64_t revision = entry(popups_page_id).revision;

  auto ensured = run(ensure_selected(controller()));
  ASSERT_TRUE(ensured) << ensured.error().text();
  ASSERT_TRUE(*ensured);
  EXPECT_EQ(**ensured, origin->url("/popups.html"));
  const PageEntry& fresh = entry(popups_page_id);
  EXPECT_NE(fresh.target_id, old_target);
  EXPECT_FALSE(fresh.navigation_pending);
  EXPECT_EQ(fresh.mutation_revision, 0u);
  EXPECT_EQ(fresh.revision, revision + 1);
  EXPECT_EQ(state().target_urls.at(fresh.target_id), "about:blank");
  EXPECT_FALSE(state().target_urls.contains(old_target));
  EXPECT_EQ(evaluate(fresh.page, "location.href"), bj::value("about:blank"));
  EXPECT_TRUE(owned_targets().contains(fresh.target_id));
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(old_target) && !owned_targets().contains(old_target); }));
  // Nothing to replace once it is done.
  auto again = run(ensure_selected(controller()));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(entry(popups_page_id).target_id, fresh.target_id);
}

void ChromiumPagesTest::holds_nothing_up_for_a_page_that_never_answers() {
  const std::string spinning = open("/spin.html");
  // Its renderer is busy for good (every page of the origin shares it); the
  // registry is still brought up to date from the browser's own list.
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    auto selected = run(select_owned_page(controller(), round % 2 == 0 ? first_page_id : spinning, {}));
    ASSERT_TRUE(selected) << selected.error().text();
  }
  EXPECT_EQ(entry(spinning).url, origin->url("/spin.html"));
  EXPECT_EQ(entry(spinning).title, "spin");
}

void ChromiumPagesTest::releases_everything() {
  const pid_t group = owned().child->id();
  const fs::path profile = owned().profile_folder->path();
  ASSERT_FALSE(owned().background_tasks.handles.lock()->empty());
  release_browser_process(controller());
  EXPECT_FALSE(controller().owned);
  EXPECT_TRUE(nothing_left(group, proxy_port));
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace brackmoor::browser::testing
