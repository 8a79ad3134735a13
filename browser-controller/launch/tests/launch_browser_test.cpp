// The launch against the fake browser: what it sends and keeps when all
// goes well, and at each step a failure, an exit, a cancellation and the
// deadline, each leaving no process, no profile folder and no proxy.
#include "browser-controller/launch/tests/launch_fixture.h"

#include "browser-controller/devtools/devtools_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brackmoor::browser::testing {
namespace {

// Used for the fake that hangs, whose launch ends by no other event than the deadline, so this is
// roughly what that case costs in time.
constexpr auto kShortDeadline = 2s;

using LaunchBrowserTest = LaunchFixture;

TEST_F(LaunchBrowserTest, ALaunchSendsTheSetUpInOrderAndKeepsOneSelectedBlankPage) {
  auto launch = start_launch(fake_browser({"--fake-start-tab"}));
  LaunchResult launched = finish(launch);
  ASSERT_TRUE(launched) << text_of(launched);
  // These references point into `launched`, whose controller is moved away at the shutdown below.
  // Whatever is needed after that, such as the group id, is copied out first.
  BrowserController& controller = *launched;
  OwnedBrowser& owned = *controller.owned;

  // The set-up, in order; the browser's own start tab is closed.
  EXPECT_EQ(fake_methods(), (std::vector<std::string>{"Target.createTarget", "Target.attachToTarget",
                                                      "Target.getTargets", "Target.closeTarget",
                                                      "Browser.setDownloadBehavior", "Fetch.enable"}));
  // One read of the log, in the order checked above, so index 3 is the Target.closeTarget and
  // index 5 the Fetch.enable. The size is asserted because the indexing below has no bounds check.
  // The parameters are matched as raw text, so member order and spacing count.
  const auto log = fake_log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[0].find(R"("params":{"url":"about:blank"})"), std::string::npos) << log[0];
  // The id is that of the fake's start tab, not of the page the launch created: closing the wrong
  // one would leave the session without its page.
  EXPECT_NE(log[3].find(R"("params":{"targetId":"T000000000000000000000000000001"})"), std::string::npos) << log[3];
  EXPECT_NE(log[4].find(R"("params":{"behavior":"deny"})"), std::string::npos) << log[4];
  EXPECT_NE(log[5].find(R"("params":{"patterns":[{"urlPattern":"*","requestStage":"Request"}],)"
                        R"("handleAuthRequests":true},"sessionId":)"),
            std::string::npos)
      << log[5];

  const PageState& pages = controller.pages->state;
  ASSERT_EQ(pages.pages.size(), 1u);
  const PageRecord& first = pages.pages[0];
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(pages.selected_page_id, first.id);
  EXPECT_EQ(first.revision, 0u);
  EXPECT_TRUE(first.references.empty());
  EXPECT_FALSE(first.navigation_pending);
  // The start tab must be gone from the launch's own records as well as from the browser: the URL
  // map and the known ids each hold the one page.
  EXPECT_EQ(pages.target_urls, (std::map<std::string, std::string>{{first.target_id, "about:blank"}}));
  EXPECT_FALSE(pages.live_view_viewport);
  EXPECT_EQ(owned.known_targets->ids, std::set<std::string>{first.target_id});
  // Asks the browser itself, not the records. This sends a further Target.getTargets, which the
  // fake logs too, so the comparison of the whole method list has to come before it.
  auto targets = run(owned.browser->client.get_targets());
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].target_id, first.target_id);

  // A real private folder is what the browser was given.
  ASSERT_EQ(profiles().size(), 1u);
  struct stat folder {};
  // lstat does not follow a symbolic link, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(owned.profile_folder->path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode must
  // be 0700 exactly.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  const pid_t group = owned.child->id();
  // The wrapper script writes its own `$$` and then execs python3, which keeps the process id. The
  // child's id therefore equals the one in the pid file, and it also serves as the group id in the
  // checks for leftovers.
  EXPECT_EQ(group, fake_pid());
  auto closed = run(close_browser_session(std::move(controller)));
  EXPECT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(fake_methods().back(), "Browser.close");
  EXPECT_TRUE(nothing_left(group, launch.proxy_port));
}

TEST_F(LaunchBrowserTest, AControllerDroppedWithoutAShutdownStillEndsTheBrowserAndRemovesItsFolder) {
  auto launch = start_launch(fake_browser({"--fake-grandchild"}));
  LaunchResult launched = finish(launch);
  ASSERT_TRUE(launched) << text_of(launched);
  const pid_t group = launched->owned->child->id();
  // The assignment destroys the controller held in `launched` right here, with no coroutine run to
  // close the session. The group id had to be read before this line.
  launched = std::unexpected(BrowserControllerError::cancelled());  // the controller goes by its drop rule
  EXPECT_TRUE(nothing_left(group, launch.proxy_port));
  // Checked once the group is gone: a dead fake can log nothing more, so a Browser.close missing
  // now was never read.
  EXPECT_FALSE(fake_got("Browser.close"));
}

TEST_F(LaunchBrowserTest, AFloodOfStandardErrorAndAnswersNeverAskedForStillLaunch) {
  // 104857600 bytes are 100 MiB, far more than a pipe holds. If standard error went to a pipe that
  // nobody read, the fake would block while writing and the launch would stall.
  for (const std::string fake : {"--fake-flood-stderr=104857600", "--fake-stray"}) {
    SCOPED_TRACE(fake);
    auto launch = start_launch(fake_browser({fake}));
    LaunchResult launched = finish(launch);
    ASSERT_TRUE(launched) << text_of(launched);
    const pid_t group = launched->owned->child->id();
    auto closed = run(close_browser_session(std::move(*launched)));
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(nothing_left(group, launch.proxy_port));
  }
}

TEST_F(LaunchBrowserTest, StartFailuresGiveTheirTextsAndLeaveNothing) {
  struct Case {
    std::vector<std::string> fake;
    std::string text;
  };
  // Only the browser that never answers waits for the (short) deadline.
  const std::vector<Case> cases = {
      {{"--fake-exit=1"}, "browser startup failed: browser exited during startup (exit code: 1)"},
      {{"--fake-close-output"}, "browser startup failed: browser closed startup output"},
      {{"--fake-invalid-json"}, "browser startup failed: DevTools message is not valid JSON"},
      {{"--fake-hang", "--fake-grandchild"}, "browser startup exceeded its time limit"},
      {{"--fake-grandchild", "--fake-exit=1"}, "browser startup failed: browser exited during startup (exit code: 1)"},
      // Its pipe outlives it in a child: the exit itself ends the step.
      {{"--fake-pipe-heir", "--fake-exit-on=Target.createTarget"},
       "browser startup failed: browser exited during startup (exit code: 1)"},
      {{"--fake-oversize=73400320"},
       "browser startup failed: " + DevToolsError{DevToolsError::Kind::TooLarge, {}}.text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fake.front());
    BrowserLaunchOptions options;
    // The case is recognised by its first argument, so "--fake-hang" must stay at the front of its
    // list. The other cases keep the default deadline.
    if (c.fake.front() == "--fake-hang") options.startup_deadline = kShortDeadline;
    auto launch = start_launch(fake_browser(c.fake), options);
    LaunchResult launched = finish(launch);
    // `text_of` gives "launched" for a success, so a launch that wrongly succeeds fails this
    // comparison too.
    EXPECT_EQ(text_of(launched), c.text);
    // The grandchild of the hanging fake is in its group.
    EXPECT_TRUE(nothing_left(fake_pid(), launch.proxy_port));
  }
}

// Each command of the set-up failing, the browser exiting on it, the
// session cancelling while it waits for it, and the deadline passing there.
enum class Way { Fails, Exits, Cancelled, Deadline };

// Each `Way` runs as a test of its own with a fresh fixture and scratch folder, while the six
// steps within it share one fixture.
class EachStepTest : public LaunchFixture, public ::testing::WithParamInterface<Way> {};

TEST_P(EachStepTest, FailsExitsIsCancelledOrTimesOutCleanly) {
  const std::vector<std::string> steps = {"Target.createTarget", "Target.attachToTarget",       "Target.getTargets",
                                          "Target.closeTarget",  "Browser.setDownloadBehavior", "Fetch.enable"};
  const Way way = GetParam();
  {
    for (const auto& step : steps) {
      SCOPED_TRACE(step);
      // Each step starts without a log, so the methods read below are those of this launch alone.
      // In the first round there is no file yet, which `remove` accepts without an error.
      std::filesystem::remove(log_file);
      // The start tab is needed in every case: it is what gives the launch a Target.closeTarget to
      // send, and so lets that step be reached.
      std::vector<std::string> fake = {"--fake-start-tab"};
      BrowserLaunchOptions options;
      std::string expected;
      switch (way) {
        case Way::Fails:
          fake.push_back("--fake-fail=" + step);
          expected = "browser startup failed: fake failure";
          break;
        case Way::Exits:
          fake.push_back("--fake-exit-on=" + step);
          expected = "browser startup failed: browser exited during startup (exit code: 1)";
          break;
        case Way::Cancelled:
          fake.push_back("--fake-hang-on=" + step);
          expected = "browser startup was cancelled";
          break;
        case Way::Deadline:
          fake.push_back("--fake-hang-on=" + step);
          // Long enough for the fake to reach the step on a loaded machine.
          options.startup_deadline = 4s;
          expected = "browser startup exceeded its time limit";
          break;
      }
      auto launch = start_launch(fake_browser(fake), options);
      if (way == Way::Cancelled) {
        // Cancelling waits until the fake has read the step. An earlier cancellation would give
        // the same text but end the launch at another step, or before any command, and the check
        // of the last method would fail.
        ASSERT_TRUE(within(common::async::testing::kWaitBound, [&] { return fake_got(step); }));
        launch.cancel.cancel();
      }
      LaunchResult launched = finish(launch);
      EXPECT_EQ(text_of(launched), expected);
      // It got that far and no further; the clean-up's Browser.close may follow.
      std::vector<std::string> methods = fake_methods();
      // For Target.getTargets, for example, createTarget, attachToTarget and getTargets remain,
      // and the last must be the step itself.
      std::erase(methods, "Browser.close");
      // An assertion that stops the test, since `back()` on an empty vector is undefined.
      ASSERT_FALSE(methods.empty());
      EXPECT_EQ(methods.back(), step);
      EXPECT_TRUE(nothing_left(fake_pid(), launch.proxy_port));
    }
  }
}

// Four ways times six steps make 24 launches. The six of `Deadline` each run out their 4 s, so
// that test takes at least 24 s.
INSTANTIATE_TEST_SUITE_P(Ways, EachStepTest, ::testing::Values(Way::Fails, Way::Exits, Way::Cancelled, Way::Deadline));

TEST_F(LaunchBrowserTest, FailuresBeforeTheProcessCloseTheProxyThemselves) {
  // Cancelled before anything: no folder, no process.
  common::async::CancellationToken cancelled;
  // Cancelled before the launch is started, so the launch finds the token already set at its first
  // look.
  cancelled.cancel();
  auto early = start_launch(fake_browser({}), {}, cancelled);
  EXPECT_EQ(text_of(finish(early)), "browser startup was cancelled");
  // The script writes the pid file before anything else, so -1 shows that it never ran.
  EXPECT_EQ(fake_pid(), -1);
  // `group_alive` is false for an id that is not positive, so with -1 this checks just the profile
  // folder and the proxy's port.
  EXPECT_TRUE(nothing_left(-1, early.proxy_port));

  // An executable that is not there.
  auto missing = start_launch(temp / "no-such-browser");
  EXPECT_EQ(text_of(finish(missing)),
            "browser executable could not be started: No such file or directory (os error 2)");
  EXPECT_TRUE(nothing_left(-1, missing.proxy_port));
}

// The page automation's steps: its own error is the launch's, unchanged,
// and a cancellation while it runs is the launch's cancellation.
class FailingAttachment final : public PageAttachment {
 public:
  explicit FailingAttachment(bool wait_for_cancel) : wait_for_cancel_(wait_for_cancel) {}
  common::async::Task<std::expected<void, BrowserControllerError>> subscribe_page_events(
      DevToolsSession, std::shared_ptr<EntryStore>, BackgroundTasks&, common::async::CancellationToken cancel) override {
    // Set before the wait, so that the test can cancel knowing that the launch is inside this
    // step.
    entered = true;
    // After a cancellation the same error is still returned; the launch has to report the
    // cancellation in its place.
    if (wait_for_cancel_) co_await cancel.wait();
    co_return std::unexpected(BrowserControllerError::operation("page events could not be subscribed"));
  }
  std::vector<TaskHandle> start_interception(const boost::asio::any_io_executor&, EventStream, DevToolsSession,
                                             std::string, std::string, common::async::CancellationToken) override {
    return {};
  }
  std::optional<TaskHandle> start_paused_requests(const boost::asio::any_io_executor&, EventStream, DevToolsSession,
                                                  common::async::CancellationToken,
                                                  std::shared_ptr<EntryStore>) override {
    return std::nullopt;
  }
  std::optional<TaskHandle> watch_targets(const boost::asio::any_io_executor&, TargetEventStreams,
                                          std::shared_ptr<SharedBrowser>, std::shared_ptr<KnownTargets>,
                                          common::async::CancellationToken) override {
    return std::nullopt;
  }
  // Atomic because the test's thread polls it while the launch runs on the runtime's executor.
  std::atomic<bool> entered{false};

 private:
  bool wait_for_cancel_;
};

TEST_F(LaunchBrowserTest, ThePageEventStepsErrorIsPassedOnAndItsCancellationIsTheLaunchs) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait);
    auto owned_attachment = std::make_unique<FailingAttachment>(wait);
    FailingAttachment& failing = *owned_attachment;
    // The fixture hands the attachment to the launch by reference, so it must be in place before
    // `start_launch`. Moving the pointer leaves the object where it is, and `failing` stays valid.
    // The next round destroys this one, by which time its launch has finished.
    attachment = std::move(owned_attachment);
    auto launch = start_launch(fake_browser({}));
    if (wait) {
      ASSERT_TRUE(within(common::async::testing::kWaitBound, [&] { return failing.entered.load(); }));
      launch.cancel.cancel();
    }
    EXPECT_EQ(text_of(finish(launch)), wait ? "browser startup was cancelled"
                                            : "browser operation failed: page events could not be subscribed");
    // Page events are subscribed before requests are intercepted, so a failure there must end the
    // launch with this command unsent.
    EXPECT_FALSE(fake_got("Fetch.enable"));
    EXPECT_TRUE(nothing_left(fake_pid(), launch.proxy_port));
  }
}

#ifdef BRACKMOOR_FAULT_INJECTION
TEST_F(LaunchBrowserTest, AFailedStartWhoseCleanUpFailsToldBothTexts) {
  BrowserLaunchOptions options;
  // The injected error affects the clean-up's removal of the profile folder, and the final check
  // still expects the folder to be gone.
  options.cleanup_faults.removal_error = common::os::error_of(EACCES);
  auto launch = start_launch(fake_browser({"--fake-exit=1"}), options);
  // Each part quotes a complete error text with its own prefix, which is why "browser startup
  // failed" appears twice.
  EXPECT_EQ(text_of(finish(launch)),
            "browser startup failed (browser startup failed: browser exited during startup (exit code: 1)); "
            "cleanup failed (browser cleanup failed: profile removal: Permission denied (os error 13))");
  // The drop removes the folder once more.
  EXPECT_TRUE(nothing_left(fake_pid(), launch.proxy_port));
}
#endif

}  // namespace
}  // namespace brackmoor::browser::testing
