// What the reads and the history moves make of the browser's answers (the
// navigation history and the frame tree read strictly, where a step in the
// history leads, a page's place in it), and the reads against the fake
// browser for what Chromium does not do on request: commands it does not
// know, and answers that never come, during which the state lock is free.
#include "browser-controller/pages/history.h"
#include "browser-controller/pages/navigation.h"
#include "browser-controller/pages/page_reads.h"

#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser-controller/pages/console_log.h"
#include "browser-controller/pages/controller_state.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::browser::testing::page_read_checks {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::kWaitBound;

constexpr const char* kMalformedHistory = "browser operation failed: malformed navigation history: ";
constexpr const char* kMalformedTree = "browser operation failed: malformed frame tree: ";

struct ReplyCase {
  const char* name;
  const char* reply;
  const char* failure;  // the text after the prefix; null when it reads
};

TEST(ReadNavigationHistory, ReadsTheEntriesStrictlyAndPassesOverOtherMembers) {
  auto read = read_navigation_history(bj::parse(
      R"({"currentIndex":1,"entries":[)"
      R"({"id":3,"url":"about:blank","userTypedURL":"about:blank","title":"","transitionType":"typed"},)"
      R"({"id":7,"url":"http://a.test/","userTypedURL":"http://a.test/","title":"A","transitionType":"link"}],"x":1})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->current_index, 1);
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[0].id, 3);
  EXPECT_EQ(read->entries[0].url, "about:blank");
  EXPECT_EQ(read->entries[1].id, 7);
  EXPECT_EQ(read->entries[1].url, "http://a.test/");
  EXPECT_EQ(read->entries[1].title, "A");

  const std::vector<ReplyCase> cases = {
      {"no entries", R"({"currentIndex":0,"entries":[]})", nullptr},
      {"an index outside", R"({"currentIndex":-1,"entries":[]})", nullptr},
      {"not an object", R"([0,[]])", "invalid type: sequence, expected struct NavigationHistory"},
      {"no index", R"({"entries":[]})", "missing field `currentIndex`"},
      {"an index as text", R"({"currentIndex":"0","entries":[]})", R"(invalid type: string "0", expected i64)"},
      {"a fractional index", R"({"currentIndex":0.5,"entries":[]})", "invalid type: floating point `0.5`, expected i64"},
      {"no entries member", R"({"currentIndex":0})", "missing field `entries`"},
      {"entries as an object", R"({"currentIndex":0,"entries":{}})", "invalid type: map, expected a sequence"},
      {"an entry that is no object", R"({"currentIndex":0,"entries":[7]})",
       "invalid type: integer `7`, expected struct NavigationEntry"},
      {"an entry without id", R"({"currentIndex":0,"entries":[{"url":"http://a.test/","title":""}]})",
       "missing field `id`"},
      {"an entry without address", R"({"currentIndex":0,"entries":[{"id":1,"title":""}]})", "missing field `url`"},
      {"an address that is no text", R"({"currentIndex":0,"entries":[{"id":1,"url":null,"title":""}]})",
       "invalid type: null, expected a string"},
      {"an entry without title", R"({"currentIndex":0,"entries":[{"id":1,"url":"http://a.test/"}]})",
       "missing field `title`"},
  };
  for (const ReplyCase& each : cases) {
    SCOPED_TRACE(each.name);
    auto history = read_navigation_history(bj::parse(each.reply));
    EXPECT_EQ(history.has_value(), each.failure == nullptr);
    if (!history && each.failure != nullptr) {
      EXPECT_EQ(history.error().kind(), BrowserControllerErrorKind::Operation);
      EXPECT_EQ(history.error().text(), std::string(kMalformedHistory) + each.failure);
    }
  }
}

NavigationHistory history_of(std::int64_t current, const std::vector<std::string>& urls) {
  NavigationHistory history{.current_index = current, .entries = {}};
  std::int64_t id = 10;
  for (const std::string& url : urls) history.entries.push_back({.id = id++, .url = url, .title = "t"});
  return history;
}

TEST(HistoryStepTarget, LeadsToTheNeighbourQuietlyNowherePastTheEndsAndRefusesAddressesNoPageMayShow) {
  constexpr std::int64_t kNone = -1;
  constexpr std::int64_t kRefused = -2;
  struct StepCase {
    const char* name;
    NavigationHistory history;
    HistoryStep step;
    std::int64_t expected;  // the entry id, kNone or kRefused
  };
  const std::string web = "http://a.test/";
  const std::vector<StepCase> cases = {
      {"back from the only entry", history_of(0, {web}), HistoryStep::Back, kNone},
      {"forward from the only entry", history_of(0, {web}), HistoryStep::Forward, kNone},
      {"back from the second", history_of(1, {"about:blank", web}), HistoryStep::Back, 10},
      {"forward from the first", history_of(0, {web, "https://b.test/x"}), HistoryStep::Forward, 11},
      {"forward from the last", history_of(2, {web, web, web}), HistoryStep::Forward, kNone},
      {"back from the middle", history_of(1, {"http://first.test/", web, web}), HistoryStep::Back, 10},
      {"an empty history", history_of(0, {}), HistoryStep::Back, kNone},
      {"before the list", history_of(-1, {web}), HistoryStep::Forward, 10},
      {"far before the list", history_of(-5, {web}), HistoryStep::Forward, kNone},
      {"after the list", history_of(3, {web, web}), HistoryStep::Back, kNone},
      {"the largest index", history_of(std::numeric_limits<std::int64_t>::max(), {web}), HistoryStep::Forward, kNone},
      {"the smallest index", history_of(std::numeric_limits<std::int64_t>::min(), {web}), HistoryStep::Back, kNone},
      {"back to a data page", history_of(1, {"data:text/html,x", web}), HistoryStep::Back, kRefused},
      {"back to a file", history_of(1, {"file:///etc/passwd", web}), HistoryStep::Back, kRefused},
      {"forward to a script address", history_of(0, {web, "javascript:alert(1)"}), HistoryStep::Forward, kRefused},
      {"forward to an address with a login", history_of(0, {web, "http://u:p@a.test/"}), HistoryStep::Forward,
       kRefused},
      {"back to an error page", history_of(1, {"chrome-error://chromewebdata/", web}), HistoryStep::Back, kRefused},
      {"a refused entry not stepped on", history_of(1, {"data:text/html,x", web}), HistoryStep::Forward, kNone},
  };
  for (const StepCase& each : cases) {
    SCOPED_TRACE(each.name);
    auto target = history_step_target(each.history, each.step);
    if (each.expected == kRefused) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().kind(), BrowserControllerErrorKind::InvalidNavigationUrl);
      continue;
    }
    ASSERT_TRUE(target) << target.error().text();
    if (each.expected == kNone) {
      EXPECT_EQ(*target, nullptr);
    } else {
      ASSERT_NE(*target, nullptr);
      EXPECT_EQ((*target)->id, each.expected);
    }
  }
}

TEST(PageNavigationFromHistory, TellsTheCurrentEntryCutAtCharactersAndWhereTheHistoryGoesOn) {
  struct PlaceCase {
    const char* name;
    std::int64_t current;
    std::size_t count;
    bool back;
    bool forward;
    bool current_shown;
  };
  const std::vector<PlaceCase> cases = {
      {"the only entry", 0, 1, false, false, true},
      {"the first of two", 0, 2, false, true, true},
      {"the last of two", 1, 2, true, false, true},
      {"the middle of three", 1, 3, true, true, true},
      {"before the list", -1, 2, false, false, false},
      {"after the list", 2, 2, true, false, false},
      {"an empty history", 0, 0, false, false, false},
  };
  for (const PlaceCase& each : cases) {
    SCOPED_TRACE(each.name);
    NavigationHistory history{.current_index = each.current, .entries = {}};
    for (std::size_t at = 0; at < each.count; ++at) {
      history.entries.push_back({.id = static_cast<std::int64_t>(at), .url = "http://a.test/" + std::to_string(at),
                                 .title = "page " + std::to_string(at)});
    }
    const PageNavigation place = page_navigation_from_history("page-id", history);
    EXPECT_EQ(place.page_id, "page-id");
    EXPECT_EQ(place.can_go_back, each.back);
    EXPECT_EQ(place.can_go_forward, each.forward);
    if (each.current_shown) {
      EXPECT_EQ(place.url, "http://a.test/" + std::to_string(each.current));
      EXPECT_EQ(place.title, "page " + std::to_string(each.current));
    } else {
      EXPECT_EQ(place.url, "");
      EXPECT_EQ(place.title, "");
    }
  }

  // 300 characters of title become 256 bytes; a character that would cross
  // the limit is left out whole; the address keeps 2,048 bytes.
  const std::string long_url = "http://a.test/" + std::string(3'000, 'u');
  const std::string accented = std::string(255, 't') + "\xc3\xa9";  // 257 bytes, "é" at the end
  const PageNavigation cut = page_navigation_from_history(
      "p", history_of(0, {long_url}));
  EXPECT_EQ(cut.url, long_url.substr(0, 2'048));
  NavigationHistory titled = history_of(1, {"http://a.test/", "http://b.test/"});
  titled.entries[0].title = std::string(300, 'x');
  titled.entries[1].title = accented;
  EXPECT_EQ(page_navigation_from_history("p", titled).title, std::string(255, 't'));
  titled.current_index = 0;
  EXPECT_EQ(page_navigation_from_history("p", titled).title, std::string(256, 'x'));
}

TEST(ReadFrameTree, HandsTheWholeTreeOnAndReadsItsTopFrameStrictly) {
  const char* whole =
      R"({"frame":{"id":"F1","loaderId":"L1","url":"http://a.test/","domainAndRegistry":"a.test","securityOrigin":"http://a.test",)"
      R"("mimeType":"text/html","secureContextType":"InsecureScheme","crossOriginIsolatedContextType":"NotIsolated","gatedAPIFeatures":[]},)"
      R"("childFrames":[{"frame":{"id":"F2","parentId":"F1","loaderId":"L2","url":"http://a.test/inner"},)"
      R"("childFrames":[{"frame":{"id":"F3","parentId":"F2","loaderId":"L3","url":"about:blank"}}]}]})";
  auto tree = read_frame_tree_reply(bj::parse(std::string(R"({"frameTree":)") + whole + "}"));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(bj::serialize(*tree), bj::serialize(bj::parse(whole)));
  auto top = read_top_frame(*tree);
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(top->id, "F1");
  EXPECT_EQ(top->loader_id, "L1");
  EXPECT_EQ(top->url, "http://a.test/");

  const std::vector<ReplyCase> replies = {
      {"not an object", R"("tree")", R"(invalid type: string "tree", expected struct GetFrameTreeResult)"},
      {"no tree", R"({"frame":{}})", "missing field `frameTree`"},
      {"a tree that is no object", R"({"frameTree":[]})", "invalid type: sequence, expected struct FrameTree"},
      {"a tree without its frame", R"({"frameTree":{"childFrames":[]}})", "missing field `frame`"},
      {"a frame that is no object", R"({"frameTree":{"frame":true}})",
       "invalid type: boolean `true`, expected struct Frame"},
  };
  for (const ReplyCase& each : replies) {
    SCOPED_TRACE(each.name);
    auto read = read_frame_tree_reply(bj::parse(each.reply));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), BrowserControllerErrorKind::Operation);
    EXPECT_EQ(read.error().text(), std::string(kMalformedTree) + each.failure);
  }
  const std::vector<ReplyCase> trees = {
      {"no frame", R"({})", "missing field `frame`"},
      {"no loader", R"({"frame":{"id":"F","url":"about:blank"}})", "missing field `loaderId`"},
      {"a loader that is no text", R"({"frame":{"id":"F","loaderId":5,"url":"about:blank"}})",
       "invalid type: integer `5`, expected a string"},
      {"no id", R"({"frame":{"loaderId":"L","url":"about:blank"}})", "missing field `id`"},
      {"no address", R"({"frame":{"id":"F","loaderId":"L"}})", "missing field `url`"},
  };
  for (const ReplyCase& each : trees) {
    SCOPED_TRACE(each.name);
    auto read = read_top_frame(bj::parse(each.reply).as_object());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), std::string(kMalformedTree) + each.failure);
  }
}

class PageReadsFakeTest : public LaunchFixture {
 protected:
  void launch(const std::vector<std::string>& fake_args) {
    auto started = start_launch(fake_browser(fake_args));
    launched = std::make_unique<LaunchResult>(finish(started));
    ASSERT_TRUE(*launched) << text_of(*launched);
  }
  BrowserController& controller() { return **launched; }
  ControllerState& state() { return controller().pages->state; }
  PageEntry& selected() { return *find_page_entry(state(), state().selected_page_id); }

  /// Starts `task` on a strand of its own; its result, once it ends.
  template <class T>
  std::future<std::optional<T>> start(Task<T> task) {
    return boost::asio::co_spawn(runtime.make_strand(), kept(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  static Task<std::optional<T>> kept(Task<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  static T result_of(std::future<std::optional<T>>& future) {
    if (future.wait_for(kWaitBound) != std::future_status::ready) throw std::runtime_error("the read did not end");
    return std::move(*future.get());
  }
  /// How many times the fake was sent `method`.
  std::size_t times_sent(const std::string& method) const {
    std::size_t sent = 0;
    for (const std::string& each : fake_methods()) sent += each == method ? 1 : 0;
    return sent;
  }
  /// Whether the state lock is free now (taken and let go at once).
  bool state_lock_free() { return controller().pages->lock.try_acquire().has_value(); }

  std::unique_ptr<LaunchResult> launched;
};

TEST_F(PageReadsFakeTest, ConsoleEntriesAreTheSelectedTabsOwnOldestFirstAndFailuresKeepTheirTexts) {
  launch({});
  const std::string target = selected().target_id;
  const std::size_t sent_before = fake_methods().size();
  auto empty = run(current_page_console_entries(controller(), {}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  ConsoleLog& log = *controller().owned->console_store;
  record_console_entry(log, target, {.level = "dialog", .message = "alert dismissed: hi", .source = "http://a.test/",
                                     .line = std::nullopt, .at_ms = 5});
  record_console_entry(log, "another-tab", {.level = "log", .message = "elsewhere", .source = "", .line = 1, .at_ms = 6});
  record_console_entry(log, target, {.level = "log", .message = "a 1 true undefined", .source = "http://a.test/",
                                     .line = 7, .at_ms = 8});
  auto entries = run(current_page_console_entries(controller(), {}));
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].message, "alert dismissed: hi");
  EXPECT_FALSE((*entries)[0].line);
  EXPECT_EQ((*entries)[0].at_ms, 5u);
  EXPECT_EQ((*entries)[1].message, "a 1 true undefined");
  EXPECT_EQ((*entries)[1].line, 7);
  // Nothing was asked of the browser for them.
  EXPECT_EQ(fake_methods().size(), sent_before);

  // The browser's refusals come through with its texts.
  auto tree = run(read_frame_tree(controller(), {}));
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text(), "browser operation failed: 'Page.getFrameTree' wasn't found");
  auto place = run(read_page_navigation(controller(), {}));
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error().text(), "browser operation failed: 'Page.getNavigationHistory' wasn't found");
  auto back = run(go_back(controller(), {}));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "browser operation failed: 'Page.getNavigationHistory' wasn't found");
  EXPECT_FALSE(fake_got("Page.navigateToHistoryEntry"));
  auto reloaded = run(reload_page(controller(), {}));
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().text(), "browser operation failed: 'Page.getFrameTree' wasn't found");
  EXPECT_FALSE(fake_got("Page.reload"));

  // Without a selected page, and with a token that has fired.
  const std::string selected_id = state().selected_page_id;
  state().selected_page_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  auto lost_console = run(current_page_console_entries(controller(), {}));
  ASSERT_FALSE(lost_console);
  EXPECT_EQ(lost_console.error().text(), "browser operation failed: no selected page is available");
  auto lost_tree = run(read_frame_tree(controller(), {}));
  ASSERT_FALSE(lost_tree);
  EXPECT_EQ(lost_tree.error().text(), "browser operation failed: no selected page is available");
  auto lost_place = run(read_page_navigation(controller(), {}));
  ASSERT_FALSE(lost_place);
  EXPECT_EQ(lost_place.error().text(), "browser operation failed: no selected page is available");
  state().selected_page_id = selected_id;

  CancellationToken fired;
  fired.cancel();
  auto cancelled_console = run(current_page_console_entries(controller(), fired));
  ASSERT_FALSE(cancelled_console);
  EXPECT_EQ(cancelled_console.error().kind(), BrowserControllerErrorKind::Cancelled);
  auto cancelled_tree = run(read_frame_tree(controller(), fired));
  ASSERT_FALSE(cancelled_tree);
  EXPECT_EQ(cancelled_tree.error().kind(), BrowserControllerErrorKind::Cancelled);
  auto cancelled_place = run(read_page_navigation(controller(), fired));
  ASSERT_FALSE(cancelled_place);
  EXPECT_EQ(cancelled_place.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_TRUE(state_lock_free());
}

TEST_F(PageReadsFakeTest, TheFrameTreeIsAwaitedWithoutTheStateLockUntilItsTokenFires) {
  launch({"--fake-hang-on=Page.getFrameTree"});
  CancellationToken token;
  auto tree = start(read_frame_tree(controller(), token));
  ASSERT_TRUE(within(kWaitBound, [&] { return times_sent("Page.getFrameTree") == 1; }));
  // Other operations go on meanwhile.
  EXPECT_TRUE(state_lock_free());
  auto console = run(current_page_console_entries(controller(), {}));
  EXPECT_TRUE(console) << console.error().text();
  token.cancel();
  auto read = result_of(tree);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "browser startup was cancelled");

  // A reload waits under the lock, and lets it go when its token fires.
  CancellationToken reload_token;
  auto reload = start(reload_page(controller(), reload_token));
  ASSERT_TRUE(within(kWaitBound, [&] { return times_sent("Page.getFrameTree") == 2; }));
  EXPECT_FALSE(state_lock_free());
  reload_token.cancel();
  auto reloaded = result_of(reload);
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_TRUE(state_lock_free());
  EXPECT_FALSE(fake_got("Page.reload"));
}

TEST_F(PageReadsFakeTest, TheHistoryReadGivesUpOnEitherTokenWhileAMoveHoldsTheLock) {
  launch({"--fake-hang-on=Page.getNavigationHistory"});
  // The operation's own token.
  CancellationToken token;
  auto first = start(read_page_navigation(controller(), token));
  ASSERT_TRUE(within(kWaitBound, [&] { return times_sent("Page.getNavigationHistory") == 1; }));
  EXPECT_TRUE(state_lock_free());
  token.cancel();
  auto read = result_of(first);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), BrowserControllerErrorKind::Cancelled);

  // A move in the history holds the lock while it reads.
  CancellationToken move_token;
  auto move = start(go_forward(controller(), move_token));
  ASSERT_TRUE(within(kWaitBound, [&] { return times_sent("Page.getNavigationHistory") == 2; }));
  EXPECT_FALSE(state_lock_free());
  move_token.cancel();
  auto moved = result_of(move);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_TRUE(state_lock_free());

  // The controller's own token ends the read too, its own token untouched.
  auto second = start(read_page_navigation(controller(), {}));
  ASSERT_TRUE(within(kWaitBound, [&] { return times_sent("Page.getNavigationHistory") == 3; }));
  controller_cancellation(controller()).cancel();
  auto ended = result_of(second);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), BrowserControllerErrorKind::Cancelled);
}

}  // namespace
}  // namespace brackmoor::browser::testing::page_read_checks
