// The session's request loop against an application double: admission into
// the two request pools, notices, an unhealthy core, and the shutdown order.
#include "engine/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/async/strand.h"
#include "engine/link/host_requests.h"
#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

namespace async = common::async;
using testing::EngineTest;
using testing::LogWatch;
using testing::ShellPeer;
using testing::wait_until;

using Events = std::vector<std::pair<std::string, std::string>>;

using testing::kUnhealthy;
// Needs no JSON escaping, which the helpers below count on when they paste it between quotes.
const char* kBusy = "The app is busy. Try this action again shortly.";

/// What the double's notice handler does.
enum class NoticeMode { Flow, Fail, Throw, Hold };

// An application whose requests and notices do what the test asks. Requests:
// "args":{"hold":true} waits until the test releases them; method
// "unhealthy" reports the core unhealthy; method "throw" fails outside any
// guard; anything else answers "done".
class FakeApplication final : public Application, public AppHandler {
 public:
  // Application
  AppHandler& handler() override { return *this; }
  // Not a coroutine itself: both arguments move into serve's frame, which keeps them until the
  // request ends.
  Task<bool> handle_request(DesktopLinkPtr link, AppRequest request) override {
    return serve(std::move(link), std::move(request));
  }
  bool core_is_healthy() const override { return healthy; }
  // An exact, case-sensitive lookup, so "Stop" is not "stop".
  bool is_urgent_method(std::string_view method) const override { return urgent.contains(method); }
  // The close sequence ends with the host side's close, as the engine's does.
  Task<void> shutdown_core() override {
    // The count is taken on entry, so the journal shows how many requests were still alive when
    // the close began.
    note("shutdown-core running=" + std::to_string(running()));
    co_await shutdown();
  }

  // AppHandler
  Task<Result<int>> handle_host_notice(bj::object notice) override {
    // Noted before the mode is looked at, so a notice whose handler fails, throws or waits is in
    // the journal too. A test can thus tell that the loop is inside the handler.
    note("notice " + std::string(common::json::string_member(notice, "type").value_or("")));
    switch (notice_mode) {
      case NoticeMode::Flow:
        // This is the one mode that uses notice_flow, which is why cases with other modes give 0
        // for it.
        co_return notice_flow;
      case NoticeMode::Fail:
        co_return std::unexpected(CoreError::service("notice failed"));
      case NoticeMode::Throw:
        throw std::runtime_error("notice handler failed");
      case NoticeMode::Hold:
        // Opening the gate is lasting: once it is cancelled, later notices pass without a wait and
        // answer kFlowContinue.
        co_await notice_gate.wait();
        co_return kFlowContinue;
    }
    co_return kFlowContinue;
  }
  Task<void> shutdown() override {
    note("shutdown running=" + std::to_string(running()));
    co_return;
  }

  /// Lets every held request go on.
  void release() { request_gate.cancel(); }

  /// Waits until `count` requests have started.
  bool wait_started(std::size_t count) {
    // A timeout gives false, so a request that never starts fails the test instead of hanging it.
    // The count is of all starts so far, and requests that have ended still belong to it.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kWaitBound, [&] { return started_ >= count; });
  }
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    return started_ - ended_;
  }
  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  // Atomic because a test may change it while the loop runs on the runtime's threads. The notice
  // settings below are plain and have to be set before the loop starts.
  std::atomic<bool> healthy{true};
  /// The methods whose rows the double admits as urgent.
  std::set<std::string, std::less<>> urgent{"stop", "approval", "lock-now"};
  NoticeMode notice_mode = NoticeMode::Flow;
  int notice_flow = kFlowQuit;
  async::CancellationToken notice_gate;

 private:
  // Counts a request as ended however its task ends, cancellation included.
  class Running {
   public:
    explicit Running(FakeApplication& app) : app_(app) {
      app_.change([&] { ++app_.started_; });
    }
    ~Running() {
      app_.change([&] { ++app_.ended_; });
    }

   private:
    FakeApplication& app_;
  };

  Task<bool> serve(DesktopLinkPtr link, AppRequest request) {
    // Declared first, so the request counts as running through its wait and its reply.
    Running running(*this);
    const bj::object& message = request.item.message;
    auto method = common::json::string_member(message, "method").value_or("");
    const bj::value* args = message.if_contains("args");
    // The presence of "hold" decides, not its value. The wait comes before the method is looked
    // at, so a held request does nothing else until it is released.
    if (args && args->is_object() && args->as_object().if_contains("hold")) co_await request_gate.wait();
    // Sends no reply and leaves the healthy flag alone. The returned true is all that tells the
    // loop.
    if (method == "unhealthy") co_return true;
    if (method == "throw") throw std::runtime_error("request task failed");
    co_await send_invoke_reply(link, request.id, bj::value("done"));
    co_return false;
  }

  // Every change to the counters and the journal goes through here. Waiters are notified after the
  // lock is let go, so that a woken thread does not at once block on it.
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  void note(std::string entry) {
    change([&] { journal_.push_back(std::move(entry)); });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t ended_ = 0;
  std::vector<std::string> journal_;
  async::CancellationToken request_gate;
};

class SessionLoop : public EngineTest {
 protected:
  SessionLoop()
      : handle(create_desktop_link(runtime.executor(), runtime.blocking_pool(), shell.take_engine_input(),
                                   shell.take_engine_output())) {}

  // Runs before the members are destroyed, while the loop may still use the application and the
  // link. There is nothing to do when no loop was started or it has ended.
  ~SessionLoop() override {
    // A test that failed half-way still ends the loop before the double goes.
    if (loop.valid() && !testing::is_ready(loop)) {
      // The link, the held requests and a held notice can each keep the loop waiting, so all three
      // are let go before the wait.
      close_desktop_link(*handle.link);
      app.release();
      app.notice_gate.cancel();
      // Waits without fetching the result, so an exception stored in the future cannot escape from
      // the destructor. The wait is bounded, too.
      loop.wait_for(testing::kWaitBound);
    }
  }

  // The loop runs on the runtime's threads while the test plays the shell on its own. It takes the
  // application and the handle by reference, so both must stay until the loop has ended.
  void start_loop() {
    loop = boost::asio::co_spawn(async::fresh_strand(runtime.executor()), run_request_loop(app, handle),
                                 boost::asio::use_future);
  }
  Status end_of_loop() { return testing::finish(loop); }

  static bj::object invoke(std::uint64_t id, std::string_view method, bool hold = false,
                           std::string_view window = "main", std::string_view channel = "brackmoor:invoke") {
    bj::object message{
        {"type", "invoke"}, {"id", id}, {"window", window}, {"channel", channel}, {"method", method}};
    if (hold) message["args"] = bj::object{{"hold", true}};
    return message;
  }

  // The busy answer to a main window invoke: an envelope under "value", which the page reads as
  // the result of its call.
  static std::string busy_value(std::uint64_t id) {
    return "{\"type\":\"result\",\"id\":" + std::to_string(id) + ",\"value\":{\"ok\":false,\"error\":\"" +
           kBusy + "\"}}\n";
  }
  // The busy answer to anything else, such as an asset or a request from another window.
  static std::string busy_error(std::uint64_t id) {
    return "{\"type\":\"result\",\"id\":" + std::to_string(id) + ",\"error\":\"" + kBusy + "\"}\n";
  }

  // The ids of the next `count` replies, which may come in any order.
  std::vector<std::uint64_t> reply_ids(std::size_t count) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < count; ++i) {
      // Each reply must be "done", so a busy answer among them fails the test here.
      auto reply = shell.read_message().as_object();
      EXPECT_EQ(reply.at("value"), "done");
      ids.push_back(common::json::as_u64_id(reply.if_contains("id")).value());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  LogWatch log;
  ShellPeer shell;
  FakeApplication app;
  DesktopLinkHandle handle;
  std::future<Status> loop;
};

// Fills the ordinary pool, shows that it refuses at once, then fills the urgent pool beside it.
// The fixed ids 25 to 28 and 38 stay distinct while the pools hold at most 24 and 8.
TEST_F(SessionLoop, FullPoolsAnswerBusyAtOnceAndUrgentRequestsKeepTheirOwnPool) {
  start_loop();
  for (std::uint64_t id = 1; id <= kOrdinaryPermits; ++id) shell.send(invoke(id, "state", true));
  // Every ordinary permit is now held by a request that cannot end by itself, so the refusals
  // below do not depend on timing.
  ASSERT_TRUE(app.wait_started(kOrdinaryPermits));

  shell.send(invoke(25, "state"));
  EXPECT_EQ(shell.read_line(), busy_value(25));
  // Assets draw on the ordinary pool as well.
  shell.send({{"type", "asset"}, {"id", 26}, {"url", "brackmoor://localhost/a.png"}});
  EXPECT_EQ(shell.read_line(), busy_error(26));
  shell.send(invoke(27, "stop", false, "pet-assistant", "brackmoor:pet"));  // not urgent from a pet
  EXPECT_EQ(shell.read_line(), busy_error(27));
  shell.send(invoke(28, "stop", false, "settings"));  // nor from another window
  EXPECT_EQ(shell.read_line(), busy_error(28));

  // These get in although the ordinary pool is full. Nothing but a pool of their own could admit
  // them.
  for (std::uint64_t id = 30; id < 30 + kUrgentPermits; ++id) shell.send(invoke(id, "stop", true));
  ASSERT_TRUE(app.wait_started(kOrdinaryPermits + kUrgentPermits));
  // Another urgent method, but the same full pool: the permits are not counted by method.
  shell.send(invoke(38, "approval"));
  EXPECT_EQ(shell.read_line(), busy_value(38));

  app.release();
  std::vector<std::uint64_t> expected;
  for (std::uint64_t id = 1; id <= kOrdinaryPermits; ++id) expected.push_back(id);
  for (std::uint64_t id = 30; id < 30 + kUrgentPermits; ++id) expected.push_back(id);
  // Built in rising order to match the sorted ids. The refused ids are missing because a busy
  // request is dropped and not queued for later.
  EXPECT_EQ(reply_ids(expected.size()), expected);

  // The pools are free again.
  shell.send(invoke(40, "lock-now"));
  shell.send(invoke(41, "state"));
  EXPECT_EQ(reply_ids(2), (std::vector<std::uint64_t>{40, 41}));

  shell.send({{"type", "app-quit"}});
  EXPECT_TRUE(end_of_loop());
  // The busy answers left no entry in the log.
  EXPECT_EQ(log.events(), (Events{{"session-start", "open"}, {"session-end", "quit"}}));
}

struct QuitCase {
  const char* name;
  NoticeMode mode;
  int flow;
  bool healthy;
  Events events;
};

// GoogleTest finds this by name and prints the case's name with it, in place of the raw bytes of
// the struct.
void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

class QuitNotices : public SessionLoop, public ::testing::WithParamInterface<QuitCase> {};

// Whatever the handler does with a quit notice, the session ends and reports success, even with
// the core unhealthy. The log alone tells the cases apart: quit-honoured appears when the handler
// did not itself answer kFlowQuit.
TEST_P(QuitNotices, AlwaysEndTheSession) {
  const QuitCase& c = GetParam();
  app.notice_mode = c.mode;
  app.notice_flow = c.flow;
  app.healthy = c.healthy;
  start_loop();
  shell.send({{"type", "app-event"}, {"event", "before-quit"}});
  EXPECT_TRUE(end_of_loop());
  EXPECT_EQ(log.events(), c.events);
  // The same close sequence for every case, run once.
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"notice app-event", "shutdown-core running=0",
                                                     "shutdown running=0"}));
}

// The names become part of the test names, where GoogleTest accepts letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(
    Handlers, QuitNotices,
    ::testing::Values(
        QuitCase{
            "Quits", NoticeMode::Flow, kFlowQuit, true, {{"session-start", "open"}, {"session-end", "quit"}}},
        QuitCase{
            "CarriesOn",
            NoticeMode::Flow,
            kFlowContinue,
            true,
            {{"session-start", "open"}, {"quit-honoured", "handler-did-not-exit"}, {"session-end", "quit"}}},
        QuitCase{"Fails",
                 NoticeMode::Fail,
                 0,
                 true,
                 {{"session-start", "open"},
                  {"host-notice-failed", "app-event"},
                  {"quit-honoured", "handler-did-not-exit"},
                  {"session-end", "quit"}}},
        QuitCase{"ThrowsWithTheCoreUnhealthy",
                 NoticeMode::Throw,
                 0,
                 false,
                 {{"session-start", "open"},
                  {"host-notice-panic", "app-event"},
                  {"quit-honoured", "handler-did-not-exit"},
                  {"session-end", "quit"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoticeCase {
  const char* name;
  bj::object notice;
  NoticeMode mode;
  int flow;
  bool healthy;
  /// "carry-on" (the loop serves a request afterwards), "quit" or "unhealthy".
  std::string outcome;
  // What is logged after session-start. For "carry-on" the closing entry is left out, since the
  // test ends those sessions itself and adds it.
  Events events;
};

// For notices other than a quit, a failing or throwing handler is logged and passed over while the
// core is healthy. An unhealthy core ends the session with an error.
TEST_F(SessionLoop, OtherNoticesCarryOnQuitOrEndWithAnUnhealthyCore) {
  const bj::object screen{{"type", "screen"}, {"monitors", bj::array()}};
  const bj::object pet_close{{"type", "window-event"}, {"event", "close"}, {"window", "pet-assistant"}};
  const NoticeCase cases[] = {
      {"screen, carry on", screen, NoticeMode::Flow, kFlowContinue, true, "carry-on", {}},
      {"screen, handler fails",
       screen,
       NoticeMode::Fail,
       0,
       true,
       "carry-on",
       {{"host-notice-failed", "screen"}}},
      {"screen, handler throws, core healthy",
       screen,
       NoticeMode::Throw,
       0,
       true,
       "carry-on",
       {{"host-notice-panic", "screen"}}},
      {"screen, quit", screen, NoticeMode::Flow, kFlowQuit, true, "quit", {{"session-end", "quit"}}},
      {"screen, handler throws, core unhealthy",
       screen,
       NoticeMode::Throw,
       0,
       false,
       "unhealthy",
       {{"host-notice-panic", "screen"}, {"session-end", "core-unhealthy"}}},
      {"pet window closed, quit",
       pet_close,
       NoticeMode::Flow,
       kFlowQuit,
       true,
       "quit",
       {{"session-end", "quit"}}},
      {"pet window closed, core unhealthy",
       pet_close,
       NoticeMode::Throw,
       0,
       false,
       "unhealthy",
       {{"host-notice-panic", "window-event"}, {"session-end", "core-unhealthy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its loop, so the next needs a fresh set. The runtime is declared first and
    // thus destroyed last, after the link and the application that its threads work on.
    common::async::Runtime case_runtime{
        common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    ShellPeer case_shell;
    FakeApplication case_app;
    case_app.notice_mode = c.mode;
    case_app.notice_flow = c.flow;
    case_app.healthy = c.healthy;
    auto case_handle = create_desktop_link(case_runtime.executor(), case_runtime.blocking_pool(),
                                           case_shell.take_engine_input(), case_shell.take_engine_output());
    LogWatch case_log;
    auto case_loop = boost::asio::co_spawn(async::fresh_strand(case_runtime.executor()),
                                           run_request_loop(case_app, case_handle), boost::asio::use_future);
    case_shell.send(c.notice);
    if (c.outcome == "carry-on") {
      // A served request proves that the loop outlived the notice. Closing the input then ends the
      // session as host-eof, which also counts as success.
      case_shell.send(invoke(3, "state"));
      EXPECT_EQ(case_shell.read_message().at("value"), "done");
      case_shell.close_input();
    }
    Status status = testing::finish(case_loop);
    if (c.outcome == "unhealthy") {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), CoreError::service(kUnhealthy));
    } else {
      EXPECT_TRUE(status);
    }
    Events expected{{"session-start", "open"}};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    if (c.outcome == "carry-on") expected.emplace_back("session-end", "host-eof");
    EXPECT_EQ(case_log.events(), expected);
  }
}

// Requests 1 and 2 are held and this test never releases them, so the session can end only by
// cancelling them.
TEST_F(SessionLoop, RequestLeavingTheCoreUnhealthyEndsTheSessionAfterCancellingTheOthers) {
  start_loop();
  shell.send(invoke(1, "state", true));
  shell.send(invoke(2, "state", true));
  ASSERT_TRUE(app.wait_started(2));
  shell.send(invoke(3, "unhealthy"));

  Status status = end_of_loop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::service(kUnhealthy));
  // Read after the loop has ended: both cancelled requests were gone by then, not merely told to
  // stop.
  EXPECT_EQ(app.running(), 0u);
  // The core and the handler shut down first; the running requests are cancelled after.
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"shutdown-core running=2", "shutdown running=2"}));
  EXPECT_EQ(log.events(), (Events{{"session-start", "open"}, {"session-end", "core-unhealthy"}}));
  EXPECT_EQ(desktop_link_close_reason(*handle.link), "engine-closed");
}

TEST_F(SessionLoop, RequestTaskFailureEndsTheSessionOnlyWhenTheCoreIsUnhealthy) {
  start_loop();
  shell.send(invoke(1, "throw"));
  // The core must still be healthy when the first failure is handled, so this waits for its entry
  // before the flag changes below.
  ASSERT_TRUE(wait_until([&] { return log.count("request-task-panic", "reply-path") == 1; }));
  // Served after the failure was handled, so the loop has carried on past it.
  shell.send(invoke(2, "state"));
  EXPECT_EQ(reply_ids(1), std::vector<std::uint64_t>{2});

  app.healthy = false;
  shell.send(invoke(3, "throw"));
  Status status = end_of_loop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::service(kUnhealthy));
  auto events = log.events();
  // Counts both failures, the one the loop survived and the one that ended it.
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       std::pair<std::string, std::string>("request-task-panic", "reply-path")),
            2);
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>("session-end", "core-unhealthy")));
}

TEST_F(SessionLoop, BusyReplyThatCannotBeWrittenEndsTheSession) {
  app.notice_mode = NoticeMode::Hold;
  start_loop();
  for (std::uint64_t id = 1; id <= kOrdinaryPermits; ++id) shell.send(invoke(id, "state", true));
  ASSERT_TRUE(app.wait_started(kOrdinaryPermits));
  shell.send({{"type", "screen"}});  // holds the loop while the next request queues behind it
  shell.send(invoke(25, "state"));

  // The reader handles lines in order: once it has matched this answer, 25 is queued.
  auto sync = register_evaluation(*handle.link, "sync");
  ASSERT_TRUE(sync);
  shell.send({{"type", "eval-result"}, {"id", sync->id}, {"window", "sync"}, {"value", true}});
  ASSERT_TRUE(run(sync->reply.receive()));

  // The link has to close before the gate opens. In the other order the loop could write the busy
  // answer to 25 while the link still worked.
  close_desktop_link(*handle.link);
  app.notice_gate.cancel();
  Status status = end_of_loop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), CoreError::service("Native desktop host disconnected."));
  EXPECT_EQ(log.events(), (Events{{"session-start", "open"}, {"session-end", "busy-reply-failed"}}));
  // The held requests were never released here either, so ending the session has cancelled them.
  EXPECT_EQ(app.running(), 0u);
}

TEST_F(SessionLoop, QuitNoticeOvertakesQueuedRequests) {
  app.notice_mode = NoticeMode::Hold;
  start_loop();
  shell.send({{"type", "screen"}});  // holds the loop while the rest arrives
  // The loop must be inside the screen notice before more is sent. Otherwise it could serve
  // request 5 before the quit arrives.
  ASSERT_TRUE(wait_until([&] { return !app.journal().empty(); }));
  shell.send(invoke(5, "state"));
  shell.send({{"type", "app-quit"}});
  // As in the test above, the matched answer shows that the reader has already passed both the
  // request and the quit.
  auto sync = register_evaluation(*handle.link, "sync");
  ASSERT_TRUE(sync);
  shell.send({{"type", "eval-result"}, {"id", sync->id}, {"window", "sync"}, {"value", true}});
  ASSERT_TRUE(run(sync->reply.receive()));

  app.notice_gate.cancel();
  EXPECT_TRUE(end_of_loop());
  EXPECT_EQ(shell.read_line(), std::nullopt);  // 5 was never served
  EXPECT_EQ(app.journal(), (std::vector<std::string>{"notice screen", "notice app-quit",
                                                     "shutdown-core running=0", "shutdown running=0"}));
  // The held handler returns kFlowContinue once its gate opens, for the quit notice too, hence the
  // quit-honoured entry.
  EXPECT_EQ(log.events(), (Events{{"session-start", "open"},
                                  {"quit-honoured", "handler-did-not-exit"},
                                  {"session-end", "quit"}}));
}

TEST(UrgentRequests, OnlyAMainWindowInvokeOfAMethodTheApplicationCallsUrgent) {
  FakeApplication app;
  const bj::object main{{"type", "invoke"}, {"window", "main"}, {"channel", "brackmoor:invoke"}};
  // Copies the main window invoke and changes single fields. A null removes its field, so
  // {"window", nullptr} tests a message without a window, not one holding null.
  auto with = [&](std::initializer_list<std::pair<std::string_view, bj::value>> changes) {
    bj::object message = main;
    for (const auto& [key, value] : changes) {
      if (value.is_null())
        message.erase(key);
      else
        message[key] = value;
    }
    return message;
  };
  struct Case {
    const char* label;
    bj::object message;
    bool urgent;
  };
  // Each refusal but one starts from a message that differs from an urgent one in a single field,
  // so it shows that this field alone is enough to refuse. The pet's channel and pet's window are
  // tried apart for that reason.
  const Case cases[] = {
      {"an urgent method", with({{"method", "stop"}}), true},
      {"another", with({{"method", "lock-now"}}), true},
      {"an ordinary method", with({{"method", "state"}}), false},
      {"a name of another case", with({{"method", "Stop"}}), false},
      {"no method", main, false},
      {"a method that is no text", with({{"method", 7}}), false},
      {"a pet's channel", with({{"method", "stop"}, {"channel", "brackmoor:pet"}}), false},
      {"a pet's window", with({{"method", "stop"}, {"window", "pet-assistant"}}), false},
      {"no window", with({{"method", "stop"}, {"window", nullptr}}), false},
      {"an asset", with({{"method", "stop"}, {"type", "asset"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_urgent_request(c.message, app), c.urgent);
  }
}

}  // namespace
}  // namespace brackmoor::engine
