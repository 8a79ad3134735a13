// How browser sessions end, over browsers the product starts (the fake
// browser): one chat's close with its surface and its event, a close that
// stops a navigation under way, every session closed at once while a start
// runs, the service's shutdown with a frame task that never ends by itself,
// and the browser unit's hooks and internal rows that the lock, a chat's
// release, the start and the core's "core:" actions reach.
#include "engine/browser/browser_close.h"

#include "app-core/core/host_actions.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/service_registry.h"
#include "app-core/core/tests/support/quiet_chain_end.h"
#include "browser-controller/launch/tests/launch_fixture.h"
#include "common/json/json.h"
#include "engine/app_lock/lock_service_actions.h"
#include "engine/app_lock/private_surfaces.h"
#include "engine/browser/browser_unit.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/inspector_tabs.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser_reads.h"
#include "engine/browser/tests/support/shared_browser_fixture.h"
#include "engine/unit/unit_context.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace browser_close_test {

using browser::testing::within;
using common::CoreErrorKind;
using common::async::CancellationToken;
using common::async::testing::kWaitBound;
using testing::BrowserRun;
using testing::SessionResult;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Events are compared as this text, so a comparison covers the whole object: a member too many or
// a different value fails it, not just a wrong value in a member the test names.
std::string text(const bj::object& value) { return common::json::to_string(value); }

// The state of a chat whose session is gone holds these four members and nothing more, so a closed
// event that still carried an address or a title would not match.
std::string closed_event(std::string_view chat) {
  return text(bj::object{{"type", "shared-browser"}, {"chat", chat}, {"open", false}, {"visible", false}});
}

/// The "shared-browser" values among `events`, as text.
std::vector<std::string> browser_states(const std::vector<bj::object>& events) {
  std::vector<std::string> states;
  for (const bj::object& event : events) {
    // Both at() and as_object() throw on a missing or mistyped value, so each event needs an
    // object under "value". The "type" member is looked for before it is read because a surface's
    // hide carries an "action" and need not have a type.
    const bj::object& value = event.at("value").as_object();
    if (value.if_contains("type") && value.at("type") == "shared-browser") states.push_back(text(value));
  }
  return states;
}

/// Whether the event is the live surface's "hide".
bool is_surface_hide(const bj::object& event) {
  const bj::object& value = event.at("value").as_object();
  // The channel is compared first and "action" is looked for before it is read, so a state event
  // answers false instead of throwing.
  return event.at("channel") == "brackmoor-native" && value.if_contains("action") && value.at("action") == "hide";
}

/// Shows a surface for the chat, as a layout would, with a token of its own.
CancellationToken show_surface(BrowserService& service, const std::string& chat_id) {
  // The returned token and the stored one share their state, which is how a test sees the surface
  // cancelled after the service has dropped its record. The assignment replaces a surface already
  // shown, and no frame task is started: a test that needs one adds it to the service's tasks
  // itself.
  CancellationToken token;
  *service.surface.lock() = BrowserSurface{.id = "browser-" + chat_id,
                                           .chat_id = chat_id,
                                           .bounds = std::make_shared<common::async::Guarded<SurfaceBounds>>(),
                                           .token = token};
  return token;
}

/// A frame task that heeds no token: only an abort ends it, which `ended`
/// records as its frame goes.
common::async::Task<void> heeding_nothing(std::shared_ptr<std::atomic<bool>> ended) {
  // The loop below has no way out but an exception, so the flag is set from a destructor: an abort
  // makes the timer wait throw, the frame unwinds and the recorder goes with it.
  struct Recorder {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Recorder() { ended->store(true); }
  } recorder{std::move(ended)};
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    boost::asio::steady_timer tick(executor, 20ms);
    co_await tick.async_wait(boost::asio::use_awaitable);
  }
}

/// Deaf to its abort: its one wait cannot be cancelled; it ends after `hold`.
common::async::Task<void> deaf_to_aborts(std::chrono::steady_clock::duration hold,
                                         std::shared_ptr<std::atomic<bool>> ended) {
  // This must come before the wait. It filters out each kind of cancellation for the whole
  // coroutine, so the timer runs its full time even after an abort.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // Reached by a normal end alone, so a flag still false means that the task is still waiting.
  ended->store(true);
}

// The well-behaved counterpart of the two tasks above: it ends by itself as soon as its token is
// cancelled, without needing an abort.
common::async::Task<void> until_cancelled(CancellationToken token, std::shared_ptr<std::atomic<bool>> ended) {
  (void)co_await token.wait_quietly();
  ended->store(true);
}

/// A chain that notes, as it hears each name, how many sessions each
/// service still holds.
class CountingChain final : public core::testing::QuietChainEnd {
 public:
  CountingChain(std::shared_ptr<BrowserService> shared, std::shared_ptr<BrowserService> inspector)
      : shared_(std::move(shared)), inspector_(std::move(inspector)) {}

  Task<Result<core::HostActionOutcome>> handle_native_action(std::string method, bj::object,
                                                             core::HostActionContext) override {
    // The sizes are read at the moment of the call, shared service first, then the inspector's.
    // With two shared sessions and one inspector session still open, the entry would read
    // "core:lock-services 2 1"; with both closed beforehand it reads "core:lock-services 0 0".
    heard.push_back(method + " " + std::to_string(shared_->sessions.lock()->size()) + " " +
                    std::to_string(inspector_->sessions.lock()->size()));
    // Answers success with no effects, so the action under test sees a chain that accepted the
    // call.
    co_return core::HostActionOutcome{.value = true, .effects = {}};
  }

  // Written without a lock, so a test reads it after the action that calls the chain has finished.
  std::vector<std::string> heard;

 private:
  std::shared_ptr<BrowserService> shared_;
  std::shared_ptr<BrowserService> inspector_;
};

class BrowserCloseTest : public testing::SharedBrowserTest {
 protected:
  /// The chat's session, started.
  std::shared_ptr<SharedBrowserSession> open_session(const std::shared_ptr<BrowserService>& service,
                                                     const std::string& chat_id) {
    // Starting and waiting are separate steps, so a test can also leave a start hanging and act
    // while it runs. This helper does both at once.
    auto started = start(service, chat_id);
    const SessionResult result = finish(started);
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. A failed
    // start therefore gives null, and the caller has to assert on the pointer before using it.
    EXPECT_TRUE(result) << text_of(result);
    return result ? *result : nullptr;
  }

  /// `task` on a strand of its own, waited for at most the test's bound:
  /// a close that hangs fails the test instead of holding it up.
  void run_bounded(common::async::Task<void> task) {
    std::future<void> done = boost::asio::co_spawn(runtime.make_strand(), std::move(task), boost::asio::use_future);
    // The future comes from Asio and does not block when destroyed, so giving up here leaves the
    // task running and returns at once. The ASSERT leaves this helper only; the calling test goes
    // on with its next line.
    ASSERT_EQ(done.wait_for(kWaitBound), std::future_status::ready);
    // Rethrows what the task threw, so a close that ends with an exception fails the test too.
    done.get();
  }

  /// The run whose profile folder the session's browser uses.
  static const BrowserRun* run_of(const std::vector<BrowserRun>& runs, std::size_t at) {
    // Chosen by position in the list of runs, with null past its end so that a caller can assert
    // instead of indexing out of range. The pointer refers into `runs`, which must outlive it; a
    // temporary list would leave it dangling.
    return at < runs.size() ? &runs[at] : nullptr;
  }
};

// One chat's close ------------------------------------------------------------

TEST_F(BrowserCloseTest, ClosingOneChatHidesItsShownSurfaceFirstAndAnnouncesItOnce) {
  use_browser(fake_browser());
  const auto service = make_service();
  const auto first = open_session(service, "c1");
  const auto second = open_session(service, "c2");
  ASSERT_TRUE(first && second);
  // The surface belongs to c1 alone, so closing c3 and c2 first shows that a close compares the
  // surface's chat before it hides anything.
  const CancellationToken surface = show_surface(*service, "c1");
  (void)desktop.take_events();

  // No session: nothing changes, nothing is said, the gate is free again.
  run_bounded(close_chat_browser(service, "c3"));
  EXPECT_TRUE(desktop.take_events().empty());
  EXPECT_EQ(service->sessions.lock()->size(), 2u);
  EXPECT_EQ(service->start_gate.available(), 1u);

  // Another chat's close leaves the shown surface alone.
  run_bounded(close_chat_browser(service, "c2"));
  std::vector<bj::object> events = desktop.take_events();
  EXPECT_EQ(browser_states(events), std::vector<std::string>{closed_event("c2")});
  // The total is checked besides the filtered states, as a hide sent for the wrong chat would not
  // show up among those.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(surface.is_cancelled());

  run_bounded(close_chat_browser(service, "c1"));
  events = desktop.take_events();
  // Exactly the hide and the closed event: closing a single chat sends no further state for the
  // shown chat between them, unlike closing all sessions at once.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(is_surface_hide(events[0])) << text(events[0]);
  EXPECT_EQ(events[1].at("window"), "main");
  EXPECT_EQ(events[1].at("channel"), "brackmoor:event");
  EXPECT_EQ(text(events[1].at("value").as_object()), closed_event("c1"));
  EXPECT_TRUE(surface.is_cancelled());
  EXPECT_FALSE(service->surface.lock()->has_value());

  EXPECT_TRUE(service->sessions.lock()->empty());
  // The service has dropped both sessions, but the test's own pointers keep them alive, so what
  // the close did to each can still be looked at: its token, its entry among the open browsers and
  // its controller's browser.
  for (const auto& session : {first, second}) {
    EXPECT_TRUE(session->token.is_cancelled());
    EXPECT_EQ(browser_services->browsers->find(session->open_id), nullptr);
    EXPECT_FALSE(session->browser->controller.owned);
  }
  const auto started_runs = runs();
  // One run for each of the two sessions; closing c3, which had none, launched nothing.
  ASSERT_EQ(started_runs.size(), 2u);
  for (const auto& each : started_runs) EXPECT_TRUE(nothing_left(each));

  // Closed twice: the second finds nothing and says nothing.
  run_bounded(close_chat_browser(service, "c1"));
  EXPECT_TRUE(desktop.take_events().empty());
  // A new session for the chat starts once the close let the gate go.
  const auto again = open_session(service, "c1");
  ASSERT_TRUE(again);
  // The old session is still held by `first`, so its address cannot have been reused and different
  // pointers do mean a new session.
  EXPECT_NE(again, first);
}

TEST_F(BrowserCloseTest, TheInspectorsCloseAndOneWhileLockedSayNothingButStillClose) {
  use_browser(fake_browser());
  struct Case {
    const char* name;
    bool inspector;
    bool locked;
  };
  // Each case changes one condition, so a silent close is put down to the inspector's service
  // alone or to the lock alone.
  for (const Case& c : {Case{"inspector", true, false}, Case{"locked", false, true}}) {
    SCOPED_TRACE(c.name);
    const auto service = make_service(c.inspector);
    const auto session = open_session(service, "c1");
    ASSERT_TRUE(session);
    // The list of runs grows across the cases: the first case's browser is at 0, the second's at
    // 1. The position is taken right after the start so that the check below looks at this case's
    // browser.
    const std::size_t run_at = runs().size() - 1;
    (void)desktop.take_events();
    // Locked after the session is open, so what is tested is the close under a lock and not a
    // start under one.
    if (c.locked) lock_app();
    run_bounded(close_chat_browser(service, "c1"));
    EXPECT_TRUE(browser_states(desktop.take_events()).empty());
    EXPECT_TRUE(service->sessions.lock()->empty());
    EXPECT_TRUE(session->token.is_cancelled());
    const auto started_runs = runs();
    ASSERT_NE(run_of(started_runs, run_at), nullptr);
    EXPECT_TRUE(nothing_left(started_runs[run_at]));
    // Unlocked again so that the lock does not reach past its own case.
    if (c.locked) unlock_app();
  }
}

TEST_F(BrowserCloseTest, ANavigationUnderWayEndsStoppedAndTheClosedEventIsTheLastWord) {
  // The fake browser takes this command and does not answer it, so the navigation stays under way
  // until something else ends it.
  use_browser(fake_browser({"--fake-hang-on=Page.navigate"}));
  const auto service = make_service();
  const auto session = open_session(service, "c1");
  ASSERT_TRUE(session);
  (void)desktop.take_events();

  // Runs on a strand of its own while the test's thread goes on to the close. The test does not
  // cancel the scope passed here, so the Cancelled checked below can come only from the session
  // being closed.
  std::future<Result<bj::object>> navigation = boost::asio::co_spawn(
      runtime.make_strand(),
      shared_browser_navigate(service, session, "http://127.0.0.1:9/", std::nullopt, core::new_cancel_scope()),
      boost::asio::use_future);
  // Closing before the command has arrived could stop the navigation at an earlier step, and the
  // test would then not cover one that waits for the browser's answer.
  ASSERT_TRUE(within(kWaitBound, [&] { return fake_got("Page.navigate"); }));
  run_bounded(close_chat_browser(service, "c1"));

  ASSERT_EQ(navigation.wait_for(kWaitBound), std::future_status::ready);
  const Result<bj::object> navigated = navigation.get();
  ASSERT_FALSE(navigated);
  EXPECT_EQ(navigated.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_EQ(navigated.error().text(), "Browser operation stopped.");
  // Taken after the navigation has returned, so an event it sent late would stand behind the
  // closed one and fail the check. The navigation sends states of its own, so the last one is
  // compared and not the number.
  const std::vector<std::string> states = browser_states(desktop.take_events());
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), closed_event("c1"));

  // Every later step on the session finds its browser closed.
  const Result<bj::object> snapshot = run(shared_browser_snapshot(service, session, core::new_cancel_scope()));
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().text(), "The shared browser was closed.");
  EXPECT_TRUE(desktop.take_events().empty());
  EXPECT_TRUE(nothing_left(runs().at(0)));
}

// Every session at once -----------------------------------------------------------

TEST_F(BrowserCloseTest, ClosingAllStopsAStartUnderWayAndLaterStartsWork) {
  use_browser(fake_browser());
  const auto service = make_service();
  const auto first = open_session(service, "c1");
  const auto second = open_session(service, "c2");
  ASSERT_TRUE(first && second);
  const CancellationToken surface = show_surface(*service, "c1");
  // A copy of the token from before the close. The service puts a new one in its place, so the old
  // must be seen cancelled through this copy while the service's current one is not.
  const CancellationToken root_before = *service->root_token.lock();
  (void)desktop.take_events();

  // A third start holds the gate through a launch that never ends by itself.
  use_browser(fake_browser({"--fake-hang-on=Target.createTarget"}));
  auto hanging = start(service, "c3");
  // The third run shows that the browser process has been started, so the close arrives in the
  // middle of a launch and not before it.
  ASSERT_TRUE(within(kWaitBound, [&] { return runs().size() == 3u; }));
  run_bounded(close_all_browsers(service));

  const SessionResult stopped = finish(hanging);
  ASSERT_FALSE(stopped);
  // The interrupted start reports a Service error, not Cancelled: it was ended by the service's
  // root token and not by its caller.
  EXPECT_EQ(stopped.error().kind(), CoreErrorKind::Service) << text_of(stopped);
  EXPECT_TRUE(root_before.is_cancelled());
  // Had the cancelled root stayed in place, later starts would be stopped as well.
  EXPECT_FALSE(service->root_token.lock()->is_cancelled());
  EXPECT_TRUE(surface.is_cancelled());
  EXPECT_TRUE(service->sessions.lock()->empty());
  // The stopped start must have given its permit back, or the next start would wait for the gate
  // for ever.
  EXPECT_EQ(service->start_gate.available(), 1u);

  const std::vector<bj::object> events = desktop.take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(is_surface_hide(events[0])) << text(events[0]);
  const std::vector<std::string> states = browser_states(events);
  // The shown chat's state as its surface went, then one closed event per
  // session, in the order their closes ended.
  const std::set<std::string> closed(states.end() - std::min<std::size_t>(2, states.size()), states.end());
  EXPECT_EQ(closed, (std::set<std::string>{closed_event("c1"), closed_event("c2")}));
  // One state for the surface and two closed events. The chat c3 never became a session, so
  // nothing is announced for it.
  EXPECT_EQ(states.size(), 3u);
  // This includes the third browser, whose launch was cut short.
  for (const auto& each : runs()) EXPECT_TRUE(nothing_left(each));

  // The fake that hangs would stop this start too, so the ordinary one is put back. The same chat
  // is used again to show that the interrupted start left nothing in its way.
  use_browser(fake_browser());
  EXPECT_TRUE(open_session(service, "c3"));
}

TEST_F(BrowserCloseTest, TheShutdownEndsForGoodAndAbortsAFrameTaskAfterFiveSecondsWithoutWaitingForIt) {
  use_browser(fake_browser());
  const auto service = make_service();
  const auto session = open_session(service, "c1");
  ASSERT_TRUE(session);
  const CancellationToken surface = show_surface(*service, "c1");
  auto heeding = std::make_shared<std::atomic<bool>>(false);
  auto stubborn = std::make_shared<std::atomic<bool>>(false);
  // Bound to the surface's token, so hiding the surface ends this task and it adds nothing to the
  // time the shutdown takes.
  service->tasks.lock()->push_back(browser::TaskHandle::spawn(runtime.make_strand(), until_cancelled(surface, heeding)));
  service->tasks.lock()->push_back(browser::TaskHandle::spawn(runtime.make_strand(), heeding_nothing(stubborn)));
  // The flag is shared with the task because the shutdown returns while the task is still running.
  auto deaf = std::make_shared<std::atomic<bool>>(false);
  // The hold is longer than the upper bound on the shutdown: two limits of five seconds and four
  // seconds of slack make 14, so a shutdown that waited for this task would take about 15 and
  // fail.
  service->tasks.lock()->push_back(browser::TaskHandle::spawn(runtime.make_strand(), deaf_to_aborts(15s, deaf)));
  (void)desktop.take_events();

  const auto began = std::chrono::steady_clock::now();
  run_bounded(shut_down_browser_service(service));
  const auto took = std::chrono::steady_clock::now() - began;

  // Five seconds for each task still running; none waited for past its abort.
  EXPECT_GE(took, 2 * kSurfaceTaskStopLimit);
  EXPECT_LT(took, 2 * kSurfaceTaskStopLimit + 4s);
  EXPECT_TRUE(heeding->load());
  // Still false, so the shutdown came back before the task's wait was over.
  EXPECT_FALSE(deaf->load());
  // The abort still reaches a task that hears it.
  for (int waited = 0; !stubborn->load() && waited < 100; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stubborn->load());
  // The list is emptied even though the deaf task has not ended.
  EXPECT_TRUE(service->tasks.lock()->empty());
  EXPECT_TRUE(service->closing.load());
  EXPECT_TRUE(service->sessions.lock()->empty());
  EXPECT_EQ(browser_states(desktop.take_events()).back(), closed_event("c1"));
  EXPECT_TRUE(nothing_left(runs().at(0)));

  // Closing everything again still works, and the root token stays
  // cancelled: nothing starts once the app is closing.
  run_bounded(close_all_browsers(service));
  // Unlike a plain close of all sessions, one after the shutdown must not put a fresh root token
  // in place, or the service would accept starts again.
  EXPECT_TRUE(service->closing.load());
  EXPECT_TRUE(service->root_token.lock()->is_cancelled());
  auto after = start(service, "c2");
  EXPECT_EQ(text_of(finish(after)), "The app is closing.");
}

// The unit's hooks and rows ----------------------------------------------------------

class BrowserUnitTest : public BrowserCloseTest {
 protected:
  void SetUp() override {
    // Made first because two members need the same service: the one that holds the inspector's
    // sessions and the inspection that works on them. The unit is then built from objects the
    // fixture keeps, so the tests can look at what its hooks and rows changed.
    std::shared_ptr<BrowserService> inspector = make_service(true);
    sessions = std::make_shared<SharedBrowserServices>(SharedBrowserServices{
        .shared = make_service(), .inspector = inspector, .inspection = make_browser_inspector(inspector)});
    unit = make_browser_unit(browser_services, sessions, surfaces);
  }

  /// One inspector tab record for each chat.
  void record_tabs(std::initializer_list<const char*> chats) {
    for (const char* chat : chats) {
      // The tab's name is derived from the chat, "tab-c1" for c1, and has_tab builds it the same
      // way; the two have to change together.
      sessions->inspection->tabs.insert(chat, std::string("tab-") + chat, InspectorTabRecord{.revision = 1, .identity = "L"});
    }
  }

  bool has_tab(const char* chat) {
    return sessions->inspection->tabs.find(chat, std::string("tab-") + chat).has_value();
  }

  // Null when the unit has no row of that name. The pointer refers into the unit's own list and
  // holds as long as that list is unchanged.
  const core::HostMethodRow* row(std::string_view name) const {
    for (const core::HostMethodRow& each : unit.host_methods) {
      if (each.name == name) return &each;
    }
    return nullptr;
  }

  // Created with the fixture, before SetUp hands it to the unit.
  std::shared_ptr<app_lock_unit::PrivateSurfaces> surfaces = std::make_shared<app_lock_unit::PrivateSurfaces>();
  std::shared_ptr<SharedBrowserServices> sessions;
  core::Unit unit;
};

TEST_F(BrowserUnitTest, TheLockClosesBothServicesBeforeTheServicesAfterItHearOfIt) {
  use_browser(fake_browser());
  ASSERT_TRUE(open_session(sessions->shared, "c1"));
  ASSERT_TRUE(open_session(sessions->shared, "c2"));
  ASSERT_TRUE(open_session(sessions->inspector, "c1"));
  record_tabs({"c1", "c2"});
  // Takes the place of the services that come after the lock and notes how many sessions are left
  // when the action reaches it.
  auto chain = std::make_shared<CountingChain>(sessions->shared, sessions->inspector);
  // Asserted on its own, so a unit without the hook fails here with a plain cause and not later
  // through the counts.
  ASSERT_TRUE(unit.hooks.lock);

  const Result<core::HostActionOutcome> locked =
      run(app_lock_unit::lock_services_action({unit.hooks}, chain, bj::object{}, core::internal_host_context()));
  ASSERT_TRUE(locked) << locked.error().debug();
  // One entry proves that the chain was called once, and its zeros that both services had finished
  // closing by then.
  EXPECT_EQ(chain->heard, std::vector<std::string>{"core:lock-services 0 0"});
  const auto started_runs = runs();
  ASSERT_EQ(started_runs.size(), 3u);
  for (const auto& each : started_runs) EXPECT_TRUE(nothing_left(each));
  // The inspector's tabs went with its browsers.
  EXPECT_EQ(sessions->inspection->tabs.size(), 0u);
}

TEST_F(BrowserUnitTest, ReleasingAChatClosesThatChatInBothServicesOnly) {
  use_browser(fake_browser());
  ASSERT_TRUE(open_session(sessions->shared, "c1"));
  ASSERT_TRUE(open_session(sessions->shared, "c2"));
  ASSERT_TRUE(open_session(sessions->inspector, "c1"));
  // The same two chats are open in both services, so a release that missed a service or closed too
  // much shows up in one of the four lookups below.
  ASSERT_TRUE(open_session(sessions->inspector, "c2"));
  record_tabs({"c1", "c2"});
  ASSERT_TRUE(unit.hooks.release_chat);

  run_bounded(unit.hooks.release_chat("c1"));
  EXPECT_EQ(find_browser_session(*sessions->shared, "c1"), nullptr);
  EXPECT_EQ(find_browser_session(*sessions->inspector, "c1"), nullptr);
  EXPECT_NE(find_browser_session(*sessions->shared, "c2"), nullptr);
  EXPECT_NE(find_browser_session(*sessions->inspector, "c2"), nullptr);
  EXPECT_FALSE(has_tab("c1"));
  EXPECT_TRUE(has_tab("c2"));
}

TEST_F(BrowserUnitTest, TheStartSweepsBothProfileRootsAndNeverThroughALink) {
  const fs::path outside = temp / "outside";
  // The folder behind the link carries the swept prefix itself, so a sweep that followed the link
  // would find something to delete there.
  fs::create_directories(outside / "brackmoor-browser-inside");
  for (const fs::path& root : {data_dir / "browser-sessions", data_dir / "browser-inspector-sessions"}) {
    // The old profile has a folder and a file in it, so removing it has to be recursive.
    fs::create_directories(root / "brackmoor-browser-old" / "Default");
    std::ofstream(root / "brackmoor-browser-old" / "Preferences") << "{}";
    fs::create_directories(root / "other");
    // The link's name matches the prefix as well; being a link is the one thing that sets it apart
    // from a folder left by an old session.
    fs::create_directory_symlink(outside, root / "brackmoor-browser-link");
  }
  ASSERT_TRUE(unit.hooks.started);
  Status started = run(unit.hooks.started());
  ASSERT_TRUE(started);
  for (const fs::path& root : {data_dir / "browser-sessions", data_dir / "browser-inspector-sessions"}) {
    SCOPED_TRACE(root.filename().string());
    // symlink_status looks at the entry itself and does not follow it, so a link left in that
    // place would not pass for a missing folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "brackmoor-browser-old")));
    EXPECT_TRUE(fs::is_directory(root / "other"));
    EXPECT_TRUE(fs::is_symlink(root / "brackmoor-browser-link"));
  }
  EXPECT_TRUE(fs::is_directory(outside / "brackmoor-browser-inside"));
}

TEST_F(BrowserUnitTest, TheInternalRowsCloseOrHideAndAnswerTrue) {
  // Both rows are looked up here first, which is why the calls further down use the result of row
  // without checking it for null.
  for (const char* name : {"core:close-browsers", "core:shared-browser-hide"}) {
    SCOPED_TRACE(name);
    const core::HostMethodRow* found = row(name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->reach, core::HostMethodReach::Internal);
  }
  use_browser(fake_browser());
  ASSERT_TRUE(open_session(sessions->shared, "c1"));

  // Hiding keeps the session.
  const CancellationToken shown = show_surface(*sessions->shared, "c1");
  Result<core::HostActionOutcome> hidden =
      run(row("core:shared-browser-hide")->handler(bj::object{}, core::internal_host_context()));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->value, true);
  EXPECT_TRUE(hidden->effects.empty());
  EXPECT_TRUE(shown.is_cancelled());
  EXPECT_NE(find_browser_session(*sessions->shared, "c1"), nullptr);

  // Closing with sessions, then with none: each time both root tokens renewed.
  for (const bool with_sessions : {true, false}) {
    SCOPED_TRACE(with_sessions ? "with a session" : "with none");
    // Copied afresh in each pass, since the pass before has replaced both root tokens.
    const CancellationToken shared_root = *sessions->shared->root_token.lock();
    const CancellationToken inspector_root = *sessions->inspector->root_token.lock();
    // Shown for c2, which has no session: closing all browsers hides the surface whichever chat it
    // belongs to.
    const CancellationToken surface = show_surface(*sessions->shared, "c2");
    record_tabs({"c1"});
    Result<core::HostActionOutcome> closed =
        run(row("core:close-browsers")->handler(bj::object{}, core::internal_host_context()));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->value, true);
    EXPECT_TRUE(closed->effects.empty());
    EXPECT_TRUE(shared_root.is_cancelled() && inspector_root.is_cancelled());
    EXPECT_FALSE(sessions->shared->root_token.lock()->is_cancelled());
    EXPECT_FALSE(sessions->inspector->root_token.lock()->is_cancelled());
    EXPECT_TRUE(surface.is_cancelled());
    EXPECT_TRUE(sessions->shared->sessions.lock()->empty());
    EXPECT_FALSE(has_tab("c1"));
  }
  // One run in all, as neither hiding nor closing starts a browser.
  EXPECT_TRUE(nothing_left(runs().at(0)));
}

TEST_F(BrowserUnitTest, TheLiveSurfaceHidesWithThePrivateSurfaces) {
  // No browser is started: hiding concerns the surface record and its token, and needs no session
  // behind it.
  const CancellationToken shown = show_surface(*sessions->shared, "c1");
  surfaces->hide_all();
  EXPECT_TRUE(shown.is_cancelled());
  EXPECT_FALSE(sessions->shared->surface.lock()->has_value());

  // The unit opened after the app lock's joins its private surfaces.
  core::ServiceRegistry registry;
  // A different object from the fixture's, so the unit opened below can learn of it through the
  // registry only.
  auto lock_surfaces = std::make_shared<app_lock_unit::PrivateSurfaces>();
  ASSERT_TRUE(registry.provide<app_lock_unit::PrivateSurfaces>("app lock", lock_surfaces));
  UnitContext context = unit_context(registry);
  Result<core::Unit> opened = run(open_browser_unit(context));
  ASSERT_TRUE(opened) << opened.error().display();
  // Opening the unit registers its services, which gives the test a way to the surface that this
  // unit, and not the fixture's, looks after.
  const auto opened_sessions = registry.find<SharedBrowserServices>();
  ASSERT_TRUE(opened_sessions && opened_sessions->shared);
  const CancellationToken opened_shown = show_surface(*opened_sessions->shared, "c1");
  lock_surfaces->hide_all();
  EXPECT_TRUE(opened_shown.is_cancelled());
  // This unit was opened by the test and not by the fixture, so the test shuts it down itself,
  // while the context and the registry it was opened with still exist.
  run(opened->hooks.shutdown());
}

}  // namespace browser_close_test
}  // namespace brackmoor::engine::browser_unit
