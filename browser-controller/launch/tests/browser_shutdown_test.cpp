// The shutdown's table: every failing step alone and two at once, the
// joined text in step order, and nothing left afterwards: no process of the
// group (grandchildren included), no profile folder, no proxy.
#include "browser-controller/launch/tests/launch_fixture.h"

#include "common/async/timeouts.h"
#include "common/os/files.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace brackmoor::browser::testing {
namespace {

class BrowserShutdownTest : public LaunchFixture {
 protected:
  /// A record as a launch leaves it when it failed before the connection
  /// stood: a shell and its `sleep` child in their group, a folder, a proxy.
  std::unique_ptr<OwnedBrowser> without_connection() {
    auto owned = std::make_unique<OwnedBrowser>(&runtime.blocking_pool());
    common::os::SpawnOptions spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "sleep 1000 & exec sleep 1000"};
    auto child = run(spawner.spawn(runtime.executor(), spawn));
    if (!child) throw std::runtime_error("no child");
    owned->child.emplace(std::move(*child));
    auto root = open_private_profile_root(root_path, true);
    if (!root) throw std::runtime_error("no root");
    auto folder = make_profile_folder(*root);
    if (!folder) throw std::runtime_error("no folder");
    owned->profile_folder.emplace(std::move(*folder));
    auto proxy = start_local_proxy(runtime.executor(), policy);
    if (!proxy) throw std::runtime_error("no proxy");
    port = proxy->port();
    owned->proxy.emplace(std::move(*proxy));
    owned->known_targets->ids = {"T1"};
    return owned;
  }

  static std::string text_of(const ShutdownResult& result) { return result ? "" : result.error().text(); }

  std::uint16_t port = 0;
};

TEST_F(BrowserShutdownTest, ARecordWithoutAConnectionIsEndedWholeAndItsTargetsForgotten) {
  auto owned = without_connection();
  const pid_t group = owned->child->id();
  const std::shared_ptr<KnownTargets> targets = owned->known_targets;
  EXPECT_EQ(text_of(run(shutdown_owned_browser(*owned))), "");
  EXPECT_TRUE(targets->ids.empty());
  EXPECT_FALSE(owned->child);
  EXPECT_FALSE(owned->proxy);
  EXPECT_TRUE(owned->profile_folder);  // removed in place; the record keeps it
  owned.reset();
  EXPECT_TRUE(nothing_left(group, port));
}

TEST_F(BrowserShutdownTest, APageTaskThatIgnoresItsTokenIsAbortedAfterItsWait) {
  auto owned = without_connection();
  const pid_t group = owned->child->id();
  auto ended = std::make_shared<std::atomic<int>>(0);
  struct Ends {
    std::shared_ptr<std::atomic<int>> count;
    ~Ends() { ++*count; }
  };
  for (int i = 0; i < 2; ++i) {
    auto stubborn = [](std::shared_ptr<std::atomic<int>> count) -> common::async::Task<void> {
      Ends ends{std::move(count)};
      co_await common::async::sleep_for(std::chrono::hours(1));
    };
    track_controller_task(owned->background_tasks, TaskHandle::spawn(runtime.executor(), stubborn(ended)));
  }
#ifdef BRACKMOOR_FAULT_INJECTION
  owned->faults.wait_limit = 200ms;
#endif
  EXPECT_EQ(text_of(run(shutdown_owned_browser(*owned))), "");
  EXPECT_EQ(ended->load(), 2);
  EXPECT_TRUE(owned->background_tasks.handles.lock()->empty());
  owned.reset();
  EXPECT_TRUE(nothing_left(group, port));
}

// A browser that never answers Browser.close and ignores SIGTERM.
TEST_F(BrowserShutdownTest, AStuckCloseTimesOutAfterItsFiveSecondsAndLeavesNothing) {
  auto launch = start_launch(fake_browser({"--fake-stuck-close", "--fake-grandchild"}));
  LaunchResult launched = finish(launch);
  ASSERT_TRUE(launched) << LaunchFixture::text_of(launched);
  const pid_t group = launched->owned->child->id();
  const auto start = std::chrono::steady_clock::now();
  auto closed = run(close_browser_session(std::move(*launched)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text_of(closed), "browser cleanup failed: browser close timed out");
  EXPECT_GE(took, kShutdownWait);
  // Its input ended with the connection, so the process's own wait is short.
  EXPECT_LT(took, 2 * kShutdownWait);
  EXPECT_TRUE(fake_got("Browser.close"));
  EXPECT_TRUE(nothing_left(group, launch.proxy_port));
}

// A crash handler forks twice into a session of its own, as Chromium's does:
// no member of the browser's group, it comes back to this process (a
// subreaper, as the engine is) and ends a little after the browser. Closed
// or dropped, the browser leaves it neither running nor unreaped.
TEST_F(BrowserShutdownTest, ACrashHandlerInASessionOfItsOwnIsReapedOnceTheBrowserGoes) {
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "dropped");
    const fs::path handler_file = temp / (closed ? "handler-closed" : "handler-dropped");
    auto launch = start_launch(fake_browser({"--fake-crash-handler=" + handler_file.string()}));
    LaunchResult launched = finish(launch);
    ASSERT_TRUE(launched) << LaunchFixture::text_of(launched);
    const pid_t group = launched->owned->child->id();
    const std::optional<common::os::StartTime> since = common::os::process_start_time(group);
    ASSERT_TRUE(since);
    ASSERT_TRUE(within(common::async::testing::kWaitBound, [&] { return fs::exists(handler_file); }));
    const pid_t handler = std::stoi(common::os::testing::read_plain(handler_file));
    ASSERT_TRUE(process_alive(handler));
    EXPECT_NE(::getsid(handler), group);
    if (closed) {
      auto result = run(close_browser_session(std::move(*launched)));
      EXPECT_TRUE(result) << result.error().text();
    } else {
      launched = std::unexpected(BrowserControllerError::cancelled());
    }
    // Reaped apart once it ended: the close waits for the group alone.
    EXPECT_TRUE(within(common::async::testing::kWaitBound, [&] { return !process_alive(handler); }));
    EXPECT_TRUE(within(common::async::testing::kWaitBound, [&] { return zombie_children(*since).empty(); }))
        << zombie_children(*since).size();
    EXPECT_TRUE(nothing_left(group, launch.proxy_port));
  }
}

#ifdef BRACKMOOR_FAULT_INJECTION
// The caller's request ends while Browser.close is unanswered: the caller
// stops waiting at once, and the steps go on to their end in their own
// task, the close's wait, the process and its group, the proxy and the folder.
TEST_F(BrowserShutdownTest, ACallerThatStopsWaitingLeavesTheStepsToFinish) {
  auto launch = start_launch(fake_browser({"--fake-stuck-close", "--fake-grandchild"}));
  LaunchResult launched = finish(launch);
  ASSERT_TRUE(launched) << LaunchFixture::text_of(launched);
  const pid_t group = launched->owned->child->id();
  launched->owned->faults.wait_limit = 2s;
  const auto strand = runtime.make_strand();
  boost::asio::cancellation_signal stop;
  auto closing = boost::asio::co_spawn(strand, close_browser_session(std::move(*launched)),
                                       boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  ASSERT_TRUE(within(common::async::testing::kWaitBound, [&] { return fake_got("Browser.close"); }));
  boost::asio::dispatch(strand, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(closing.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  EXPECT_THROW(closing.get(), boost::system::system_error);
  // Browser.close still has its wait: nothing was cut short by the caller.
  EXPECT_TRUE(group_alive(group));
  EXPECT_TRUE(listening(launch.proxy_port));
  EXPECT_TRUE(nothing_left(group, launch.proxy_port));
}

TEST_F(BrowserShutdownTest, EachFailingStepAloneAndTwoAtOnceGiveTheJoinedTextInOrder) {
  using common::os::error_of;
  struct Case {
    const char* name;
    ShutdownFaults faults;
    std::string text;
  };
  const auto faults = [](auto&& set) {
    ShutdownFaults made;
    made.wait_limit = 1s;
    set(made);
    return made;
  };
  const std::vector<Case> cases = {
      {"none", faults([](ShutdownFaults&) {}), ""},
      {"wait", faults([](ShutdownFaults& f) { f.wait_error = error_of(EIO); }),
       "browser cleanup failed: owned browser process: wait failed: Input/output error (os error 5)"},
      {"kill", faults([](ShutdownFaults& f) { f.kill_error = error_of(EPERM); }),
       "browser cleanup failed: owned browser process: kill request failed: Operation not permitted (os error 1)"},
      {"wait after kill", faults([](ShutdownFaults& f) { f.wait_after_kill_error = error_of(EIO); }),
       "browser cleanup failed: owned browser process: wait after kill failed: Input/output error (os error 5)"},
      {"no exit", faults([](ShutdownFaults& f) { f.kill_sends_nothing = true; }),
       "browser cleanup failed: owned browser process: process did not exit after kill"},
      {"proxy", faults([](ShutdownFaults& f) { f.proxy_close_error = ProxyError{ProxyError::Kind::Task, {}}; }),
       "browser cleanup failed: proxy close: proxy task failed"},
      {"proxy hangs", faults([](ShutdownFaults& f) { f.proxy_close_hangs = true; }),
       "browser cleanup failed: proxy close timed out"},
      {"folder", faults([](ShutdownFaults& f) { f.removal_error = error_of(EACCES); }),
       "browser cleanup failed: profile removal: Permission denied (os error 13)"},
      {"kill and folder", faults([](ShutdownFaults& f) {
         f.kill_error = error_of(EPERM);
         f.removal_error = error_of(EACCES);
       }),
       "browser cleanup failed: owned browser process: kill request failed: Operation not permitted (os error 1); "
       "profile removal: Permission denied (os error 13)"},
      {"wait and proxy", faults([](ShutdownFaults& f) {
         f.wait_error = error_of(EIO);
         f.proxy_close_hangs = true;
       }),
       "browser cleanup failed: owned browser process: wait failed: Input/output error (os error 5); "
       "proxy close timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = without_connection();
    const pid_t group = owned->child->id();
    owned->faults = c.faults;
    EXPECT_EQ(text_of(run(shutdown_owned_browser(*owned))), c.text);
    owned.reset();  // the drop rule ends what the shutdown could not
    EXPECT_TRUE(nothing_left(group, port));
  }
}

TEST_F(BrowserShutdownTest, TheBrowsersOwnCloseFailuresComeFirst) {
  struct Case {
    std::vector<std::string> fake;
    bool proxy_fails;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--fake-fail=Browser.close"}, false, "browser cleanup failed: browser close: fake failure"},
      {{"--fake-stuck-close"}, true, "browser cleanup failed: browser close timed out; proxy close: proxy task failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fake.front());
    auto launch = start_launch(fake_browser(c.fake));
    LaunchResult launched = finish(launch);
    ASSERT_TRUE(launched) << LaunchFixture::text_of(launched);
    const pid_t group = launched->owned->child->id();
    launched->owned->faults.wait_limit = 1s;
    if (c.proxy_fails) launched->owned->faults.proxy_close_error = ProxyError{ProxyError::Kind::Task, {}};
    EXPECT_EQ(text_of(run(close_browser_session(std::move(*launched)))), c.text);
    EXPECT_TRUE(nothing_left(group, launch.proxy_port));
  }
}
#endif

}  // namespace
}  // namespace brackmoor::browser::testing
