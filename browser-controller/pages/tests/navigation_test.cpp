// The navigation operations on Debian's Chromium behind the session's proxy,
// with a loopback origin: a page sent to an address and read back, back,
// forward and reload, the address rule before any lock, a page with a
// leave-page question left after the user acted on it, the console and the
// frame tree of the pages loaded, and pages whose loads never finish: their
// loading stopped, their tabs replaced by the next operation. One browser
// for the whole file, under the machine's Chromium lock.
#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/history.h"
#include "browser-controller/pages/key_chords.h"
#include "browser-controller/pages/navigation.h"
#include "browser-controller/pages/navigation_url.h"
#include "browser-controller/pages/page_reads.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brackmoor::browser::testing::navigation_checks {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::testing::kWaitBound;

/// A token that fires after `delay`, from a thread of its own, unless the
/// holder is gone first.
class CancelLater {
 public:
  explicit CancelLater(std::chrono::milliseconds delay)
      : thread_([this, delay] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, delay, [this] { return gone_; })) token.cancel();
        }) {}
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;
  ~CancelLater() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

  CancellationToken token;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool gone_ = false;
  std::thread thread_;  // last: it starts once the rest stands
};

/// How long a navigation to a page that never finishes is let run.
constexpr auto kGiveUpAfter = 700ms;

class NavigationChromiumTest : public ChromiumPagesFixture {
 protected:
  /// The selected page's place in its history.
  PageNavigation navigation() {
    auto read = run(read_page_navigation(controller(), {}));
    if (!read) throw std::runtime_error("navigation state: " + read.error().text());
    return *read;
  }
  /// The selected page's place once a move has ended: there, and loaded.
  PageNavigation arrived_at(const std::string& url) {
    const PageNavigation place = navigation();
    EXPECT_EQ(place.url, url);
    EXPECT_EQ(evaluate(selected().page, "location.href"), bj::value(url));
    EXPECT_EQ(evaluate(selected().page, "document.readyState"), bj::value("complete"));
    return place;
  }
  /// The selected page's top frame.
  TopFrame top_frame() {
    auto tree = run(read_frame_tree(controller(), {}));
    if (!tree) throw std::runtime_error("frame tree: " + tree.error().text());
    auto top = read_top_frame(*tree);
    if (!top) throw std::runtime_error("top frame: " + top.error().text());
    return *top;
  }
  std::vector<ConsoleEntry> console_entries() {
    auto entries = run(current_page_console_entries(controller(), {}));
    if (!entries) throw std::runtime_error("console: " + entries.error().text());
    return *entries;
  }
  void navigate(const std::string& path) {
    auto navigated = run(navigate_page(controller(), origin->url(path), {}));
    if (!navigated) throw std::runtime_error("navigate " + path + ": " + navigated.error().text());
  }
  /// A navigation of the selected page to `path` given up after a moment.
  void give_up_navigating(const std::string& path) {
    CancelLater late(kGiveUpAfter);
    auto navigated = run(navigate_page(controller(), origin->url(path), late.token));
    ASSERT_FALSE(navigated) << path;
    EXPECT_EQ(navigated.error().kind(), BrowserControllerErrorKind::Cancelled) << navigated.error().text();
    EXPECT_TRUE(selected().navigation_pending);
  }
  /// Brings the registry up to date (selecting the selected page).
  void refresh() {
    auto selected_again = run(select_owned_page(controller(), state().selected_page_id, {}));
    if (!selected_again) throw std::runtime_error("refresh: " + selected_again.error().text());
  }
  /// Gives the selected page a reference, so that its going stale shows;
  /// the registry is brought up to date first, so that what makes the
  /// references stale next is the operation itself, not the refresh that
  /// begins it finding the page moved since.
  std::uint64_t mark_references() {
    refresh();
    selected().references = {"e1", "e2"};
    return selected().revision;
  }
  /// The selected page's references went stale since mark_references.
  void expect_stale_since(std::uint64_t revision) {
    EXPECT_GT(selected().revision, revision);
    EXPECT_TRUE(selected().references.empty());
  }

  void recovers_the_first_page_to_a_blank_one();
  void navigates_moves_in_history_and_reloads();
  void refuses_addresses_before_the_lock();
  void leaves_a_guarded_page();
  void records_the_console_in_order();
  void reads_the_whole_frame_tree();
  void recovers_after_stopped_loads();

  std::string first_page_id;
};

TEST_F(NavigationChromiumTest, OneBrowserThroughNavigationHistoryReloadAndRecovery) {
  first_page_id = state().selected_page_id;
  {
    SCOPED_TRACE("the first page, given up on its way from about:blank");
    recovers_the_first_page_to_a_blank_one();
  }
  {
    SCOPED_TRACE("navigate, back, forward, reload");
    navigates_moves_in_history_and_reloads();
  }
  {
    SCOPED_TRACE("the address rule");
    refuses_addresses_before_the_lock();
  }
  {
    SCOPED_TRACE("a leave-page question");
    leaves_a_guarded_page();
  }
  {
    SCOPED_TRACE("the console");
    records_the_console_in_order();
  }
  {
    SCOPED_TRACE("the frame tree");
    reads_the_whole_frame_tree();
  }
  SCOPED_TRACE("stopped loads");
  recovers_after_stopped_loads();
}

void NavigationChromiumTest::recovers_the_first_page_to_a_blank_one() {
  const std::string old_target = selected().target_id;
  // The origin holds /slow's answer open: the navigation never ends.
  give_up_navigating("/slow");
  const std::uint64_t revision = mark_references();
  // What the lost tab showed was about:blank: the fresh tab is reloaded.
  auto reloaded = run(reload_page(controller(), {}));
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(state().selected_page_id, first_page_id);
  EXPECT_NE(selected().target_id, old_target);
  EXPECT_FALSE(selected().navigation_pending);
  expect_stale_since(revision);
  const PageNavigation blank = navigation();
  EXPECT_EQ(blank.page_id, first_page_id);
  EXPECT_EQ(blank.url, "about:blank");
  EXPECT_FALSE(blank.can_go_forward);
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(old_target); }));
  EXPECT_TRUE(console_entries().empty());
}

void NavigationChromiumTest::navigates_moves_in_history_and_reloads() {
  std::uint64_t revision = mark_references();
  const TopFrame blank = top_frame();
  navigate("/nav-one.html");
  expect_stale_since(revision);
  const PageNavigation one = navigation();
  EXPECT_EQ(one.page_id, first_page_id);
  EXPECT_EQ(one.url, origin->url("/nav-one.html"));
  EXPECT_EQ(one.title, "nav one");
  EXPECT_FALSE(one.can_go_forward);
  const TopFrame first = top_frame();
  EXPECT_EQ(first.url, origin->url("/nav-one.html"));
  EXPECT_NE(first.loader_id, blank.loader_id);

  navigate("/nav-two.html");
  const PageNavigation two = navigation();
  EXPECT_EQ(two.url, origin->url("/nav-two.html"));
  EXPECT_EQ(two.title, "nav two");
  EXPECT_TRUE(two.can_go_back);
  EXPECT_FALSE(two.can_go_forward);
  const TopFrame second = top_frame();
  EXPECT_NE(second.loader_id, first.loader_id);

  revision = mark_references();
  auto back = run(go_back(controller(), {}));
  ASSERT_TRUE(back) << back.error().text();
  expect_stale_since(revision);
  // It ends once the page got there: read at once, it shows the page.
  const PageNavigation returned = arrived_at(origin->url("/nav-one.html"));
  EXPECT_EQ(returned.title, "nav one");
  EXPECT_TRUE(returned.can_go_forward);
  EXPECT_NE(top_frame().loader_id, second.loader_id);

  revision = mark_references();
  auto forward = run(go_forward(controller(), {}));
  ASSERT_TRUE(forward) << forward.error().text();
  expect_stale_since(revision);
  const PageNavigation again = arrived_at(origin->url("/nav-two.html"));
  EXPECT_TRUE(again.can_go_back);
  EXPECT_FALSE(again.can_go_forward);
  EXPECT_EQ(top_frame().url, origin->url("/nav-two.html"));

  // Past the last entry: nothing is sent, the document stays.
  const TopFrame last = top_frame();
  revision = mark_references();
  auto beyond = run(go_forward(controller(), {}));
  ASSERT_TRUE(beyond) << beyond.error().text();
  EXPECT_EQ(selected().revision, revision);
  EXPECT_EQ(selected().references.size(), 2u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(top_frame().loader_id, last.loader_id);
  EXPECT_EQ(navigation(), again);

  // A move within the document ends with that move.
  EXPECT_EQ(evaluate(selected().page, "history.pushState({}, '', '/nav-two.html?pushed'); 1"), bj::value(1));
  auto within_back = run(go_back(controller(), {}));
  ASSERT_TRUE(within_back) << within_back.error().text();
  EXPECT_EQ(arrived_at(origin->url("/nav-two.html")).title, "nav two");
  auto within_forward = run(go_forward(controller(), {}));
  ASSERT_TRUE(within_forward) << within_forward.error().text();
  EXPECT_FALSE(arrived_at(origin->url("/nav-two.html?pushed")).can_go_forward);
  EXPECT_EQ(top_frame().loader_id, last.loader_id);  // the same document throughout

  // Back to the first entry, then once more: nothing happens there either.
  for (int step = 0; step < 5 && navigation().can_go_back; ++step) {
    const std::string from = navigation().url;
    auto stepped = run(go_back(controller(), {}));
    ASSERT_TRUE(stepped) << stepped.error().text();
    EXPECT_NE(navigation().url, from);
    EXPECT_EQ(evaluate(selected().page, "document.readyState"), bj::value("complete"));
  }
  const PageNavigation oldest = navigation();
  ASSERT_FALSE(oldest.can_go_back);
  EXPECT_TRUE(oldest.can_go_forward);
  const TopFrame at_oldest = top_frame();
  revision = mark_references();
  auto before_first = run(go_back(controller(), {}));
  ASSERT_TRUE(before_first) << before_first.error().text();
  EXPECT_EQ(selected().revision, revision);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(top_frame().loader_id, at_oldest.loader_id);
  EXPECT_EQ(navigation(), oldest);

  // A reload ends once the new document has loaded: its count is there.
  navigate("/nav-count.html");
  EXPECT_EQ(evaluate(selected().page, "document.title"), bj::value("loads 1"));
  const TopFrame counted = top_frame();
  revision = mark_references();
  auto reloaded = run(reload_page(controller(), {}));
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  expect_stale_since(revision);
  EXPECT_EQ(evaluate(selected().page, "document.title"), bj::value("loads 2"));
  EXPECT_EQ(evaluate(selected().page, "document.readyState"), bj::value("complete"));
  EXPECT_NE(top_frame().loader_id, counted.loader_id);
  EXPECT_FALSE(selected().navigation_pending);
  const PageNavigation after_reload = navigation();
  EXPECT_EQ(after_reload.url, origin->url("/nav-count.html"));
  EXPECT_EQ(after_reload.title, "loads 2");
  EXPECT_FALSE(after_reload.can_go_forward);  // the navigation dropped the forward entries
}

void NavigationChromiumTest::refuses_addresses_before_the_lock() {
  const std::string port = origin->origin().substr(origin->origin().rfind(':') + 1);
  const std::string at = navigation().url;
  const std::string longest_prefix = origin->url("/nav-one.html?");
  const std::string longest = longest_prefix + std::string(kMaxNavigationUrlBytes - longest_prefix.size(), 'q');
  {
    // The lock is held throughout: a refusal never waits for it (one that
    // did would end Cancelled when this token fires).
    std::optional<common::async::Permit> held = controller().pages->lock.try_acquire();
    ASSERT_TRUE(held);
    CancelLater waited_too_long(3s);
    const std::vector<std::string> refused = {"ftp://x/",
                                              "http://u:p@127.0.0.1:" + port + "/",
                                              "http://u@127.0.0.1:" + port + "/",
                                              "http://:p@127.0.0.1:" + port + "/",
                                              "about:blank",
                                              "javascript:alert(1)",
                                              "file:///etc/hostname",
                                              "data:text/html,x",
                                              "not a url",
                                              "/nav-one.html",
                                              longest + "q"};
    for (const std::string& address : refused) {
      auto navigated = run(navigate_page(controller(), address, waited_too_long.token));
      ASSERT_FALSE(navigated) << address;
      EXPECT_EQ(navigated.error().kind(), BrowserControllerErrorKind::InvalidNavigationUrl) << address;
      EXPECT_EQ(navigated.error().text(), "requested navigation URL must be an HTTP(S) URL without credentials");
    }
    // Operations that wait for the lock give up when their token fires.
    {
      CancelLater late(100ms);
      auto navigated = run(navigate_page(controller(), origin->url("/nav-two.html"), late.token));
      ASSERT_FALSE(navigated);
      EXPECT_EQ(navigated.error().kind(), BrowserControllerErrorKind::Cancelled);
    }
    {
      CancelLater late(100ms);
      auto reloaded = run(reload_page(controller(), late.token));
      ASSERT_FALSE(reloaded);
      EXPECT_EQ(reloaded.error().kind(), BrowserControllerErrorKind::Cancelled);
    }
    {
      CancelLater late(100ms);
      auto back = run(go_back(controller(), late.token));
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().text(), "browser startup was cancelled");
    }
    {
      CancelLater late(100ms);
      auto read = run(read_page_navigation(controller(), late.token));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), BrowserControllerErrorKind::Cancelled);
    }
  }
  EXPECT_EQ(navigation().url, at);
  // The longest address there may be goes through, as given; the scheme is
  // read in any case.
  auto navigated = run(navigate_page(controller(), longest, {}));
  ASSERT_TRUE(navigated) << navigated.error().text();
  EXPECT_EQ(navigation().url, longest);
  const std::string shouting = "HTTP://127.0.0.1:" + port + "/nav-two.html";
  navigated = run(navigate_page(controller(), shouting, {}));
  ASSERT_TRUE(navigated) << navigated.error().text();
  EXPECT_EQ(navigation().url, origin->url("/nav-two.html"));
}

void NavigationChromiumTest::leaves_a_guarded_page() {
  navigate("/leave.html");
  const DevToolsSession page = selected().page;
  // The leave-page question is only asked once the user has acted on the page.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    MouseInput input{.type = type, .x = 40, .y = 40, .button = MouseButton::Left, .click_count = 1,
                     .delta_x = 0, .delta_y = 0};
    auto sent = run(dispatch_mouse_input(page, {}, std::move(input)));
    ASSERT_TRUE(sent) << sent.error().text();
  }
  ASSERT_TRUE(within(kWaitBound, [&] { return evaluate(page, "navigator.userActivation.hasBeenActive") == bj::value(true); }));
  navigate("/nav-one.html");
  EXPECT_EQ(navigation().title, "nav one");
  EXPECT_EQ(evaluate(selected().page, "document.title"), bj::value("nav one"));
  const std::string target = selected().target_id;
  EXPECT_TRUE(within(kWaitBound, [&] {
    for (const ConsoleEntry& each : console_entries()) {
      if (each.level == "dialog" && each.message == "beforeunload accepted: " && each.source == origin->url("/leave.html")) {
        return true;
      }
    }
    return false;
  }));
  // Nothing is left stuck: every later operation works on the same tab.
  auto reloaded = run(reload_page(controller(), {}));
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  auto back = run(go_back(controller(), {}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(arrived_at(origin->url("/leave.html")).title, "leave");
  navigate("/nav-two.html");
  EXPECT_EQ(navigation().title, "nav two");
  EXPECT_EQ(selected().target_id, target);
  EXPECT_FALSE(selected().navigation_pending);
}

void NavigationChromiumTest::records_the_console_in_order() {
  // A tab of its own, whose console starts empty.
  auto opened = run(open_page(controller(), origin->url("/nav-talk.html"), {}));
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string url = origin->url("/nav-talk.html");
  std::vector<ConsoleEntry> entries;
  ASSERT_TRUE(within(kWaitBound, [&] {
    entries = console_entries();
    return entries.size() >= 3;
  }));
  ASSERT_EQ(entries.size(), 3u);
  // The call before the alert may be served after it: a dialog waiting at
  // the same moment goes first. The call after it comes only once the alert
  // was dismissed, so its entry follows the dialog's.
  const std::size_t before = entries[0].level == "info" ? 0 : 1;
  const std::size_t dialog = 1 - before;
  EXPECT_EQ(entries[before].level, "info");
  EXPECT_EQ(entries[before].message, "before");
  EXPECT_EQ(entries[before].source, url);
  EXPECT_EQ(entries[before].line, 6);
  EXPECT_EQ(entries[dialog].level, "dialog");
  EXPECT_EQ(entries[dialog].message, "alert dismissed: hi");
  EXPECT_EQ(entries[dialog].source, url);
  EXPECT_FALSE(entries[dialog].line);
  EXPECT_EQ(entries[2].level, "log");
  EXPECT_EQ(entries[2].message, "a 1 true undefined");
  EXPECT_EQ(entries[2].source, url);
  EXPECT_EQ(entries[2].line, 8);
  EXPECT_LE(entries[dialog].at_ms, entries[2].at_ms);

  // Another page selected reads that page's console, which holds none of these.
  auto other = run(select_owned_page(controller(), first_page_id, {}));
  ASSERT_TRUE(other) << other.error().text();
  for (const ConsoleEntry& each : console_entries()) EXPECT_NE(each.source, url);
  auto back = run(select_owned_page(controller(), *opened, {}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(console_entries().size(), 3u);
}

void NavigationChromiumTest::reads_the_whole_frame_tree() {
  const TopFrame before = top_frame();
  navigate("/nav-frames.html");
  auto tree = run(read_frame_tree(controller(), {}));
  ASSERT_TRUE(tree) << tree.error().text();
  auto top = read_top_frame(*tree);
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(top->url, origin->url("/nav-frames.html"));
  EXPECT_NE(top->loader_id, before.loader_id);
  const bj::value* children = tree->if_contains("childFrames");
  ASSERT_NE(children, nullptr) << "the child frames are part of the tree";
  ASSERT_EQ(children->as_array().size(), 1u);
  const bj::object& child = children->as_array().at(0).as_object().at("frame").as_object();
  EXPECT_EQ(child.at("url").as_string(), origin->url("/nav-one.html"));
  EXPECT_EQ(child.at("parentId").as_string(), top->id);
}

void NavigationChromiumTest::recovers_after_stopped_loads() {
  const std::string page_id = state().selected_page_id;

  // A reload after a given-up navigation opens what the lost tab showed in
  // a fresh one, under the same page id.
  navigate("/nav-two.html");
  std::string old_target = selected().target_id;
  give_up_navigating("/slow");
  std::uint64_t revision = mark_references();
  auto reloaded = run(reload_page(controller(), {}));
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_EQ(state().selected_page_id, page_id);
  EXPECT_NE(selected().target_id, old_target);
  EXPECT_FALSE(selected().navigation_pending);
  expect_stale_since(revision);
  EXPECT_EQ(navigation().url, origin->url("/nav-two.html"));
  EXPECT_EQ(evaluate(selected().page, "document.title"), bj::value("nav two"));
  EXPECT_TRUE(console_entries().empty());  // the fresh tab's own console
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(old_target); }));

  // A history step there reports the history gone, the page sent back to
  // what it showed.
  old_target = selected().target_id;
  give_up_navigating("/slow");
  auto back = run(go_back(controller(), {}));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), BrowserControllerErrorKind::Operation);
  EXPECT_EQ(back.error().text(), "browser operation failed: navigation history was reset after a stopped page load");
  EXPECT_NE(selected().target_id, old_target);
  EXPECT_FALSE(selected().navigation_pending);
  EXPECT_EQ(navigation().url, origin->url("/nav-two.html"));
  EXPECT_FALSE(navigation().can_go_forward);
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(old_target); }));

  // A page whose document came but whose load never finishes: giving up
  // stops its loading, so the load ends at once rather than 30 s later.
  old_target = selected().target_id;
  const DevToolsSession stuck = selected().page;
  give_up_navigating("/nav-stuck.html");
  ASSERT_EQ(evaluate(stuck, "document.title"), bj::value("stuck"));
  EXPECT_TRUE(within(5s, [&] { return evaluate(stuck, "document.readyState") == bj::value("complete"); }))
      << evaluate(stuck, "document.readyState") << " " << evaluate(stuck, "window.held");
  // The next navigation starts on a fresh tab; where the lost one was is
  // no concern of it.
  navigate("/nav-one.html");
  EXPECT_NE(selected().target_id, old_target);
  EXPECT_EQ(navigation().url, origin->url("/nav-one.html"));
  EXPECT_TRUE(within(kWaitBound, [&] { return !live(old_target); }));

  // Only the selected page is replaced: another page's mark waits for its turn.
  give_up_navigating("/slow");
  const std::string marked_target = selected().target_id;
  auto other = run(select_owned_page(controller(), first_page_id, {}));
  ASSERT_TRUE(other) << other.error().text();
  const std::string other_target = selected().target_id;
  navigate("/nav-two.html");
  EXPECT_EQ(selected().target_id, other_target);
  EXPECT_TRUE(entry(page_id).navigation_pending);
  EXPECT_EQ(entry(page_id).target_id, marked_target);
  auto marked = run(select_owned_page(controller(), page_id, {}));
  ASSERT_TRUE(marked) << marked.error().text();
  reloaded = run(reload_page(controller(), {}));
  ASSERT_TRUE(reloaded) << reloaded.error().text();
  EXPECT_NE(selected().target_id, marked_target);
  EXPECT_EQ(navigation().url, origin->url("/nav-one.html"));

  // A reload given up while its document loads leaves no mark: the tab stays.
  EXPECT_EQ(evaluate(selected().page, "location.href = '/nav-stuck.html'; 1"), bj::value(1));
  ASSERT_TRUE(within(kWaitBound, [&] { return evaluate(selected().page, "document.title") == bj::value("stuck"); }));
  const std::string kept_target = selected().target_id;
  {
    CancelLater late(kGiveUpAfter);
    auto given_up = run(reload_page(controller(), late.token));
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind(), BrowserControllerErrorKind::Cancelled);
  }
  EXPECT_FALSE(selected().navigation_pending);
  navigate("/nav-two.html");
  EXPECT_EQ(selected().target_id, kept_target);
  EXPECT_EQ(navigation().title, "nav two");
}

}  // namespace
}  // namespace brackmoor::browser::testing::navigation_checks
