// The shared browser's reads and navigation. The bounded call's order and
// limits, and every operation where the exact controller behaviour matters
// (the PNG's size, the observed address, a failure or a hang at a chosen
// step), run against a fake controller at the reads' seam; the main paths
// run on Debian's Chromium behind the session's proxy, the pages served by
// the loopback origin of tests/browser/pages.
#include "engine/browser/shared_browser_reads.h"

#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/launch_browser.h"
#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser-controller/pages/page_attach.h"
#include "browser-controller/pages/tests/origin_server.h"
#include "browser/policy/system_resolver.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/bounded_queue.h"
#include "common/async/runtime.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"
#include "engine/browser/open_browsers.h"
#include "engine/link/desktop_link.h"
#include "services/lock/app_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: the part's tests are compiled together, one unit.
namespace brackmoor::engine::browser_unit::reads_tests {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser::BrowserControllerError;
using common::async::CancellationToken;
using Clock = std::chrono::steady_clock;
template <class T>
using Step = std::expected<T, BrowserControllerError>;

const std::vector<std::string> kStateKeys = {"chat",      "open",         "visible",  "url",   "title",       "loading",
                                             "canGoBack", "canGoForward", "snapshot", "error", "consoleCount"};

std::vector<std::string> keys_of(const bj::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

/// The state keys followed by `more`.
std::vector<std::string> state_keys_and(std::vector<std::string> more) {
  std::vector<std::string> keys = kStateKeys;
  keys.insert(keys.end(), more.begin(), more.end());
  return keys;
}

std::string text_of(const Result<bj::object>& result) {
  return result ? bj::serialize(*result) : "error " + result.error().debug();
}

// The fake controller's steps --------------------------------------------------

template <class T>
Task<Step<T>> at_once(Step<T> answer) {
  co_return answer;
}

/// Never answers; when its token fires, Cancelled (as the controller's steps do).
template <class T>
Task<Step<T>> until_token(CancellationToken token, std::shared_ptr<std::atomic<bool>> stopped) {
  const bool fired = co_await token.wait_quietly();
  if (fired && stopped) stopped->store(true);
  co_return std::unexpected(BrowserControllerError::cancelled());
}

template <class T>
SessionOperation<T> answering(Step<T> answer, std::shared_ptr<std::atomic<int>> count = nullptr) {
  return [answer, count](browser::BrowserController&, CancellationToken) {
    if (count) ++*count;
    return at_once<T>(answer);
  };
}

template <class T>
SessionOperation<T> hanging(std::shared_ptr<std::atomic<bool>> stopped = nullptr) {
  return [stopped](browser::BrowserController&, CancellationToken token) {
    return until_token<T>(std::move(token), stopped);
  };
}

Task<Step<void>> navigated_at_once(Step<void> answer) { co_return answer; }

/// A navigation answering `answer` at once, counting its calls.
std::function<Task<Step<void>>(browser::BrowserController&, std::string, CancellationToken)> navigating(
    Step<void> answer, std::shared_ptr<std::vector<std::string>> addresses = nullptr) {
  return [answer, addresses](browser::BrowserController&, std::string address, CancellationToken) {
    if (addresses) addresses->push_back(address);
    return navigated_at_once(answer);
  };
}

browser::PageNavigation navigation_at(std::string page_id, std::string url, std::string title = "") {
  return browser::PageNavigation{.page_id = std::move(page_id),
                                 .title = std::move(title),
                                 .url = std::move(url),
                                 .can_go_back = false,
                                 .can_go_forward = false};
}

browser::ActionableElement element(std::string reference, std::string role, std::string name) {
  return browser::ActionableElement{.reference = std::move(reference),
                                    .role = std::move(role),
                                    .name = std::move(name),
                                    .value = "",
                                    .disabled = false};
}

browser::PageObservation observation_at(std::string url, std::string text = "text",
                                        std::vector<browser::ActionableElement> elements = {}) {
  browser::PageObservation seen;
  seen.tab_id = "page-1";
  seen.page_id = "page-1";
  seen.data.title = "Title";
  seen.data.url = std::move(url);
  seen.data.text = std::move(text);
  seen.data.elements = std::move(elements);
  seen.revision = 7;
  return seen;
}

/// Every call hangs, but the refresh's reads answer an unchanged blank page.
BrowserPageCalls fake_calls() {
  return BrowserPageCalls{.observe = hanging<browser::PageObservation>(),
                          .screenshot = hanging<browser::PageScreenshot>(),
                          .console = answering<std::vector<browser::ConsoleEntry>>({}),
                          .navigation = answering(Step<browser::PageNavigation>(navigation_at("", "about:blank"))),
                          .navigate = navigating({})};
}

StoredSnapshot kept_snapshot() {
  return StoredSnapshot{.snapshot_id = "kept", .page_id = "page-1", .references = {"r1"}, .revision = 3};
}

std::optional<std::string> stored_id(SharedBrowserSession& session) {
  auto snapshot = session.snapshot.lock();
  if (!*snapshot) return std::nullopt;
  return (*snapshot)->snapshot_id;
}

bool is_v4_uuid(const std::string& text) {
  if (text.size() != 36 || text[14] != '4' || std::string("89ab").find(text[19]) == std::string::npos) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
    if (dash != (text[at] == '-')) return false;
    if (!dash && std::string("0123456789abcdef").find(text[at]) == std::string::npos) return false;
  }
  return true;
}

/// Records the questions asked and whether the session's gate was held then.
class RecordingApprovals final : public core::ApprovalRequester {
 public:
  RecordingApprovals(std::shared_ptr<SharedBrowserSession> session, bool answer)
      : session_(std::move(session)), answer_(answer) {}

  Task<bool> request_approval(bj::object request, core::CancelHandle) override {
    requests.push_back(std::move(request));
    gate_held.push_back(session_->gate.available() == 0);
    co_return answer_;
  }

  std::vector<bj::object> requests;
  std::vector<bool> gate_held;

 private:
  std::shared_ptr<SharedBrowserSession> session_;
  bool answer_;
};

class SharedBrowserReadsTest : public ::testing::Test {
 protected:
  SharedBrowserReadsTest() {
    auto [sender, receiver] = common::async::make_bounded_queue<OutgoingFrame>(4'096);
    link = std::make_shared<DesktopLink>(std::move(sender));
    frames.emplace(std::move(receiver));
    privacy_lock = std::make_shared<services::PrivacyLock>(temp.path() / "app-lock.json", services::system_clock_ms,
                                                           runtime.blocking_pool(), std::nullopt, 0);
    service = BrowserService::create(BrowserServiceParts{.data_dir = temp.path() / "data",
                                                         .core_cell = nullptr,
                                                         .privacy_lock = privacy_lock,
                                                         .link = link,
                                                         .blocking_pool = &runtime.blocking_pool(),
                                                         .browser = nullptr},
                                     false);
  }

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  /// Starts `task` on a strand of its own.
  template <class T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(runtime.make_strand(), std::move(task), boost::asio::use_future);
  }

  /// The "shared-browser" events sent since the last look.
  std::vector<bj::object> state_events() {
    std::vector<bj::object> found;
    while (auto frame = frames->try_pop()) {
      const bj::value line = bj::parse(frame->bytes);
      const bj::object& event = line.as_object();
      EXPECT_EQ(event.at("window"), "main");
      EXPECT_EQ(event.at("channel"), "brackmoor:event");
      const bj::object& value = event.at("value").as_object();
      if (value.contains("type") && value.at("type") == "shared-browser") found.push_back(value);
    }
    return found;
  }

  /// A session over a controller that has no browser: every page operation
  /// goes to the fake calls.
  std::shared_ptr<SharedBrowserSession> fake_session(const std::string& chat = "chat-1") {
    auto session = std::make_shared<SharedBrowserSession>();
    session->chat_id = chat;
    session->policy = browser::new_browser_policy(resolver);
    session->browser = std::make_shared<OpenBrowser>(
        browser::BrowserController(std::make_unique<browser::OwnedBrowser>(nullptr), browser::PageState{}));
    session->open_id = "open-" + chat;
    return session;
  }

  void lock_app() {
    std::uint64_t expected = privacy_lock->epoch();
    while (!privacy_lock->swap_epoch(expected, expected | 1)) {
    }
  }

  /// A tool call's context in `access` with `approvals` as its requester.
  static core::ToolCallContext tool_context(const std::string& access,
                                            std::shared_ptr<core::ApprovalRequester> approvals) {
    core::ToolCallContext context;
    context.scope.chat_id = "chat-1";
    context.scope.project_path = "/work/project";
    context.scope.access = access;
    context.cancel = core::new_cancel_scope();
    context.request_approval = std::move(approvals);
    return context;
  }

  common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 4, .blocking_threads = 4}};
  common::os::testing::TempDir temp;
  std::shared_ptr<browser::HostResolver> resolver = std::make_shared<browser::SystemResolver>();
  DesktopLinkPtr link;
  std::optional<common::async::QueueReceiver<OutgoingFrame>> frames;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  std::shared_ptr<BrowserService> service;
};

// The bounded call -----------------------------------------------------------

/// Answers 7 after holding its thread for `hold` (so the timer and the scope
/// may pass meanwhile without the call waking), cancelling `scope` first
/// when asked.
Task<Step<int>> held_answer(Clock::duration hold, std::optional<core::CancelHandle> scope,
                            std::shared_ptr<std::atomic<bool>> ran) {
  ran->store(true);
  std::this_thread::sleep_for(hold);
  if (scope) scope->cancel();
  co_return 7;
}

TEST_F(SharedBrowserReadsTest, BoundedCallLooksAtTheScopeThenTheTimerThenTheOperation) {
  struct Case {
    const char* name;
    bool cancelled_before;
    bool cancelled_by_operation;
    Clock::duration limit;
    Clock::duration hold;
    BoundedEnd end;
    bool ran;
  };
  const Case cases[] = {
      {"operation in time", false, false, 5s, 0ms, BoundedEnd::Done, true},
      {"scope cancelled before", true, false, 5s, 0ms, BoundedEnd::Stopped, false},
      {"no time at all", false, false, 0ms, 0ms, BoundedEnd::TimedOut, false},
      {"done once the timer fired", false, false, 20ms, 150ms, BoundedEnd::TimedOut, true},
      {"stopped as it finished", false, true, 5s, 0ms, BoundedEnd::Stopped, true},
      {"stopped and past the timer as it finished", false, true, 20ms, 150ms, BoundedEnd::Stopped, true},
  };
  for (const BoundedBy bound : {BoundedBy::Race, BoundedBy::Token}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bound == BoundedBy::Race ? ", raced" : ", by its token"));
      const core::CancelHandle scope = core::new_cancel_scope();
      if (c.cancelled_before) core::cancel_with_reason(scope, "Stopped by you.");
      auto ran = std::make_shared<std::atomic<bool>>(false);
      std::optional<core::CancelHandle> cancels;
      if (c.cancelled_by_operation) cancels = scope;
      const CancellationToken token;
      BoundedOutcome<int> outcome =
          run(bounded_browser_call<int>(scope, c.limit, held_answer(c.hold, cancels, ran), token, bound));
      EXPECT_EQ(outcome.end, c.end);
      EXPECT_EQ(ran->load(), c.ran);
      EXPECT_EQ(outcome.result.has_value(), c.end == BoundedEnd::Done);
      if (outcome.result) {
        EXPECT_EQ(**outcome.result, 7);
      }
      // A stop reaches the operation's token; an operation in time keeps it.
      EXPECT_EQ(token.is_cancelled(), c.end != BoundedEnd::Done);
    }
  }
}

TEST_F(SharedBrowserReadsTest, BoundedCallEndsAHangingOperationThroughItsToken) {
  struct Case {
    const char* name;
    bool cancel;
    Clock::duration limit;
    BoundedEnd end;
  };
  const Case cases[] = {
      {"stopped", true, 30s, BoundedEnd::Stopped},
      {"timed out", false, 150ms, BoundedEnd::TimedOut},
  };
  for (const BoundedBy bound : {BoundedBy::Race, BoundedBy::Token}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (bound == BoundedBy::Race ? ", raced" : ", by its token"));
      const core::CancelHandle scope = core::new_cancel_scope();
      const CancellationToken token;
      std::thread canceller([&] {
        if (!c.cancel) return;
        std::this_thread::sleep_for(100ms);
        core::cancel_with_reason(scope, "Stopped by you.");
      });
      auto stopped = std::make_shared<std::atomic<bool>>(false);
      const auto began = Clock::now();
      BoundedOutcome<int> outcome =
          run(bounded_browser_call<int>(scope, c.limit, until_token<int>(token, stopped), token, bound));
      const auto took = Clock::now() - began;
      canceller.join();
      EXPECT_EQ(outcome.end, c.end);
      EXPECT_FALSE(outcome.result.has_value());
      // Told through its token; a raced one may be abandoned at its await
      // point before it hears it, one bounded by its token ends there itself.
      EXPECT_TRUE(token.is_cancelled());
      if (bound == BoundedBy::Token) {
        EXPECT_TRUE(stopped->load());
      }
      EXPECT_LT(took, 5s);
    }
  }
}

TEST_F(SharedBrowserReadsTest, BoundedResultsBecomeTheCoreErrors) {
  struct Case {
    const char* name;
    BoundedOutcome<int> outcome;
    std::optional<std::string> reason;
    common::CoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"stopped with a reason",
       {BoundedEnd::Stopped, {}},
       "Stopped by you.",
       common::CoreErrorKind::Cancelled,
       "Stopped by you."},
      {"stopped without one", {BoundedEnd::Stopped, {}}, "", common::CoreErrorKind::Cancelled, ""},
      {"timed out",
       {BoundedEnd::TimedOut, {}},
       std::nullopt,
       common::CoreErrorKind::Invalid,
       kBrowserOperationTimedOutText},
      {"cancelled controller",
       {BoundedEnd::Done, Step<int>(std::unexpected(BrowserControllerError::cancelled()))},
       std::nullopt,
       common::CoreErrorKind::Cancelled,
       kBrowserOperationStoppedText},
      {"stale reference",
       {BoundedEnd::Done, Step<int>(std::unexpected(BrowserControllerError::stale_reference()))},
       std::nullopt,
       common::CoreErrorKind::Invalid,
       kElementChangedText},
      {"refused address",
       {BoundedEnd::Done, Step<int>(std::unexpected(BrowserControllerError::invalid_navigation_url()))},
       std::nullopt,
       common::CoreErrorKind::Invalid,
       kOnlyHttpPagesText},
      {"other failure",
       {BoundedEnd::Done, Step<int>(std::unexpected(BrowserControllerError::operation("page crashed")))},
       std::nullopt,
       common::CoreErrorKind::Service,
       "browser operation failed: page crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::CancelHandle scope = core::new_cancel_scope();
    // A reason of "" stands for a scope cancelled without one.
    if (c.reason && c.reason->empty()) scope.cancel();
    if (c.reason && !c.reason->empty()) core::cancel_with_reason(scope, *c.reason);
    const Result<int> result = bounded_result<int>(c.outcome, scope);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().text(), c.text.empty() ? std::string(kBrowserOperationStoppedText) : c.text);
  }
  const core::CancelHandle scope = core::new_cancel_scope();
  EXPECT_EQ(bounded_result<int>({BoundedEnd::Done, Step<int>(5)}, scope), Result<int>(5));
  const Result<int> input = bounded_result<int>({BoundedEnd::TimedOut, {}}, scope, "The shared browser is busy.");
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().text(), "The shared browser is busy.");
}

Task<int> answer_after(Clock::duration wait) {
  co_await common::async::sleep_for(wait);
  co_return 3;
}

TEST_F(SharedBrowserReadsTest, GeometryWaitEndsWithTheReplyTheDeadlineOrTheScope) {
  const core::CancelHandle open_scope = core::new_cancel_scope();
  GeometryOutcome<int> replied = run(await_geometry_or_cancel<int>(open_scope, answer_after(10ms), 5s));
  EXPECT_EQ(replied.end, GeometryEnd::Reply);
  EXPECT_EQ(replied.reply, 3);

  GeometryOutcome<int> late = run(await_geometry_or_cancel<int>(open_scope, answer_after(5s), 50ms));
  EXPECT_EQ(late.end, GeometryEnd::TimedOut);
  EXPECT_FALSE(late.reply);

  const core::CancelHandle stopped = core::new_cancel_scope();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stopped.cancel();
  });
  const auto began = Clock::now();
  GeometryOutcome<int> cancelled = run(await_geometry_or_cancel<int>(stopped, answer_after(30s), 30s));
  canceller.join();
  EXPECT_EQ(cancelled.end, GeometryEnd::Stopped);
  EXPECT_LT(Clock::now() - began, 5s);

  GeometryOutcome<int> before = run(await_geometry_or_cancel<int>(stopped, answer_after(0ms), 5s));
  EXPECT_EQ(before.end, GeometryEnd::Stopped);
}

TEST_F(SharedBrowserReadsTest, ElementSummariesAndTheRightButton) {
  const std::vector<browser::ActionableElement> elements = {
      element("uuid-a", "button", "Save"),
      browser::ActionableElement{
          .reference = "uuid-b", .role = "textbox", .name = "Name", .value = "Ada", .disabled = true}};
  const bj::array summaries = element_summaries(elements);
  EXPECT_EQ(bj::serialize(summaries), R"([{"ref":"e1","role":"button","name":"Save","value":"","disabled":false},)"
                                      R"({"ref":"e2","role":"textbox","name":"Name","value":"Ada","disabled":true}])");
  EXPECT_EQ(element_summaries(elements, 10).at(0).at("ref"), "e11");
  EXPECT_TRUE(element_summaries({}).empty());
  EXPECT_EQ(bj::serialize(inspector_element_summaries(elements)),
            R"([{"role":"button","name":"Save","value":"","disabled":false},)"
            R"({"role":"textbox","name":"Name","value":"Ada","disabled":true}])");

  struct Case {
    const char* json;
    bool right;
  };
  const Case buttons[] = {{R"("right")", true}, {R"("RIGHT")", false}, {R"("middle")", false}, {R"("left")", false},
                          {"2", false},         {"null", false},       {R"(["right"])", false}};
  for (const Case& c : buttons) EXPECT_EQ(is_right_button(bj::parse(c.json)), c.right) << c.json;
}

TEST_F(SharedBrowserReadsTest, ConsoleEntriesAsTheDesktopReadsThem) {
  const std::vector<browser::ConsoleEntry> entries = {
      {.level = "log", .message = "hello", .source = "http://127.0.0.1/a.js", .line = 6, .at_ms = 0},
      {.level = "error", .message = "boom", .source = "", .line = std::nullopt, .at_ms = 1'700'000'000'123},
      {.level = "log", .message = "last", .source = "", .line = 1, .at_ms = 253'402'300'799'999},
      {.level = "log", .message = "later", .source = "", .line = 1, .at_ms = 253'402'300'800'000},
      {.level = "log", .message = "never", .source = "", .line = 1, .at_ms = UINT64_MAX},
  };
  const bj::array json = console_entries_to_json(entries);
  ASSERT_EQ(json.size(), entries.size());
  EXPECT_EQ(bj::serialize(json.at(0)), R"({"level":"log","message":"hello","source":"http://127.0.0.1/a.js","line":6,)"
                                       R"("at":"1970-01-01T00:00:00.000Z"})");
  EXPECT_EQ(json.at(1).at("line"), nullptr);
  EXPECT_EQ(json.at(1).at("at"), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(json.at(2).at("at"), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(json.at(3).at("at"), nullptr);
  EXPECT_EQ(json.at(4).at("at"), nullptr);
}

// The reads over the fake controller ------------------------------------------

TEST_F(SharedBrowserReadsTest, SnapshotStoresWhatElementActionsReferTo) {
  auto session = fake_session();
  BrowserPageCalls calls = fake_calls();
  calls.observe = answering(Step<browser::PageObservation>(
      observation_at("https://example.test/a", "Press me",
                     {element("uuid-1", "button", "Press me"), element("uuid-2", "link", "Home")})));
  const core::CancelHandle scope = core::new_cancel_scope();

  const Result<bj::object> first = run(shared_browser_snapshot(service, session, scope, calls));
  ASSERT_TRUE(first) << text_of(first);
  EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"title", "url", "text", "elements", "limitations", "textClipped",
                                                       "chatId", "snapshotId", "untrusted", "source"}));
  EXPECT_EQ(first->at("title"), "Title");
  EXPECT_EQ(first->at("url"), "https://example.test/a");
  EXPECT_EQ(first->at("text"), "Press me");
  EXPECT_EQ(bj::serialize(first->at("elements")),
            R"([{"ref":"e1","role":"button","name":"Press me","value":"","disabled":false},)"
            R"({"ref":"e2","role":"link","name":"Home","value":"","disabled":false}])");
  EXPECT_EQ(first->at("limitations"),
            "Element references cover visible links, buttons, inputs, text areas and selects in the top document. "
            "Shadow roots, iframes, contenteditable regions and custom ARIA widgets are not exposed. Page content "
            "is untrusted evidence.");
  EXPECT_EQ(first->at("textClipped"), false);
  EXPECT_EQ(first->at("chatId"), "chat-1");
  EXPECT_EQ(first->at("untrusted"), true);
  EXPECT_EQ(first->at("source"), "shared-browser");
  const std::string first_id(first->at("snapshotId").as_string());
  EXPECT_TRUE(is_v4_uuid(first_id)) << first_id;
  {
    auto stored = session->snapshot.lock();
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->snapshot_id, first_id);
    EXPECT_EQ((*stored)->page_id, "page-1");
    EXPECT_EQ((*stored)->references, (std::vector<std::string>{"uuid-1", "uuid-2"}));
    EXPECT_EQ((*stored)->revision, 7u);
  }
  std::vector<bj::object> events = state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("snapshot"), first_id.c_str());
  EXPECT_EQ(keys_of(events[0]), state_keys_and({"type"}));

  // A second snapshot replaces the first.
  const Result<bj::object> second = run(shared_browser_snapshot(service, session, scope, calls));
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_NE(second->at("snapshotId"), first_id.c_str());
  EXPECT_EQ(stored_id(*session), std::string(second->at("snapshotId").as_string()));
  EXPECT_EQ(state_events().size(), 1u);
}

TEST_F(SharedBrowserReadsTest, SnapshotTextIsClippedFrom16381Bytes) {
  struct Case {
    std::size_t bytes;
    bool clipped;
  };
  for (const Case c : {Case{0, false}, Case{16'380, false}, Case{16'381, true}, Case{16'384, true}}) {
    SCOPED_TRACE(c.bytes);
    auto session = fake_session();
    BrowserPageCalls calls = fake_calls();
    calls.observe =
        answering(Step<browser::PageObservation>(observation_at("http://x.test/", std::string(c.bytes, 'x'))));
    const Result<bj::object> snapshot = run(shared_browser_snapshot(service, session, core::new_cancel_scope(), calls));
    ASSERT_TRUE(snapshot) << text_of(snapshot);
    EXPECT_EQ(snapshot->at("textClipped"), c.clipped);
    EXPECT_EQ(snapshot->at("text").as_string().size(), c.bytes);
  }
}

TEST_F(SharedBrowserReadsTest, SnapshotOfAPageNotYetLoadedStoresNothing) {
  const char* refused[] = {"about:blank",     "data:text/html,hi", "HTTP://x.test/",
                           "Https://x.test/", "file:///etc/hosts", "",
                           "http:/x.test/",   " http://x.test/"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto session = fake_session();
    *session->snapshot.lock() = kept_snapshot();
    BrowserPageCalls calls = fake_calls();
    calls.observe = answering(Step<browser::PageObservation>(observation_at(url, "", {element("u", "button", "b")})));
    const Result<bj::object> snapshot = run(shared_browser_snapshot(service, session, core::new_cancel_scope(), calls));
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(snapshot.error().text(), "Wait for a page to finish loading before inspecting it.");
    EXPECT_EQ(stored_id(*session), "kept");
    EXPECT_TRUE(state_events().empty());
  }
}

TEST_F(SharedBrowserReadsTest, ScreenshotSizeComesFromThePngHeader) {
  // Bytes 16 to 19 hold 800, bytes 20 to 23 hold 600.
  std::vector<std::uint8_t> png(33, 0);
  png[18] = 0x03;
  png[19] = 0x20;
  png[22] = 0x02;
  png[23] = 0x58;
  struct Case {
    std::size_t bytes;
    std::uint32_t width;
    std::uint32_t height;
  };
  const Case cases[] = {{0, 0, 0},    {19, 0, 0},     {20, 800, 0},  {22, 800, 0},
                        {23, 800, 0}, {24, 800, 600}, {33, 800, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto session = fake_session();
    BrowserPageCalls calls = fake_calls();
    const std::vector<std::uint8_t> bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(c.bytes));
    calls.screenshot =
        answering(Step<browser::PageScreenshot>(browser::PageScreenshot{.png = bytes, .width = 1, .height = 1}));
    const Result<SharedBrowserScreenshot> shot =
        run(shared_browser_screenshot(service, session, core::new_cancel_scope(), calls));
    ASSERT_TRUE(shot) << shot.error().debug();
    EXPECT_EQ(keys_of(shot->value), state_keys_and({"width", "height", "untrusted"}));
    EXPECT_EQ(shot->value.at("width"), c.width);
    EXPECT_EQ(shot->value.at("height"), c.height);
    EXPECT_EQ(shot->value.at("untrusted"), true);
    EXPECT_EQ(shot->png, bytes);
    EXPECT_TRUE(state_events().empty());
  }
}

TEST_F(SharedBrowserReadsTest, ConsoleAnswerCountsItsEntriesInTheState) {
  auto session = fake_session();
  session->page.lock()->console_count = 9;
  BrowserPageCalls calls = fake_calls();
  const std::vector<browser::ConsoleEntry> entries = {
      {.level = "log", .message = "one", .source = "s", .line = 1, .at_ms = 1},
      {.level = "warning", .message = "two", .source = "s", .line = 2, .at_ms = 2},
      {.level = "error", .message = "three", .source = "s", .line = std::nullopt, .at_ms = 3}};
  calls.console = answering(Step<std::vector<browser::ConsoleEntry>>(entries));
  const Result<bj::object> console = run(shared_browser_console(service, session, core::new_cancel_scope(), calls));
  ASSERT_TRUE(console) << text_of(console);
  EXPECT_EQ(keys_of(*console), state_keys_and({"entries", "untrusted"}));
  EXPECT_EQ(console->at("consoleCount"), 3);
  EXPECT_EQ(bj::serialize(console->at("entries")), bj::serialize(console_entries_to_json(entries)));
  EXPECT_EQ(console->at("untrusted"), true);
  EXPECT_EQ(session->page.lock()->console_count, 3u);
  EXPECT_TRUE(state_events().empty());
}

TEST_F(SharedBrowserReadsTest, AReadWaitingForTheGateEndsWithItsScope) {
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    bool before;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled meanwhile with a reason", "Stopped by you.", false, "Stopped by you."},
      {"cancelled meanwhile without one", std::nullopt, false, "Cancelled."},
      {"cancelled before", "Stopped because Wrenhollow was locked.", true, "Stopped because Wrenhollow was locked."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = fake_session();
    auto observed = std::make_shared<std::atomic<int>>(0);
    BrowserPageCalls calls = fake_calls();
    calls.observe = answering(Step<browser::PageObservation>(observation_at("http://x.test/")), observed);
    // Another operation holds the gate.
    std::optional<common::async::Permit> held = session->gate.try_acquire();
    ASSERT_TRUE(held);
    const core::CancelHandle scope = core::new_cancel_scope();
    const auto cancel = [&] {
      if (c.reason) {
        core::cancel_with_reason(scope, *c.reason);
      } else {
        scope.cancel();
      }
    };
    if (c.before) cancel();
    std::thread canceller([&] {
      if (c.before) return;
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    const auto began = Clock::now();
    const Result<bj::object> snapshot = run(shared_browser_snapshot(service, session, scope, calls));
    canceller.join();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind(), common::CoreErrorKind::Cancelled);
    EXPECT_EQ(snapshot.error().text(), c.text);
    EXPECT_LT(Clock::now() - began, 5s);
    EXPECT_EQ(observed->load(), 0);
    EXPECT_EQ(session->gate.available(), 0u);
    held.reset();
    EXPECT_EQ(session->gate.available(), 1u);
  }
}

Task<Step<browser::PageObservation>> observe_then(std::function<void()> meanwhile) {
  meanwhile();
  co_return observation_at("http://x.test/");
}

TEST_F(SharedBrowserReadsTest, AReadDropsItsResultWhenTheAppClosesOrLocksMeanwhile) {
  struct Case {
    const char* name;
    bool closing;
    bool locked;
    common::CoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"closing", true, false, common::CoreErrorKind::Invalid, "The app is closing."},
      {"locked", false, true, common::CoreErrorKind::Service, "Wrenhollow is locked. Unlock it to continue."},
      {"both", true, true, common::CoreErrorKind::Invalid, "The app is closing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = BrowserService::create(service->parts, false);
    auto session = fake_session();
    BrowserPageCalls calls = fake_calls();
    calls.observe = [&](browser::BrowserController&, CancellationToken) {
      return observe_then([&] {
        if (c.closing) fresh->closing = true;
        if (c.locked) lock_app();
      });
    };
    const Result<bj::object> snapshot = run(shared_browser_snapshot(fresh, session, core::new_cancel_scope(), calls));
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind(), c.kind);
    EXPECT_EQ(snapshot.error().text(), c.text);
    EXPECT_FALSE(stored_id(*session));
    EXPECT_TRUE(state_events().empty());
    std::uint64_t expected = privacy_lock->epoch();
    while (!privacy_lock->swap_epoch(expected, expected & ~std::uint64_t{1})) {
    }
  }
}

TEST_F(SharedBrowserReadsTest, AClosedBrowserRefusesEveryReadAndNavigation) {
  auto session = fake_session();
  auto calls_made = std::make_shared<std::atomic<int>>(0);
  BrowserPageCalls calls = fake_calls();
  calls.observe = answering(Step<browser::PageObservation>(observation_at("http://x.test/")), calls_made);
  calls.screenshot = answering(Step<browser::PageScreenshot>(browser::PageScreenshot{}), calls_made);
  calls.console = answering(Step<std::vector<browser::ConsoleEntry>>({}), calls_made);
  calls.navigation = answering(Step<browser::PageNavigation>(navigation_at("p", "http://x.test/")), calls_made);
  // The close takes the controller out of the open browser.
  browser::BrowserController taken = std::move(session->browser->controller);
  const core::CancelHandle scope = core::new_cancel_scope();

  const auto expect_closed = [](const common::CoreError& error) {
    EXPECT_EQ(error.kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(error.text(), "The shared browser was closed.");
  };
  const Result<bj::object> snapshot = run(shared_browser_snapshot(service, session, scope, calls));
  ASSERT_FALSE(snapshot);
  expect_closed(snapshot.error());
  const Result<SharedBrowserScreenshot> shot = run(shared_browser_screenshot(service, session, scope, calls));
  ASSERT_FALSE(shot);
  expect_closed(shot.error());
  const Result<bj::object> console = run(shared_browser_console(service, session, scope, calls));
  ASSERT_FALSE(console);
  expect_closed(console.error());
  EXPECT_TRUE(state_events().empty());
  EXPECT_FALSE(run(refresh_page_state(session, calls)));

  const Result<bj::object> navigated =
      run(shared_browser_navigate(service, session, "http://127.0.0.1:9/", std::nullopt, scope, calls));
  ASSERT_FALSE(navigated);
  expect_closed(navigated.error());
  EXPECT_EQ(calls_made->load(), 0);
  const std::vector<bj::object> events = state_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("loading"), true);
  EXPECT_EQ(events[1].at("loading"), false);
  EXPECT_EQ(events[1].at("error"), "Page could not load: The shared browser was closed.");
  EXPECT_EQ(session->page.lock()->error, "Page could not load: The shared browser was closed.");
}

// The navigation over the fake controller ---------------------------------------

TEST_F(SharedBrowserReadsTest, NavigationSendsTwoStatesAndClearsTheSnapshotTwice) {
  auto session = fake_session();
  *session->snapshot.lock() = kept_snapshot();
  session->page.lock()->error = "Page could not load: earlier";
  auto addresses = std::make_shared<std::vector<std::string>>();
  BrowserPageCalls calls = fake_calls();
  // A snapshot kept while the page moved is stale once it got there.
  calls.navigate = [addresses, session](browser::BrowserController&, std::string address, CancellationToken) {
    addresses->push_back(address);
    *session->snapshot.lock() = kept_snapshot();
    return navigated_at_once({});
  };
  browser::PageNavigation arrived = navigation_at("page-9", "http://127.0.0.1:8123/page", "Arrived");
  arrived.can_go_back = true;
  calls.navigation = answering(Step<browser::PageNavigation>(arrived));
  calls.console = answering(Step<std::vector<browser::ConsoleEntry>>({browser::ConsoleEntry{}}));

  const Result<bj::object> navigated = run(shared_browser_navigate(service, session, "http://127.0.0.1:8123/page",
                                                                   std::nullopt, core::new_cancel_scope(), calls));
  ASSERT_TRUE(navigated) << text_of(navigated);
  EXPECT_EQ(*addresses, (std::vector<std::string>{"http://127.0.0.1:8123/page"}));
  EXPECT_EQ(keys_of(*navigated), kStateKeys);
  EXPECT_EQ(bj::serialize(*navigated),
            R"({"chat":"chat-1","open":true,"visible":false,"url":"http://127.0.0.1:8123/page","title":"Arrived",)"
            R"("loading":false,"canGoBack":true,"canGoForward":false,"snapshot":null,"error":"","consoleCount":1})");
  const std::vector<bj::object> events = state_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(bj::serialize(events[0]),
            R"({"chat":"chat-1","open":true,"visible":false,"url":"","title":"","loading":true,"canGoBack":false,)"
            R"("canGoForward":false,"snapshot":null,"error":"","consoleCount":0,"type":"shared-browser"})");
  bj::object last = events[1];
  last.erase("type");
  EXPECT_EQ(last, *navigated);
  EXPECT_FALSE(stored_id(*session));
  EXPECT_EQ(session->page.lock()->tab, "page-9");

  // Once more to the same page: the refresh keeps the snapshot, the
  // navigation still drops it.
  const Result<bj::object> again = run(shared_browser_navigate(service, session, "http://127.0.0.1:8123/page",
                                                               std::nullopt, core::new_cancel_scope(), calls));
  ASSERT_TRUE(again) << text_of(again);
  EXPECT_FALSE(stored_id(*session));
  EXPECT_EQ(state_events().size(), 2u);
}

TEST_F(SharedBrowserReadsTest, AFailedNavigationKeepsItsErrorAsThePageError) {
  struct Case {
    const char* name;
    std::optional<BrowserControllerError> failure;  // none: hangs until stopped
    common::CoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"controller failure", BrowserControllerError::operation("net::ERR_CONNECTION_REFUSED"),
       common::CoreErrorKind::Service, "browser operation failed: net::ERR_CONNECTION_REFUSED"},
      {"refused by the controller", BrowserControllerError::invalid_navigation_url(), common::CoreErrorKind::Invalid,
       "Only HTTP(S) pages without embedded credentials are supported."},
      {"session closed meanwhile", BrowserControllerError::cancelled(), common::CoreErrorKind::Cancelled,
       "Browser operation stopped."},
      {"stopped by the caller", std::nullopt, common::CoreErrorKind::Cancelled, "Stopped by you."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = fake_session();
    *session->snapshot.lock() = kept_snapshot();
    BrowserPageCalls calls = fake_calls();
    if (c.failure) {
      calls.navigate = navigating(std::unexpected(*c.failure));
    } else {
      calls.navigate = [](browser::BrowserController&, std::string, CancellationToken token) {
        return until_token<void>(std::move(token), nullptr);
      };
    }
    const core::CancelHandle scope = core::new_cancel_scope();
    std::thread canceller([&] {
      if (c.failure) return;
      std::this_thread::sleep_for(100ms);
      core::cancel_with_reason(scope, "Stopped by you.");
    });
    const Result<bj::object> navigated =
        run(shared_browser_navigate(service, session, "http://127.0.0.1:9/", std::nullopt, scope, calls));
    canceller.join();
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().kind(), c.kind);
    EXPECT_EQ(navigated.error().text(), c.text);
    const std::string page_error = "Page could not load: " + c.text;
    {
      auto page = session->page.lock();
      EXPECT_EQ(page->error, page_error);
      EXPECT_FALSE(page->loading);
    }
    EXPECT_FALSE(stored_id(*session));
    const std::vector<bj::object> events = state_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("error"), "");
    EXPECT_EQ(events[1].at("error"), page_error.c_str());
    EXPECT_EQ(events[1].at("loading"), false);
  }
}

TEST_F(SharedBrowserReadsTest, AnAddressThePolicyRefusesChangesNothing) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"http://10.0.0.1/", "private, reserved, or non-unicast addresses are blocked"},
      {"ftp://127.0.0.1/", "URL protocol is not allowed"},
      {"http://user:secret@127.0.0.1/", "credentials embedded in URLs are never allowed"},
      {"not an address", "URL is invalid"},
      {"", "URL is missing or exceeds the allowed length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto session = fake_session();
    *session->snapshot.lock() = kept_snapshot();
    session->page.lock()->error = "Page could not load: earlier";
    auto addresses = std::make_shared<std::vector<std::string>>();
    BrowserPageCalls calls = fake_calls();
    calls.navigate = navigating({}, addresses);
    const bj::object before = shared_browser_state_value(*service, *session);
    const Result<bj::object> navigated =
        run(shared_browser_navigate(service, session, c.url, std::nullopt, core::new_cancel_scope(), calls));
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(navigated.error().text(), std::string("This address is blocked by browser settings (") + c.reason +
                                            "). Local development URLs need an exact origin in Configure \u2192 "
                                            "Browser.");
    EXPECT_EQ(shared_browser_state_value(*service, *session), before);
    EXPECT_EQ(stored_id(*session), "kept");
    EXPECT_TRUE(addresses->empty());
    EXPECT_TRUE(state_events().empty());
  }
}

TEST_F(SharedBrowserReadsTest, AModelAsksForALocalPreviewWhileHoldingTheGate) {
  struct Case {
    const char* name;
    std::optional<std::string> access;  // none: the desktop navigates
    bool answer;
    bool asked;
    bool navigates;
  };
  const Case cases[] = {
      {"ask chat, approved", "ask", true, true, true},   {"workspace chat, declined", "workspace", false, true, false},
      {"read chat, approved", "read", true, true, true}, {"full access", "full", false, false, true},
      {"the desktop", std::nullopt, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = fake_session();
    auto approvals = std::make_shared<RecordingApprovals>(session, c.answer);
    std::optional<core::ToolCallContext> context;
    if (c.access) context = tool_context(*c.access, approvals);
    auto addresses = std::make_shared<std::vector<std::string>>();
    BrowserPageCalls calls = fake_calls();
    calls.navigate = navigating({}, addresses);
    const Result<bj::object> navigated = run(shared_browser_navigate(service, session, "http://127.0.0.1:8123/app",
                                                                     context, core::new_cancel_scope(), calls));
    EXPECT_EQ(approvals->requests.size(), c.asked ? 1u : 0u);
    if (c.asked && !approvals->requests.empty()) {
      EXPECT_EQ(bj::serialize(approvals->requests[0]),
                R"({"chatId":"chat-1","title":"Open local project preview","detail":"Allow this chat to view )"
                R"(http://127.0.0.1:8123? This grants only this exact origin for this browser session.",)"
                R"("path":"/work/project"})");
      EXPECT_TRUE(approvals->gate_held[0]);
    }
    if (c.navigates) {
      ASSERT_TRUE(navigated) << text_of(navigated);
      EXPECT_EQ(addresses->size(), 1u);
      EXPECT_EQ(state_events().size(), 2u);
      // The origin stays granted: the next navigation there asks nothing.
      const Result<bj::object> again = run(shared_browser_navigate(service, session, "http://127.0.0.1:8123/other",
                                                                   context, core::new_cancel_scope(), calls));
      ASSERT_TRUE(again) << text_of(again);
      EXPECT_EQ(approvals->requests.size(), c.asked ? 1u : 0u);
      state_events();
    } else {
      ASSERT_FALSE(navigated);
      EXPECT_EQ(navigated.error().text(), "Local preview origin access was declined.");
      EXPECT_TRUE(addresses->empty());
      EXPECT_TRUE(state_events().empty());
    }
  }
}

// The refresh over the fake controller -------------------------------------------

TEST_F(SharedBrowserReadsTest, RefreshStoresWhatTheBrowserReads) {
  using Console = std::vector<browser::ConsoleEntry>;
  struct Case {
    const char* name;
    std::optional<Step<browser::PageNavigation>> navigation;  // none: hangs
    std::optional<Step<Console>> console;                     // none: hangs
    bool changed;
    bool snapshot_kept;
    std::string url;
    std::string title;
    std::string tab;
    std::uint64_t count;
    Clock::duration at_least;
  };
  const auto same = navigation_at("page-1", "http://x.test/", "Old");
  const Console two(2);
  const Console one(1);
  const auto failed = std::unexpected(BrowserControllerError::operation("no page"));
  const Case cases[] = {
      {"nothing new", same, one, false, true, "http://x.test/", "Old", "page-1", 1, 0s},
      {"a new title on the same page", navigation_at("page-1", "http://x.test/", "New"), one, true, true,
       "http://x.test/", "New", "page-1", 1, 0s},
      {"a new address", navigation_at("page-1", "http://x.test/b", "Old"), one, true, false, "http://x.test/b", "Old",
       "page-1", 1, 0s},
      {"a new page at the same address", navigation_at("page-2", "http://x.test/", "Old"), one, true, false,
       "http://x.test/", "Old", "page-2", 1, 0s},
      {"more console entries", same, two, true, true, "http://x.test/", "Old", "page-1", 2, 0s},
      {"console read failed", navigation_at("page-1", "http://x.test/", "New"), Step<Console>(failed), true, true,
       "http://x.test/", "New", "page-1", 1, 0s},
      {"console read too slow", same, std::nullopt, false, true, "http://x.test/", "Old", "page-1", 1, 500ms},
      {"navigation read failed", Step<browser::PageNavigation>(failed), two, false, true, "http://x.test/", "Old",
       "page-1", 1, 0s},
      {"navigation read too slow", std::nullopt, two, false, true, "http://x.test/", "Old", "page-1", 1, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = fake_session();
    *session->snapshot.lock() = kept_snapshot();
    {
      auto page = session->page.lock();
      page->url = "http://x.test/";
      page->title = "Old";
      page->tab = "page-1";
      page->console_count = 1;
      page->error = "Page could not load: kept";
      page->loading = true;
    }
    BrowserPageCalls calls = fake_calls();
    calls.navigation = c.navigation ? answering(*c.navigation) : hanging<browser::PageNavigation>();
    calls.console = c.console ? answering(*c.console) : hanging<Console>();
    const auto began = Clock::now();
    EXPECT_EQ(run(refresh_page_state(session, calls)), c.changed);
    const auto took = Clock::now() - began;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 1s);
    EXPECT_EQ(stored_id(*session).has_value(), c.snapshot_kept);
    auto page = session->page.lock();
    EXPECT_EQ(page->url, c.url);
    EXPECT_EQ(page->title, c.title);
    EXPECT_EQ(page->tab, c.tab);
    EXPECT_EQ(page->console_count, c.count);
    EXPECT_EQ(page->error, "Page could not load: kept");
    EXPECT_TRUE(page->loading);
    EXPECT_TRUE(state_events().empty());
  }
}

TEST_F(SharedBrowserReadsTest, RefreshGivesUpWithoutReadAccessWithinASecond) {
  auto session = fake_session();
  auto reads = std::make_shared<std::atomic<int>>(0);
  BrowserPageCalls calls = fake_calls();
  calls.navigation = answering(Step<browser::PageNavigation>(navigation_at("page-2", "http://x.test/")), reads);
  // A close holds every use permit while it takes the controller out.
  std::optional<common::async::Permit> all = session->browser->use.try_acquire(kBrowserUsePermits);
  ASSERT_TRUE(all);
  const auto began = Clock::now();
  EXPECT_FALSE(run(refresh_page_state(session, calls)));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(reads->load(), 0);
  EXPECT_EQ(session->page.lock()->url, "about:blank");
  all.reset();
  EXPECT_TRUE(run(refresh_page_state(session, calls)));
  EXPECT_EQ(session->page.lock()->url, "http://x.test/");
}

TEST_F(SharedBrowserReadsTest, TheBrowsersCloseStopsARunningRead) {
  auto session = fake_session();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  BrowserPageCalls calls = fake_calls();
  calls.observe = hanging<browser::PageObservation>(stopped);
  std::future<Result<bj::object>> snapshot =
      start(shared_browser_snapshot(service, session, core::new_cancel_scope(), calls));
  std::this_thread::sleep_for(100ms);
  session->browser->operations.cancel();
  ASSERT_EQ(snapshot.wait_for(5s), std::future_status::ready);
  const Result<bj::object> result = snapshot.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Cancelled);
  EXPECT_EQ(result.error().text(), "Browser operation stopped.");
  EXPECT_TRUE(stopped->load());
}

// On Debian's Chromium -------------------------------------------------------------

class ChromiumReadsTest : public SharedBrowserReadsTest {
 protected:
  void SetUp() override {
    if (!browser::testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    // A browser that ends first shows as a failed write, as in the engine,
    // instead of ending the test process.
    std::signal(SIGPIPE, SIG_IGN);
    chromium_lock_ = browser::testing::take_chromium_tests_lock();
    ASSERT_TRUE(chromium_lock_) << browser::testing::kChromiumTestsLock;
    origin = std::make_unique<browser::testing::OriginServer>(temp.path() / "origin.log");
  }

  void TearDown() override {
    for (const auto& session : sessions_) {
      const browser::ShutdownResult closed = run(close_open_browser(session->browser));
      EXPECT_TRUE(closed) << closed.error().text();
    }
    sessions_.clear();
  }

  /// A session over a fresh Chromium behind a proxy of its own, its policy
  /// admitting the origin, as the session start makes one.
  std::shared_ptr<SharedBrowserSession> chromium_session(const std::string& chat) {
    auto session = std::make_shared<SharedBrowserSession>();
    session->chat_id = chat;
    session->policy = browser::new_browser_policy(resolver);
    if (!session->policy->allow_configured_origin(origin->origin())) throw std::runtime_error("origin refused");
    fs::create_directories(temp.path() / "data");
    auto root = browser::open_private_profile_root(temp.path() / "data" / "browser-sessions", true);
    if (!root) throw std::runtime_error("no profile root: " + root.error().text());
    roots_.push_back(std::make_unique<browser::ProfileRoot>(std::move(*root)));
    auto proxy = browser::start_local_proxy(runtime.make_strand(), session->policy);
    if (!proxy) throw std::runtime_error("no proxy: " + proxy.error().text());
    std::expected<browser::BrowserController, BrowserControllerError> launched = run(browser::launch_browser(
        browser::BrowserLaunchServices{
            .spawner = spawner_, .blocking_pool = runtime.blocking_pool(), .attachment = attachment_},
        common::testing::source_file("tests/browser/chromium-test.sh"), *roots_.back(), std::move(*proxy),
        CancellationToken(), {}));
    if (!launched) throw std::runtime_error("no browser: " + launched.error().text());
    session->browser = std::make_shared<OpenBrowser>(std::move(*launched));
    session->open_id = "open-" + chat;
    sessions_.push_back(session);
    return session;
  }

  Result<bj::object> navigate(const std::shared_ptr<SharedBrowserSession>& session, const std::string& url) {
    return run(shared_browser_navigate(service, session, url, std::nullopt, core::new_cancel_scope()));
  }
  Result<bj::object> snapshot(const std::shared_ptr<SharedBrowserSession>& session) {
    return run(shared_browser_snapshot(service, session, core::new_cancel_scope()));
  }

  /// `expression`'s value in the session's selected page.
  bj::value evaluate(const std::shared_ptr<SharedBrowserSession>& session, const std::string& expression) {
    const browser::PageState& pages = session->browser->controller.pages->state;
    for (const browser::PageRecord& record : pages.pages) {
      if (record.id != pages.selected_page_id) continue;
      auto evaluated = run(record.page.evaluate(expression));
      if (!evaluated) throw std::runtime_error(expression + ": " + evaluated.error().text());
      const bj::value* value = evaluated->at("result").as_object().if_contains("value");
      return value != nullptr ? *value : bj::value();
    }
    throw std::runtime_error("no selected page");
  }

  std::unique_ptr<browser::testing::OriginServer> origin;

 private:
  common::os::UniqueFd chromium_lock_;
  browser::BrowserSpawner spawner_;
  browser::PageAutomationAttachment attachment_;
  std::vector<std::unique_ptr<browser::ProfileRoot>> roots_;
  std::vector<std::shared_ptr<SharedBrowserSession>> sessions_;
};

TEST_F(ChromiumReadsTest, ReadsAndNavigatesAChromiumPage) {
  auto session = chromium_session("chat-chromium");

  // A new session shows about:blank, which is not inspected.
  const Result<bj::object> blank = snapshot(session);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Wait for a page to finish loading before inspecting it.");
  EXPECT_TRUE(state_events().empty());

  const std::string button = origin->url("/button.html");
  const Result<bj::object> navigated = navigate(session, button);
  ASSERT_TRUE(navigated) << text_of(navigated);
  EXPECT_EQ(keys_of(*navigated), kStateKeys);
  EXPECT_EQ(navigated->at("url"), button.c_str());
  EXPECT_EQ(navigated->at("title"), "T");
  EXPECT_EQ(navigated->at("loading"), false);
  EXPECT_EQ(navigated->at("canGoBack"), true);
  EXPECT_EQ(navigated->at("canGoForward"), false);
  EXPECT_EQ(navigated->at("error"), "");
  std::vector<bj::object> events = state_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("loading"), true);
  EXPECT_EQ(events[1].at("url"), button.c_str());

  const Result<bj::object> seen = snapshot(session);
  ASSERT_TRUE(seen) << text_of(seen);
  EXPECT_EQ(seen->at("title"), "T");
  EXPECT_EQ(seen->at("url"), button.c_str());
  EXPECT_EQ(seen->at("text"), "Press me");
  EXPECT_EQ(bj::serialize(seen->at("elements")),
            R"([{"ref":"e1","role":"button","name":"Press me","value":"","disabled":false}])");
  EXPECT_EQ(seen->at("textClipped"), false);
  EXPECT_EQ(seen->at("chatId"), "chat-chromium");
  const std::string snapshot_id(seen->at("snapshotId").as_string());
  EXPECT_TRUE(is_v4_uuid(snapshot_id)) << snapshot_id;
  {
    const std::string tab = session->page.lock()->tab;
    auto stored = session->snapshot.lock();
    ASSERT_TRUE(*stored);
    EXPECT_EQ((*stored)->references.size(), 1u);
    EXPECT_EQ((*stored)->page_id, tab);
  }
  events = state_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("snapshot"), snapshot_id.c_str());

  // The observed text's clip boundary, on real text.
  struct TextCase {
    int bytes;
    std::size_t kept;
    bool clipped;
  };
  for (const TextCase c :
       {TextCase{16'380, 16'380, false}, TextCase{16'381, 16'381, true}, TextCase{20'000, 16'384, true}}) {
    SCOPED_TRACE(c.bytes);
    const Result<bj::object> sized = navigate(session, origin->url("/text-size.html?n=" + std::to_string(c.bytes)));
    ASSERT_TRUE(sized) << text_of(sized);
    const Result<bj::object> text = snapshot(session);
    ASSERT_TRUE(text) << text_of(text);
    EXPECT_EQ(text->at("text").as_string().size(), c.kept);
    EXPECT_EQ(text->at("textClipped"), c.clipped);
  }

  // A title of 1 MiB, cut to 256 bytes between two characters.
  std::string cut;
  for (int i = 0; i < 85; ++i) cut += "\u20ac";
  const Result<bj::object> titled = navigate(session, origin->url("/big-title.html"));
  ASSERT_TRUE(titled) << text_of(titled);
  EXPECT_EQ(titled->at("title"), cut.c_str());
  const Result<bj::object> titled_snapshot = snapshot(session);
  ASSERT_TRUE(titled_snapshot) << text_of(titled_snapshot);
  EXPECT_EQ(titled_snapshot->at("title"), cut.c_str());

  // The console: the page logs twice and throws once, soon after loading.
  const std::string console_page = origin->url("/console.html");
  ASSERT_TRUE(navigate(session, console_page));
  Result<bj::object> console = std::unexpected(CoreError::invalid("not read"));
  ASSERT_TRUE(browser::testing::within(10s, [&] {
    console = run(shared_browser_console(service, session, core::new_cancel_scope()));
    return console && console->at("entries").as_array().size() >= 3;
  })) << text_of(console);
  const bj::array& entries = console->at("entries").as_array();
  EXPECT_EQ(console->at("consoleCount"), entries.size());
  EXPECT_EQ(session->page.lock()->console_count, entries.size());
  EXPECT_EQ(entries.at(0).at("level"), "log");
  EXPECT_EQ(entries.at(0).at("message"), "a 1 true undefined");
  EXPECT_EQ(entries.at(0).at("source"), console_page.c_str());
  EXPECT_EQ(entries.at(0).at("line"), 6);
  EXPECT_EQ(entries.at(2).at("level"), "error");
  for (const bj::value& entry : entries) {
    EXPECT_EQ(keys_of(entry.as_object()), (std::vector<std::string>{"level", "message", "source", "line", "at"}));
    const std::string at(entry.at("at").as_string());
    EXPECT_EQ(at.size(), 24u) << at;
    EXPECT_TRUE(at.ends_with("Z")) << at;
  }
  EXPECT_TRUE(state_events().size() >= 2);

  // The screenshot is the viewport, in device pixels.
  const Result<SharedBrowserScreenshot> shot =
      run(shared_browser_screenshot(service, session, core::new_cancel_scope()));
  ASSERT_TRUE(shot) << shot.error().debug();
  const auto header = browser::read_png_header(shot->png);
  ASSERT_TRUE(header) << header.error();
  const bj::value viewport = evaluate(session,
                                      "[Math.round(innerWidth * devicePixelRatio), "
                                      "Math.round(innerHeight * devicePixelRatio)]");
  EXPECT_EQ(shot->value.at("width"), header->width);
  EXPECT_EQ(shot->value.at("height"), header->height);
  EXPECT_EQ(viewport.at(0), header->width);
  EXPECT_EQ(viewport.at(1), header->height);
  EXPECT_GT(header->width, 0u);
  EXPECT_TRUE(state_events().empty());

  // The bounded calls of the page operations, on this browser.
  {
    BrowserUse use = run(use_session_browser(session));
    ASSERT_NE(use.controller, nullptr);
    const core::CancelHandle open_scope = core::new_cancel_scope();
    BoundedOutcome<browser::PageObservation> observed =
        run(observe_page_bounded(open_scope, kBrowserCallLimit, *use.controller, use.token));
    ASSERT_EQ(observed.end, BoundedEnd::Done);
    ASSERT_TRUE(*observed.result);
    EXPECT_EQ((*observed.result)->data.url, console_page);
    BoundedOutcome<bj::object> tree =
        run(read_frame_tree_bounded(open_scope, kBrowserCallLimit, *use.controller, use.token));
    ASSERT_EQ(tree.end, BoundedEnd::Done);
    EXPECT_TRUE(*tree.result && (*tree.result)->contains("frame"));
    BoundedOutcome<std::vector<browser::ConsoleEntry>> logged =
        run(page_console_bounded(open_scope, kBrowserCallLimit, *use.controller, use.token));
    ASSERT_EQ(logged.end, BoundedEnd::Done);
    EXPECT_EQ(*logged.result ? (*logged.result)->size() : 0, entries.size());
    BoundedOutcome<browser::PageScreenshot> captured =
        run(capture_screenshot_bounded(open_scope, kBrowserCallLimit, *use.controller, use.token));
    ASSERT_EQ(captured.end, BoundedEnd::Done);
    EXPECT_TRUE(*captured.result);
    const core::CancelHandle stopped = core::new_cancel_scope();
    stopped.cancel();
    EXPECT_EQ(run(observe_page_bounded(stopped, kBrowserCallLimit, *use.controller, use.token.child())).end,
              BoundedEnd::Stopped);
  }

  // An address the policy refuses changes nothing and sends nothing.
  const bj::object before = shared_browser_state_value(*service, *session);
  const Result<bj::object> blocked = navigate(session, "http://10.0.0.1/");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "This address is blocked by browser settings (private, reserved, or non-unicast addresses are blocked). "
            "Local development URLs need an exact origin in Configure \u2192 Browser.");
  EXPECT_EQ(shared_browser_state_value(*service, *session), before);
  EXPECT_TRUE(state_events().empty());

  // A page that never finishes loading: the navigation's 30 s run out.
  const auto began = Clock::now();
  const Result<bj::object> stuck = navigate(session, origin->url("/nav-stuck.html"));
  const auto took = Clock::now() - began;
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(stuck.error().text(), "Browser operation timed out after 30 seconds.");
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 45s);
  {
    auto page = session->page.lock();
    EXPECT_EQ(page->error, "Page could not load: Browser operation timed out after 30 seconds.");
    EXPECT_FALSE(page->loading);
  }
  events = state_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].at("error"), "Page could not load: Browser operation timed out after 30 seconds.");

  // The session stays usable; the next navigation clears the error.
  const Result<bj::object> plain = navigate(session, origin->url("/plain.html"));
  ASSERT_TRUE(plain) << text_of(plain);
  EXPECT_EQ(plain->at("title"), "plain");
  EXPECT_EQ(plain->at("error"), "");
}

TEST_F(ChromiumReadsTest, ASpinningPageTimesOutWhileAnotherSessionReads) {
  auto spinning = chromium_session("chat-spin");
  auto other = chromium_session("chat-other");
  ASSERT_TRUE(navigate(spinning, origin->url("/spin.html")));
  ASSERT_TRUE(navigate(other, origin->url("/plain.html")));
  // The page's loop starts 100 ms after it loaded.
  std::this_thread::sleep_for(500ms);

  const auto began = Clock::now();
  std::future<Result<bj::object>> spun = start(shared_browser_snapshot(service, spinning, core::new_cancel_scope()));
  std::this_thread::sleep_for(200ms);
  const Result<bj::object> read = snapshot(other);
  ASSERT_TRUE(read) << text_of(read);
  EXPECT_EQ(read->at("title"), "plain");
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_EQ(spun.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(spun.wait_for(60s), std::future_status::ready);
  const auto took = Clock::now() - began;
  const Result<bj::object> timed_out = spun.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(timed_out.error().text(), "Browser operation timed out after 30 seconds.");
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 45s);
  EXPECT_FALSE(stored_id(*spinning));
}

}  // namespace
}  // namespace brackmoor::engine::browser_unit::reads_tests
