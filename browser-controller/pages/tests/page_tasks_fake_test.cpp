// The page tasks against the fake browser, for what Chromium does not do on
// request: commands that fail (the fake knows no Fetch.continueRequest,
// Fetch.continueWithAuth, Page.handleJavaScriptDialog or Page.stopLoading
// and answers each with an error), events sent all at once, a navigation
// that never answers or fails. The events come from Fake.emit on the first
// page's session.
#include "browser-controller/launch/tests/launch_fixture.h"

#include "browser-controller/pages/navigation_wait.h"
#include "browser-controller/pages/page_events.h"
#include "browser-controller/pages/request_interception.h"
#include "common/async/timeouts.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace brackmoor::browser::testing {
namespace {

namespace bj = boost::json;
using common::async::testing::kWaitBound;

class PageTasksFakeTest : public LaunchFixture {
 protected:
  /// A launched fake with `fake_args`; its first page in `page`.
  void launch(const std::vector<std::string>& fake_args) {
    auto started = start_launch(fake_browser(fake_args));
    launched_ = std::make_unique<LaunchResult>(finish(started));
    ASSERT_TRUE(*launched_) << text_of(*launched_);
    page = (*launched_)->pages->state.pages.at(0).page;
  }

  /// Has the fake write `events` (each a method and its params) on the first page's session.
  void emit(const std::vector<std::pair<std::string, bj::object>>& events) {
    bj::array messages;
    for (const auto& [method, params] : events) {
      messages.push_back(bj::object{{"method", method}, {"params", params}, {"sessionId", page->session_id()}});
    }
    bj::object params;
    params["events"] = std::move(messages);
    auto emitted = run((*launched_)->owned->browser->client.command("Fake.emit", std::move(params)));
    ASSERT_TRUE(emitted) << emitted.error().text();
  }

  /// The commands named `method` the fake read, as JSON.
  std::vector<bj::object> commands(const std::string& method) const {
    std::vector<bj::object> found;
    for (const std::string& line : fake_log()) {
      bj::object message = bj::parse(line).as_object();
      if (message.at("method").as_string() == method) found.push_back(std::move(message));
    }
    return found;
  }

  common::async::CancellationToken token;
  std::optional<DevToolsSession> page;
  std::unique_ptr<LaunchResult> launched_;
};

bj::object paused(const std::string& id, const std::string& method, const std::string& url) {
  return bj::object{{"requestId", id},
                    {"request", bj::object{{"method", method}, {"url", url}, {"headers", bj::object{}}}},
                    {"frameId", "F"},
                    {"resourceType", "Document"}};
}

TEST_F(PageTasksFakeTest, PausedRequestsAreNotedThenContinuedUnchangedThoughContinuingFails) {
  launch({});
  auto log = std::make_shared<ConsoleLog>();
  TaskHandle task = spawn_controller_task(runtime.executor(), page->subscribe("Fetch.requestPaused"), *page, token, log);
  const std::string long_url = "http://a.example/" + std::string(2'983, 'u');
  emit({{"Fetch.requestPaused", paused("r1", "GET", "http://a.example/")},
        {"Fetch.requestPaused", paused("r2", "POST", "http://a.example/form")},
        {"Fetch.requestPaused", paused("r3", "OPTIONS", long_url)}});
  ASSERT_TRUE(within(kWaitBound, [&] { return commands("Fetch.continueRequest").size() == 3; }));
  const auto continued = commands("Fetch.continueRequest");
  for (std::size_t at = 0; at < continued.size(); ++at) {
    // The request id alone: the request goes on as the page made it.
    EXPECT_EQ(bj::serialize(continued[at].at("params")), R"({"requestId":"r)" + std::to_string(at + 1) + R"("})");
  }
  const auto entries = log->entries(page->target_id());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, "request");
  EXPECT_EQ(entries[0].message, "GET");
  EXPECT_EQ(entries[0].source, "http://a.example/");
  EXPECT_FALSE(entries[0].line);
  EXPECT_EQ(entries[1].message, "POST");
  EXPECT_EQ(entries[2].message, "OPTIONS");
  EXPECT_EQ(entries[2].source, long_url.substr(0, 2'048));
  EXPECT_GT(entries[2].at_ms, 1'600'000'000'000u);
  token.cancel();
  run(task.stop(kWaitBound));

  // With queues for 24 other pages, a page's requests still go on, unrecorded.
  auto full = std::make_shared<ConsoleLog>();
  for (int other = 0; other < 24; ++other) record_console_entry(*full, "other-" + std::to_string(other), {});
  common::async::CancellationToken second;
  TaskHandle unrecorded =
      spawn_controller_task(runtime.executor(), page->subscribe("Fetch.requestPaused"), *page, second, full);
  emit({{"Fetch.requestPaused", paused("r4", "GET", "http://a.example/4")}});
  ASSERT_TRUE(within(kWaitBound, [&] { return commands("Fetch.continueRequest").size() == 4; }));
  EXPECT_TRUE(full->entries(page->target_id()).empty());
  EXPECT_EQ(full->target_count(), 24u);
  EXPECT_EQ(log->entries(page->target_id()).size(), 3u);  // the first task had ended
}

TEST_F(PageTasksFakeTest, FortyChallengesAreAnsweredInOrderTheProxyWithTheLoginOthersCancelled) {
  launch({});
  std::vector<TaskHandle> tasks = spawn_fetch_handlers(runtime.executor(), page->subscribe("Fetch.authRequired"), *page,
                                                       "brackmoor", "pw-secret-Zq9", token);
  ASSERT_EQ(tasks.size(), 2u);
  std::vector<std::pair<std::string, bj::object>> events;
  for (int at = 0; at < 40; ++at) {
    bj::object challenge{{"origin", "http://127.0.0.1:9"}, {"scheme", "basic"}, {"realm", "r"}};
    if (at % 3 == 0) challenge["source"] = "Proxy";
    if (at % 3 == 1) challenge["source"] = "Server";
    events.emplace_back("Fetch.authRequired",
                        bj::object{{"requestId", "a" + std::to_string(at)},
                                   {"request", bj::object{{"url", "http://x/"}, {"method", "GET"}}},
                                   {"frameId", "F"},
                                   {"resourceType", "Document"},
                                   {"authChallenge", std::move(challenge)}});
  }
  emit(events);
  ASSERT_TRUE(within(kWaitBound, [&] { return commands("Fetch.continueWithAuth").size() == 40; }));
  const auto answers = commands("Fetch.continueWithAuth");
  for (std::size_t at = 0; at < answers.size(); ++at) {
    SCOPED_TRACE(at);
    const bj::object& params = answers[at].at("params").as_object();
    EXPECT_EQ(params.at("requestId").as_string(), "a" + std::to_string(at));
    const std::string expected = at % 3 == 0
                                     ? R"({"response":"ProvideCredentials","username":"brackmoor","password":"pw-secret-Zq9"})"
                                     : R"({"response":"CancelAuth"})";
    EXPECT_EQ(bj::serialize(params.at("authChallengeResponse")), expected);
  }
  // The password went out in the answers to the proxy and nowhere else.
  std::size_t carried = 0;
  for (const std::string& line : fake_log()) {
    if (line.find("pw-secret-Zq9") == std::string::npos) continue;
    ++carried;
    EXPECT_NE(line.find(R"("response":"ProvideCredentials")"), std::string::npos) << line;
  }
  EXPECT_EQ(carried, 14u);
  EXPECT_EQ((*launched_)->owned->request_log->target_count(), 0u);
  EXPECT_EQ((*launched_)->owned->console_store->target_count(), 0u);
}

bj::object console_event(const std::string& text) {
  return bj::object{{"type", "log"},
                    {"args", bj::array{bj::object{{"type", "string"}, {"value", text}}}},
                    {"executionContextId", 1},
                    {"timestamp", 1.0}};
}

TEST_F(PageTasksFakeTest, PageEventsAreServedDialogsFirstAndADialogIsRecordedThoughItsAnswerFailed) {
  launch({});
  auto log = std::make_shared<ConsoleLog>();
  PageEventStreams streams{.dialogs = page->subscribe("Page.javascriptDialogOpening"),
                           .console = page->subscribe("Runtime.consoleAPICalled"),
                           .exceptions = page->subscribe("Runtime.exceptionThrown")};
  // All waiting at once before the task starts.
  emit({{"Runtime.exceptionThrown",
         bj::object{{"timestamp", 1.0},
                    {"exceptionDetails", bj::object{{"exceptionId", 1},
                                                    {"text", "Uncaught"},
                                                    {"lineNumber", 6},
                                                    {"columnNumber", 1},
                                                    {"url", "http://a.example/s.js"},
                                                    {"exception", bj::object{{"type", "object"},
                                                                             {"description", "Error: boom"}}}}}}},
        {"Runtime.consoleAPICalled", console_event("first")},
        {"Page.javascriptDialogOpening",
         bj::object{{"url", "http://a.example/d"}, {"message", "hi"}, {"type", "alert"}, {"hasBrowserHandler", false}}},
        {"Page.javascriptDialogOpening",
         bj::object{{"url", "http://a.example/l"}, {"message", ""}, {"type", "beforeunload"}, {"hasBrowserHandler", false}}}});
  TaskHandle task = spawn_page_event_task(runtime.executor(), page->target_id(), std::move(streams), *page, log, token);
  ASSERT_TRUE(within(kWaitBound, [&] { return log->entries(page->target_id()).size() == 4; }));
  auto entries = log->entries(page->target_id());
  EXPECT_EQ(entries[0].message, "alert dismissed: hi");
  EXPECT_EQ(entries[0].source, "http://a.example/d");
  EXPECT_EQ(entries[1].message, "beforeunload accepted: ");
  EXPECT_EQ(entries[2].message, "first");
  EXPECT_EQ(entries[3].level, "error");
  EXPECT_EQ(entries[3].message, "Error: boom");
  EXPECT_EQ(entries[3].line, 7);
  const auto answers = commands("Page.handleJavaScriptDialog");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(bj::serialize(answers[0].at("params")), R"({"accept":false})");
  EXPECT_EQ(bj::serialize(answers[1].at("params")), R"({"accept":true})");

  // 150 more: the newest 100 stay.
  std::vector<std::pair<std::string, bj::object>> many;
  for (int at = 0; at < 150; ++at) many.emplace_back("Runtime.consoleAPICalled", console_event("n" + std::to_string(at)));
  emit(many);
  ASSERT_TRUE(within(kWaitBound, [&] {
    const auto now = log->entries(page->target_id());
    return !now.empty() && now.back().message == "n149";
  }));
  entries = log->entries(page->target_id());
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front().message, "n50");

  token.cancel();
  run(task.stop(kWaitBound));
  emit({{"Runtime.consoleAPICalled", console_event("after")}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log->entries(page->target_id()).back().message, "n149");
}

class NavigationWaitFakeTest : public PageTasksFakeTest {
 protected:
  /// A copy of the first page's entry, as an operation would hold it.
  PageEntry first_entry() const { return (*launched_)->pages->state.pages.at(0); }
};

TEST_F(NavigationWaitFakeTest, ANavigationGivenUpStopsTheLoadingAndStaysMarked) {
  launch({"--fake-hang-on=Page.navigate"});
  {
    SCOPED_TRACE("cancelled by its token");
    PageEntry entry = first_entry();
    std::thread canceller([this] {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
    auto navigated = run(wait_for_navigation(entry, "http://a.example/", token));
    canceller.join();
    ASSERT_FALSE(navigated);
    EXPECT_EQ(navigated.error().kind(), BrowserControllerErrorKind::Cancelled);
    EXPECT_TRUE(entry.navigation_pending);
    EXPECT_EQ(entry.revision, 1u);
    EXPECT_TRUE(within(kWaitBound, [&] { return commands("Page.stopLoading").size() == 1; }));
  }
  SCOPED_TRACE("abandoned by its caller");
  PageEntry entry = first_entry();
  auto abandoned = run(common::async::with_timeout(wait_for_navigation(entry, "http://a.example/", {}), 300ms));
  EXPECT_FALSE(abandoned);
  EXPECT_TRUE(entry.navigation_pending);
  EXPECT_TRUE(within(kWaitBound, [&] { return commands("Page.stopLoading").size() == 2; }));
  const auto stops = commands("Page.stopLoading");
  EXPECT_EQ(stops[1].at("sessionId").as_string(), page->session_id());
}

TEST_F(NavigationWaitFakeTest, ANavigationThatEndsStopsNothingAndOnlySuccessClearsTheMark) {
  launch({"--fake-fail=Page.navigate"});
  PageEntry failing = first_entry();
  auto refused = run(wait_for_navigation(failing, "ftp://a.example/", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BrowserControllerErrorKind::InvalidNavigationUrl);
  EXPECT_EQ(failing.revision, 0u);
  EXPECT_FALSE(failing.navigation_pending);
  EXPECT_TRUE(commands("Page.navigate").empty());

  auto failed = run(wait_for_navigation(failing, "http://a.example/", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "browser operation failed: fake failure");
  EXPECT_TRUE(failing.navigation_pending);
  EXPECT_EQ(failing.revision, 1u);

  launch({});
  PageEntry entry = first_entry();
  entry.navigation_pending = true;
  auto navigated = run(wait_for_navigation(entry, "http://a.example/", {}));
  ASSERT_TRUE(navigated) << navigated.error().text();
  EXPECT_FALSE(entry.navigation_pending);
  EXPECT_EQ(entry.revision, 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(commands("Page.stopLoading").empty());
}

}  // namespace
}  // namespace brackmoor::browser::testing
