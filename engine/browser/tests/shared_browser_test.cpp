// The shared browsers' service: its settings, availability, registry, state
// object and events, the session start with its races against the caller's
// scope, the app's close and lock and the chat's deletion, the limit of 12,
// the unit that makes both services, and one start of Debian's Chromium.
#include "engine/browser/shared_browser.h"

#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser/policy/url_policy.h"
#include "common/async/blocking_pool.h"
#include "common/json/json.h"
#include "engine/browser/browser_unit.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/tests/support/shared_browser_fixture.h"
#include "engine/unit/unit_context.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace shared_browser_test {

using browser::testing::chromium_installed;
using browser::testing::listening;
using browser::testing::take_chromium_tests_lock;
using browser::testing::within;
using common::CoreErrorKind;
using common::async::testing::kWaitBound;
using testing::BrowserRun;
using testing::SessionResult;
namespace bj = boost::json;
namespace fs = std::filesystem;

// Both the direct availability check and a refused start are compared with this whole text, so the
// two paths have to answer in the same words.
constexpr const char* kLockedText = "Wrenhollow is locked. Unlock it to continue.";
// A cancel that lands while the browser is launching comes back as a service error with this text.
// A cancel at the start gate or at the launch's end gives an error of the cancelled kind instead.
constexpr const char* kCancelledLaunchText = "The shared browser could not start: browser startup was cancelled";
// Only this beginning is fixed. What follows is the controller's own account of the failure, so
// the tests match it with starts_with.
constexpr const char* kFailedLaunchPrefix = "The shared browser could not start: browser startup failed: ";

// Comparing serialised text also pins the order of the keys, which an equality check of two
// Boost.JSON objects would ignore.
std::string text(const bj::object& value) { return common::json::to_string(value); }

/// A session made by hand, without a browser, kept under its chat.
std::shared_ptr<SharedBrowserSession> kept_session(BrowserService& service, const std::string& chat_id) {
  auto session = std::make_shared<SharedBrowserSession>();
  session->chat_id = chat_id;
  // A second call for the same chat replaces the earlier session. The entry goes straight into the
  // registry, so no gate, limit or event is involved.
  service.sessions.lock()->insert_or_assign(chat_id, session);
  return session;
}

// Writes the surface slot directly and so emits no event. The slot holds one surface, so showing a
// chat takes the place of the one shown before.
void show_surface(BrowserService& service, const std::string& chat_id) {
  *service.surface.lock() = BrowserSurface{.id = "browser-1",
                                           .chat_id = chat_id,
                                           .bounds = std::make_shared<common::async::Guarded<SurfaceBounds>>(),
                                           .token = {}};
}

// Both parameters are taken by value: the coroutine outlives the call that made it, and its frame
// has to own the token and the flag while it is suspended.
common::async::Task<void> until_cancelled(common::async::CancellationToken token,
                                          std::shared_ptr<std::atomic<bool>> ended) {
  (void)co_await token.wait_quietly();
  // Set only after the wait is over, so a true flag proves that the task ran on past the
  // cancellation and was not merely dropped.
  ended->store(true);
}

// Adds nothing to the shared fixture. It gives these tests a suite name of their own inside this
// namespace.
class SharedBrowserServiceTest : public testing::SharedBrowserTest {};

// Settings ---------------------------------------------------------------

struct SettingsCase {
  const char* name;
  const char* setting;  ///< JSON text, or nullptr for none
  // This and the origins are the expected results. An empty text stands for a missing setting, one
  // of the wrong type and one that really is empty.
  const char* executable;
  std::vector<std::string> origins;
};

TEST_F(SharedBrowserServiceTest, TheSettingsTakeTextsOnlyAndNeverFail) {
  // A value of the wrong type falls back to its default without an error, and a wrong element of
  // the list is dropped alone: of the six origins in the mixed case the two texts remain, in their
  // order. Texts are not trimmed or checked here; the spaces around " /opt/b/chrome " stay.
  const SettingsCase cases[] = {
      {"none", nullptr, "", {}},
      {"null", "null", "", {}},
      {"not an object", R"(["/usr/bin/chromium"])", "", {}},
      {"an empty object", "{}", "", {}},
      {"texts kept as they are",
       R"({"executable":" /opt/b/chrome ","allowedOrigins":["https://a.example","http://127.0.0.1:8080"]})",
       " /opt/b/chrome ",
       {"https://a.example", "http://127.0.0.1:8080"}},
      {"an executable that is no text", R"({"executable":5,"allowedOrigins":"https://a.example"})", "", {}},
      {"origins of other types skipped",
       R"({"allowedOrigins":["https://a.example",7,null,{"o":1},["x"],"https://b.example"]})",
       "",
       {"https://a.example", "https://b.example"}},
      {"an empty executable", R"({"executable":""})", "", {}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The optional keeps the parsed value alive while the reader holds a pointer to it. It also
    // keeps two cases apart: no setting passes nullptr, while the text "null" passes a pointer to
    // a JSON null. Both give the defaults.
    std::optional<bj::value> setting;
    if (each.setting) setting = core::testing::parse(each.setting);
    const BrowserSettings read = browser_settings_from(setting ? &*setting : nullptr);
    EXPECT_EQ(read.executable, each.executable);
    EXPECT_EQ(read.allowed_origins, each.origins);
  }
}

TEST_F(SharedBrowserServiceTest, TheStoredSettingsAreReadThroughTheCore) {
  const auto service = make_service();
  // The number in the list shows that stored settings go through the same filter as the table
  // above: it is skipped and the text beside it is kept.
  set_browser_setting(core::testing::parse(R"({"executable":"/x/b","allowedOrigins":["https://a.example",1]})"));
  auto read = read_browser_settings(*service);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->executable, "/x/b");
  EXPECT_EQ(read->allowed_origins, std::vector<std::string>{"https://a.example"});

  // This cell holds no core. Reading must then fail with an error, because falling back to
  // defaults would hide that the stored settings were never seen.
  const auto coreless = BrowserService::create({.data_dir = data_dir, .core_cell = std::make_shared<core::CoreHandleCell>()},
                                               false);
  auto unread = read_browser_settings(*coreless);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), CoreError::invalid("The application core is not available."));
}

// Availability and registry ------------------------------------------------

TEST_F(SharedBrowserServiceTest, ClosingIsRefusedBeforeTheLock) {
  const auto service = make_service();
  EXPECT_TRUE(ensure_app_available(*service));
  EXPECT_FALSE(browser_app_locked(*service));
  lock_app();
  EXPECT_TRUE(browser_app_locked(*service));
  EXPECT_EQ(ensure_app_available(*service), Status(std::unexpected(CoreError::service(kLockedText))));
  // The app is still locked here, so both refusals apply at once. The answer about closing shows
  // which one is checked first.
  service->closing = true;
  EXPECT_EQ(ensure_app_available(*service), Status(std::unexpected(CoreError::invalid("The app is closing."))));
  // Unlocking lifts only the lock. Closing stays in force and the answer does not change.
  unlock_app();
  EXPECT_EQ(ensure_app_available(*service), Status(std::unexpected(CoreError::invalid("The app is closing."))));
}

TEST_F(SharedBrowserServiceTest, TheRegistryIsKeyedByTheExactChatId) {
  const auto service = make_service();
  const auto inspector = make_service(true);
  EXPECT_EQ(service->profile_root, data_dir / "browser-sessions");
  EXPECT_EQ(inspector->profile_root, data_dir / "browser-inspector-sessions");
  // Making a service only works out the path of its profile root. The folder must not appear
  // before a browser is to be started.
  EXPECT_FALSE(fs::exists(service->profile_root));
  EXPECT_FALSE(fs::exists(inspector->profile_root));
  // Code that is handed only a reference to the service can get an owning pointer back through
  // this member.
  EXPECT_EQ(service->self.lock(), service);

  EXPECT_TRUE(take_all_browser_sessions(*service).empty());
  const auto session = kept_session(*service, "c1");
  EXPECT_EQ(find_browser_session(*service, "c1"), session);
  // Chat ids are compared byte for byte, so "C1" is a different chat from "c1".
  EXPECT_EQ(find_browser_session(*service, "C1"), nullptr);
  // Each service has a registry of its own: a chat open in the shared service is unknown to the
  // inspector, even under the same id.
  EXPECT_EQ(find_browser_session(*inspector, "c1"), nullptr);
  auto required = require_browser_session(*service, "c1");
  ASSERT_TRUE(required);
  EXPECT_EQ(*required, session);
  EXPECT_EQ(require_browser_session(*service, "C1").error(),
            CoreError::invalid("Open the shared browser in this chat first."));

  (void)kept_session(*service, "c2");
  // Taking moves the sessions out to the caller and leaves the registry empty, so whoever takes
  // them is the one left holding them.
  const auto taken = take_all_browser_sessions(*service);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(service->sessions.lock()->empty());
  (void)kept_session(*service, "c3");
  // Emptying the registry does not shut it: a session kept afterwards is found as usual.
  EXPECT_NE(find_browser_session(*service, "c3"), nullptr);
}

// State object and events ---------------------------------------------------

TEST_F(SharedBrowserServiceTest, TheStateObjectBlanksOnlyTheExactBlankPage) {
  const auto service = make_service();
  const auto session = kept_session(*service, "c1");
  EXPECT_EQ(text(shared_browser_state_value(*service, *session)),
            R"({"chat":"c1","open":true,"visible":false,"url":"","title":"","loading":false,"canGoBack":false,)"
            R"("canGoForward":false,"snapshot":null,"error":"","consoleCount":0})");

  {
    auto page = session->page.lock();
    // One character longer than the blank page's address. A comparison by prefix would blank it as
    // well, and the state below must show it in full.
    page->url = "about:blankx";
    page->title = "T";
    page->error = "Page could not load: x";
    page->console_count = 3;
    page->loading = true;
    page->can_go_back = true;
    page->can_go_forward = true;
  }
  *session->snapshot.lock() = StoredSnapshot{.snapshot_id = "s-1", .page_id = "p", .references = {"e1"}, .revision = 4};
  // Of the stored snapshot only its id reaches the state. The page id, the references and the
  // revision stay inside the service.
  EXPECT_EQ(text(shared_browser_state_value(*service, *session)),
            R"({"chat":"c1","open":true,"visible":false,"url":"about:blankx","title":"T","loading":true,)"
            R"("canGoBack":true,"canGoForward":true,"snapshot":"s-1","error":"Page could not load: x","consoleCount":3})");
  clear_browser_snapshot(*session);
  // The key stays in the object with a JSON null. Were it left out, at() would throw here.
  EXPECT_EQ(shared_browser_state_value(*service, *session).at("snapshot"), nullptr);
}

TEST_F(SharedBrowserServiceTest, VisibleFollowsTheShownSurface) {
  const auto service = make_service();
  const auto a = kept_session(*service, "c1");
  const auto b = kept_session(*service, "c2");
  // With no surface shown there is no chat to name, which is nullopt and not an empty id.
  EXPECT_EQ(surface_chat(*service), std::nullopt);
  show_surface(*service, "c1");
  EXPECT_EQ(surface_chat(*service), "c1");
  EXPECT_EQ(shared_browser_state_value(*service, *a).at("visible"), true);
  EXPECT_EQ(shared_browser_state_value(*service, *b).at("visible"), false);
  // Only the surface slot changes here, neither session is touched. Both states still flip,
  // because visibility is worked out from the slot each time a state is made.
  show_surface(*service, "c2");
  EXPECT_EQ(shared_browser_state_value(*service, *a).at("visible"), false);
  EXPECT_EQ(shared_browser_state_value(*service, *b).at("visible"), true);
}

TEST_F(SharedBrowserServiceTest, EventsCarryTheTypeLastAndStayInWhileLockedOrFromTheInspector) {
  const auto service = make_service();
  const auto session = kept_session(*service, "c1");
  emit_shared_browser_state(*service, *session);
  emit_closed_shared_browser_state(*service, "c2");
  // Taking also empties the desktop's list, so each later check sees only the events sent since
  // the one before.
  auto events = desktop.take_browser_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(events[0]),
            R"({"chat":"c1","open":true,"visible":false,"url":"","title":"","loading":false,"canGoBack":false,)"
            R"("canGoForward":false,"snapshot":null,"error":"","consoleCount":0,"type":"shared-browser"})");
  // The closed event is built on its own and begins with its type, while an open session's event
  // is the state object with the type added at the end. The texts fix both orders.
  EXPECT_EQ(text(events[1]), R"({"type":"shared-browser","chat":"c2","open":false,"visible":false})");

  // While the app is locked an event is dropped, not kept for later. The lists taken after the
  // unlock would otherwise hold these two as well.
  lock_app();
  emit_shared_browser_state(*service, *session);
  emit_closed_shared_browser_state(*service, "c2");
  EXPECT_TRUE(desktop.take_browser_events().empty());
  unlock_app();

  const auto inspector = make_service(true);
  // The same chat id as in the shared service. An event from here would look to the desktop like
  // news of the shared browser, so the inspector must send none.
  const auto inspected = kept_session(*inspector, "c1");
  emit_shared_browser_state(*inspector, *inspected);
  emit_closed_shared_browser_state(*inspector, "c1");
  EXPECT_TRUE(desktop.take_browser_events().empty());

  // Exactly one event shows that the shared service speaks again after the unlock and that nothing
  // from the locked time follows it.
  emit_shared_browser_state(*service, *session);
  EXPECT_EQ(desktop.take_browser_events().size(), 1u);
}

TEST_F(SharedBrowserServiceTest, TheDesktopsStateOfAChatWithoutASessionIsTheClosedState) {
  const auto service = make_service();
  // Without a session the answer has just these three keys. There is no page to report, so the
  // url, the title and the rest are left out instead of being sent empty.
  EXPECT_EQ(text(shared_browser_state_result(*service, "c9")), R"({"chat":"c9","open":false,"visible":false})");
  const auto session = kept_session(*service, "c9");
  EXPECT_EQ(shared_browser_state_result(*service, "c9"), shared_browser_state_value(*service, *session));
  EXPECT_EQ(text(shared_browser_state_result(*service, "C9")), R"({"chat":"C9","open":false,"visible":false})");
  // Asking for the state is a pure read and must not announce anything.
  EXPECT_TRUE(desktop.take_browser_events().empty());
}

TEST_F(SharedBrowserServiceTest, ControllerErrorsBecomeTheCoresErrors) {
  using browser::BrowserControllerError;
  // The kind matters as much as the text. A cancellation stays a cancellation, a stale element or
  // an unsupported address becomes an invalid request, and the failures of the browser itself
  // become service errors with the controller's text unchanged.
  const std::pair<BrowserControllerError, CoreError> cases[] = {
      {BrowserControllerError::cancelled(), CoreError::cancelled("Browser operation stopped.")},
      {BrowserControllerError::stale_reference(),
       CoreError::invalid("Element changed or no longer exists. Take a new snapshot.")},
      {BrowserControllerError::invalid_navigation_url(),
       CoreError::invalid("Only HTTP(S) pages without embedded credentials are supported.")},
      {BrowserControllerError::operation("control is disabled"),
       CoreError::service("browser operation failed: control is disabled")},
      {BrowserControllerError::startup_timeout(), CoreError::service("browser startup exceeded its time limit")},
      {BrowserControllerError::screenshot_too_large(),
       CoreError::service("screenshot exceeded the configured size limit")},
      {BrowserControllerError::cleanup("a; b"), CoreError::service("browser cleanup failed: a; b")},
  };
  for (const auto& [error, expected] : cases) {
    SCOPED_TRACE(error.text());
    EXPECT_EQ(browser_error_to_core(error), expected);
  }
}

// The start -----------------------------------------------------------------

TEST_F(SharedBrowserServiceTest, ANewSessionStartsOnTheBlankPageWithOneEventAndIsReusedWithout) {
  use_browser(fake_browser());
  const auto service = make_service();
  auto started = start(service, "c1");
  const SessionResult first = finish(started);
  ASSERT_TRUE(first) << text_of(first);
  SharedBrowserSession& session = **first;
  EXPECT_EQ(session.chat_id, "c1");
  ASSERT_NE(session.browser, nullptr);
  // The unit's own table of open browsers holds the very same object under the session's open id,
  // so a browser can be reached both from its chat and from the unit.
  EXPECT_EQ(browser_services->browsers->find(session.open_id), session.browser);
  EXPECT_FALSE(session.token.is_cancelled());
  // Inside the session the address is the real blank page. The event below turns it into an empty
  // url.
  EXPECT_EQ(session.page.lock()->url, "about:blank");
  EXPECT_FALSE(session.snapshot.lock()->has_value());

  auto events = desktop.take_browser_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0]),
            R"({"chat":"c1","open":true,"visible":false,"url":"","title":"","loading":false,"canGoBack":false,)"
            R"("canGoForward":false,"snapshot":null,"error":"","consoleCount":0,"type":"shared-browser"})");

  // A second start of an open chat has to return the same session object, checked by pointer. It
  // sends no event and adds no run, so a caller may start without first asking whether the chat is
  // open.
  auto again = start(service, "c1");
  const SessionResult second = finish(again);
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(desktop.take_browser_events().empty());
  EXPECT_EQ(runs().size(), 1u);
}

/// A refusal before anything is started, and what makes it.
struct RefusalCase {
  const char* name;
  // A function and not a ready service, because some cases also change the fixture, for instance
  // the lock. That change must come just before its own case and not when the table is built.
  std::function<std::shared_ptr<BrowserService>()> service;
  CoreErrorKind kind;
  const char* text;
};

TEST_F(SharedBrowserServiceTest, RefusalsBeforeTheLaunchStartNothing) {
  use_browser(fake_browser());
  // The pool is stopped before any job reaches it, so the job that prepares the profile cannot
  // run. The start must answer with an error and not wait for a result that never comes.
  common::async::BlockingPool stopped_pool(1);
  stopped_pool.stop();
  // The order of the rows matters. The second row locks the app and the third unlocks it again;
  // any other row put between them would be answered with the text about the lock.
  const RefusalCase cases[] = {
      {"closing",
       [&] {
         auto service = make_service();
         service->closing = true;
         return service;
       },
       CoreErrorKind::Invalid, "The app is closing."},
      {"locked",
       [&] {
         lock_app();
         return make_service();
       },
       CoreErrorKind::Service, kLockedText},
      {"no core",
       [&] {
         unlock_app();
         // Every part but the core cell is a working one, so the refusal can come only from the
         // missing core.
         return BrowserService::create({.data_dir = data_dir,
                                        .core_cell = std::make_shared<core::CoreHandleCell>(),
                                        .privacy_lock = privacy_lock,
                                        .link = desktop.link,
                                        .blocking_pool = &runtime.blocking_pool(),
                                        .browser = browser_services},
                                       false);
       },
       CoreErrorKind::Invalid, "The application core is not available."},
      {"a profile root that is a link",
       [&] {
         // The link's target is a real, empty directory, so the link itself is the only reason to
         // refuse. It stands at the inspector's root, which leaves the shared service's root
         // untouched for the last row.
         fs::create_directory(temp / "elsewhere");
         fs::create_directory_symlink(temp / "elsewhere", data_dir / "browser-inspector-sessions");
         return make_service(true);
       },
       CoreErrorKind::Storage, "Browser profile storage must be a real private directory, not a link."},
      {"the profile job lost", [&] { return make_service(false, &stopped_pool); }, CoreErrorKind::Service,
       "Browser profile setup stopped."},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto service = each.service();
    auto started = start(service, "c1");
    const SessionResult result = finish(started);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), each.kind);
    EXPECT_EQ(result.error().display(), each.text);
    EXPECT_TRUE(service->sessions.lock()->empty());
    // The gate went back.
    EXPECT_EQ(service->start_gate.available(), 1u);
  }
  // Checked once for all the rows: not one of the refusals got as far as starting a browser
  // process.
  EXPECT_TRUE(runs().empty());
  // Nothing was created through the link before it was noticed.
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
  EXPECT_TRUE(desktop.take_browser_events().empty());
}

/// What happens just as the launch ends, and whether it spoils the start.
struct LaunchEndCase {
  const char* name;
  // Runs at the end of the launch, when the browser is already up but the start has not yet
  // answered. Each case uses only the arguments it needs.
  std::function<void(BrowserService&, const core::CancelHandle& scope, const std::string& chat)> act;
};

TEST_F(SharedBrowserServiceTest, WhatChangesDuringTheLaunchClosesTheNewBrowser) {
  use_browser(fake_browser());
  const LaunchEndCase cases[] = {
      {"the service's token cancelled",
       [](BrowserService& service, const core::CancelHandle&, const std::string&) {
         service.root_token.lock()->cancel();
       }},
      {"the caller's scope cancelled right at the launch's end",
       [](BrowserService&, const core::CancelHandle& scope, const std::string&) { scope.cancel(); }},
      {"the app closing", [](BrowserService& service, const core::CancelHandle&, const std::string&) {
         service.closing = true;
       }},
      {"the app locked", [this](BrowserService&, const core::CancelHandle&, const std::string&) { lock_app(); }},
      {"the chat deleted",
       [this](BrowserService&, const core::CancelHandle&, const std::string& chat) { delete_chat(chat); }},
  };
  // Serves as chat number and as the count of launches expected so far: the third case uses chat
  // "c3" and must find three runs. A fresh chat for each case also keeps a deleted one from being
  // used again.
  int chat_number = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The case that locks the app leaves it locked, and the next start would then be refused
    // before its launch.
    unlock_app();
    const std::string chat = "c" + std::to_string(++chat_number);
    const auto service = make_service();
    const core::CancelHandle scope = core::new_cancel_scope();
    // Set before the start, since it applies to the next launch. Capturing by reference is sound
    // because finish waits for the start within the same turn of the loop, while the scope, the
    // chat and the case still exist.
    hook->at_next_launch_end([&, service] { each.act(*service, scope, chat); });
    auto started = start(service, chat, scope);
    const SessionResult result = finish(started);
    ASSERT_FALSE(result);
    // All five causes give this one answer. The start looks again after the launch and, when
    // something has changed, gives up the new browser instead of registering it.
    EXPECT_EQ(result.error(), CoreError::cancelled("The shared browser was stopped while starting."));
    EXPECT_TRUE(service->sessions.lock()->empty());
    // The browser must be gone from the unit's table too, not only from the service's registry, or
    // it would stay open without a chat.
    EXPECT_TRUE(browser_services->browsers->take_all().empty());
    const auto started_runs = runs();
    // The run count shows that a browser really was started in this case, so the check below it is
    // about a process that was cleaned up and not about one that never was.
    ASSERT_EQ(started_runs.size(), static_cast<std::size_t>(chat_number));
    EXPECT_TRUE(nothing_left(started_runs.back()));
    EXPECT_EQ(service->start_gate.available(), 1u);
  }
  EXPECT_TRUE(desktop.take_browser_events().empty());
}

/// A launch that does not give a browser.
struct FailedLaunchCase {
  const char* name;
  // Switches for the fake browser that make it exit early or hang at a given command.
  std::vector<std::string> fake_args;
  /// Cancel the caller's scope once the fake has read this command.
  const char* cancel_after;
  const char* text;  ///< the whole text, or with `prefix` its start
  bool prefix;
};

TEST_F(SharedBrowserServiceTest, AFailedOrCancelledLaunchAnswersTheControllersTextAndLeavesNothing) {
  // In the second case the fake hangs at Target.createTarget, so the launch cannot finish by
  // itself and the cancellation is certain to meet it halfway.
  const FailedLaunchCase cases[] = {
      {"the browser exits at once", {"--fake-exit=1"}, nullptr, kFailedLaunchPrefix, true},
      {"the scope cancelled during the launch", {"--fake-hang-on=Target.createTarget"}, "Target.createTarget",
       kCancelledLaunchText, false},
  };
  std::size_t launched = 0;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    use_browser(fake_browser(each.fake_args));
    const auto service = make_service();
    const core::CancelHandle scope = core::new_cancel_scope();
    auto started = start(service, "c1", scope);
    if (each.cancel_after) {
      // Once the fake has read the command, the start is past the gate and inside the launch.
      // Cancelling earlier could end it at the gate, which gives a different kind of error.
      ASSERT_TRUE(within(kWaitBound, [&] { return fake_got(each.cancel_after); }));
      EXPECT_FALSE(common::async::testing::is_ready(started));
      // The reason given here does not appear in the answer. During the launch the controller's
      // text wins, whereas a start cancelled at the gate answers with the reason.
      core::cancel_with_reason(scope, "Stopped by you.");
    }
    const SessionResult result = finish(started);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreErrorKind::Service);
    if (each.prefix) {
      EXPECT_TRUE(result.error().display().starts_with(each.text)) << result.error().display();
    } else {
      EXPECT_EQ(result.error().display(), each.text);
    }
    const auto started_runs = runs();
    // The runs add up over the cases, so the count expected rises by one with each of them.
    ASSERT_EQ(started_runs.size(), ++launched);
    EXPECT_TRUE(nothing_left(started_runs.back()));
    EXPECT_TRUE(service->sessions.lock()->empty());
    EXPECT_TRUE(browser_services->browsers->take_all().empty());
  }
  EXPECT_TRUE(desktop.take_browser_events().empty());
}

TEST_F(SharedBrowserServiceTest, AScopeCancelledAtTheGateEndsThatStartAlone) {
  use_browser(fake_browser({"--fake-hang-on=Target.createTarget"}));
  const auto service = make_service();
  const core::CancelHandle holder_scope = core::new_cancel_scope();
  // The hanging launch keeps the gate's single place taken for as long as the test needs it.
  auto holder = start(service, "c1", holder_scope);
  ASSERT_TRUE(within(kWaitBound, [&] { return fake_got("Target.createTarget"); }));

  // The first row cancels without a reason and gets the default text; the second gives a reason
  // and gets it back word for word.
  const std::pair<const char*, const char*> waits[] = {{nullptr, "Cancelled."}, {"Stopped by you.", "Stopped by you."}};
  int chat_number = 1;
  for (const auto& [reason, answer] : waits) {
    SCOPED_TRACE(answer);
    const core::CancelHandle scope = core::new_cancel_scope();
    // These are chats "c2" and "c3", not the holder's. They wait all the same, because the gate is
    // shared by all starts of a service.
    auto waiting = start(service, "c" + std::to_string(++chat_number), scope);
    // Cancel only after the start is queued, so that the cancellation meets the wait at the gate
    // and not some earlier step.
    ASSERT_TRUE(within(kWaitBound, [&] { return service->start_gate.waiting() == 1; }));
    if (reason) {
      core::cancel_with_reason(scope, reason);
    } else {
      scope.cancel();
    }
    const SessionResult result = finish(waiting);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::cancelled(answer));
    // Leaving the queue must not disturb the start that holds the gate.
    EXPECT_FALSE(common::async::testing::is_ready(holder));
  }

  // The holder's launch hangs until its scope is cancelled, so it has to be ended by hand. Being
  // inside the launch, it answers with the launch's text and not with the gate's.
  holder_scope.cancel();
  const SessionResult held = finish(holder);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().display(), kCancelledLaunchText);
  const auto started_runs = runs();
  // One run, the holder's: the two cancelled starts never launched anything.
  ASSERT_EQ(started_runs.size(), 1u);
  EXPECT_TRUE(nothing_left(started_runs[0]));
  EXPECT_TRUE(desktop.take_browser_events().empty());
}

TEST_F(SharedBrowserServiceTest, TwoStartsOfOneChatStartOneBrowser) {
  use_browser(fake_browser());
  const auto service = make_service();
  std::optional<std::future<SessionResult>> second;
  // The second start comes while the first one launches and waits at the gate.
  hook->at_next_launch_end([&] {
    // Only queued here, not finished. The first start still holds the gate, so waiting for the
    // second one's result inside this hook would block both.
    second.emplace(start(service, "c1"));
    EXPECT_TRUE(within(kWaitBound, [&] { return service->start_gate.waiting() == 1; }));
  });
  auto first = start(service, "c1");
  const SessionResult one = finish(first);
  ASSERT_TRUE(one) << text_of(one);
  ASSERT_TRUE(second);
  const SessionResult two = finish(*second);
  ASSERT_TRUE(two) << text_of(two);
  // The second start was queued before the first one had answered, yet it returns the same
  // session. It must therefore look in the registry once more after passing the gate; a look taken
  // only before it would lead to a second browser.
  EXPECT_EQ(*two, *one);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(desktop.take_browser_events().size(), 1u);
  EXPECT_EQ(service->sessions.lock()->size(), 1u);
}

TEST_F(SharedBrowserServiceTest, AThirteenthSessionIsRefusedBeforeTheSettingsAreRead) {
  use_browser(fake_browser());
  const auto service = make_service();
  std::vector<std::shared_ptr<SharedBrowserSession>> sessions;
  // All twelve must succeed, so the limit allows exactly twelve and refuses the next.
  for (int i = 1; i <= 12; ++i) {
    auto started = start(service, "c" + std::to_string(i));
    const SessionResult result = finish(started);
    ASSERT_TRUE(result) << i << ": " << text_of(result);
    sessions.push_back(*result);
  }
  EXPECT_EQ(desktop.take_browser_events().size(), 12u);

  // Without the core the settings cannot be read: the limit comes first.
  core.reset();
  ASSERT_FALSE(cell->application_core());
  auto thirteenth = start(service, "c13");
  const SessionResult refused = finish(thirteenth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::invalid("Close a shared browser before opening another (12 chat sessions maximum)."));
  // A chat that is already open is served even at the limit and without a core, so the search for
  // an existing session comes before both of those checks.
  auto kept = start(service, "c12");
  const SessionResult twelfth = finish(kept);
  ASSERT_TRUE(twelfth) << text_of(twelfth);
  EXPECT_EQ(*twelfth, sessions.back());
  EXPECT_EQ(runs().size(), 12u);
  EXPECT_TRUE(desktop.take_browser_events().empty());
}

TEST_F(SharedBrowserServiceTest, ConfiguredOriginsAreAllowedAndTheRestSkipped) {
  // The executable is set together with the origins, since both live in the same setting. The
  // number and the null are dropped when the setting is read. The other two unusable entries are
  // texts and pass that step, so they must be skipped when the policy is built, without failing
  // the start.
  bj::object setting{{"executable", fake_browser().string()},
                     {"allowedOrigins", core::testing::parse(
                                            R"(["http://127.0.0.1:8765",8765,null,"not an origin",)"
                                            R"("https://user:pw@example.com","https://example.com:8443"])")}};
  set_browser_setting(std::move(setting));
  const auto service = make_service();
  auto started = start(service, "c1");
  const SessionResult result = finish(started);
  ASSERT_TRUE(result) << text_of(result);
  const browser::UrlPolicy& policy = *(*result)->policy;
  EXPECT_TRUE(policy.lookup_origin_grants("http://127.0.0.1:8765").allowed);
  EXPECT_TRUE(policy.lookup_origin_grants("https://example.com:8443").allowed);
  // The port belongs to the origin, so a grant for 8443 does not cover the default port. It also
  // shows that the entry with a user name was skipped whole and not cut down to its host.
  EXPECT_FALSE(policy.lookup_origin_grants("https://example.com").allowed);
  EXPECT_FALSE(policy.lookup_origin_grants("not an origin").allowed);
  // The neighbouring port of the same host stays closed: 8765 was configured, 8766 was not.
  EXPECT_FALSE(policy.origin_is_granted("http://127.0.0.1:8766"));
}

// The close -------------------------------------------------------------------

TEST_F(SharedBrowserServiceTest, TheShutdownClosesEverySessionAndAnnouncesOnlyTheSharedOnes) {
  use_browser(fake_browser());
  const auto service = make_service();
  const auto inspector = make_service(true);
  std::vector<std::shared_ptr<SharedBrowserSession>> sessions;
  // Chat "c1" is opened in both services, which shows that the same id leads to two separate
  // browsers and sessions.
  for (const auto& [which, chat] : {std::pair{service, "c1"}, std::pair{service, "c2"}, std::pair{inspector, "c1"}}) {
    auto started = start(which, chat);
    const SessionResult result = finish(started);
    ASSERT_TRUE(result) << text_of(result);
    sessions.push_back(*result);
  }
  // Three starts but two events, as the inspector's session is not announced.
  EXPECT_EQ(desktop.take_browser_events().size(), 2u);
  show_surface(*service, "c1");
  // The token is copied now because the shutdown empties the slot. The copy shares its state with
  // the original, so it still shows the cancellation afterwards.
  const common::async::CancellationToken surface_token = service->surface.lock()->value().token;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // This task ends only through the surface's token. The shutdown therefore has to cancel the
  // surface before it waits for the service's tasks.
  service->tasks.lock()->push_back(
      browser::TaskHandle::spawn(runtime.make_strand(), until_cancelled(surface_token, ended)));

  run(shut_down_browser_service(service));
  run(shut_down_browser_service(inspector));

  EXPECT_TRUE(service->closing && inspector->closing);
  EXPECT_TRUE(service->root_token.lock()->is_cancelled());
  EXPECT_FALSE(service->surface.lock()->has_value());
  EXPECT_TRUE(surface_token.is_cancelled());
  // Read directly after the shutdown returns, so the shutdown must have waited for the task to end
  // and not just told it to.
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(service->tasks.lock()->empty());
  EXPECT_TRUE(service->sessions.lock()->empty());
  EXPECT_TRUE(inspector->sessions.lock()->empty());
  for (const auto& session : sessions) {
    EXPECT_TRUE(session->token.is_cancelled());
    // Taken out of the unit's open browsers, so the unit's own close finds it gone.
    EXPECT_EQ(browser_services->browsers->find(session->open_id), nullptr);
  }
  const auto started_runs = runs();
  ASSERT_EQ(started_runs.size(), 3u);
  for (const auto& each : started_runs) EXPECT_TRUE(nothing_left(each));
  // The shown chat's state as its surface went, then each shared session's
  // closed event; none from the inspector's.
  std::vector<std::string> said;
  for (const bj::object& event : desktop.take_browser_events()) said.push_back(text(event));
  ASSERT_EQ(said.size(), 3u);
  EXPECT_NE(said[0].find(R"("chat":"c1","open":true,"visible":false)"), std::string::npos) << said[0];
  // The first event has to be the shown chat's state, so it stays out of the sort. The two closed
  // events may come in either order.
  std::sort(said.begin() + 1, said.end());
  EXPECT_EQ(said[1], R"({"type":"shared-browser","chat":"c1","open":false,"visible":false})");
  EXPECT_EQ(said[2], R"({"type":"shared-browser","chat":"c2","open":false,"visible":false})");

  // Closing is final for the service: a later start, even of a new chat, is refused.
  auto after = start(service, "c3");
  EXPECT_EQ(text_of(finish(after)), "The app is closing.");
}

TEST_F(SharedBrowserServiceTest, TheUnitProvidesBothServicesOverItsOwn) {
  core::ServiceRegistry registry;
  UnitContext context = unit_context(registry);
  auto opened = run(open_browser_unit(context));
  ASSERT_TRUE(opened) << opened.error().display();
  const auto unit_services = registry.find<BrowserServices>();
  const auto sessions = registry.find<SharedBrowserServices>();
  ASSERT_TRUE(unit_services && sessions && sessions->shared && sessions->inspector);
  for (const auto& [service, inspector, root] :
       {std::tuple{sessions->shared, false, "browser-sessions"},
        std::tuple{sessions->inspector, true, "browser-inspector-sessions"}}) {
    EXPECT_EQ(service->inspector, inspector);
    EXPECT_EQ(service->profile_root, data_dir / root);
    // Compared by pointer: both services use the unit's one set of browser services, so the
    // browsers of either are in the same table.
    EXPECT_EQ(service->parts.browser, unit_services);
    EXPECT_EQ(service->parts.core_cell, cell);
    EXPECT_EQ(service->parts.privacy_lock, privacy_lock);
    EXPECT_EQ(service->parts.link, desktop.link);
  }
  // The browser is chosen only after the unit has opened. The start still uses it, because the
  // settings are read at each start and not when the services are made.
  use_browser(fake_browser());
  auto started = start(sessions->shared, "c1");
  const SessionResult result = finish(started);
  ASSERT_TRUE(result) << text_of(result);
  EXPECT_NE(unit_services->browsers->find((*result)->open_id), nullptr);

  // Checked first, because calling an empty hook would throw and not fail the test cleanly.
  ASSERT_TRUE(opened->hooks.shutdown);
  run(opened->hooks.shutdown());
  // The unit's single hook has to close both services, and it leaves no open browser in the unit's
  // table.
  EXPECT_TRUE(sessions->shared->closing && sessions->inspector->closing);
  EXPECT_TRUE(sessions->shared->sessions.lock()->empty());
  EXPECT_TRUE(unit_services->browsers->take_all().empty());
  const auto started_runs = runs();
  ASSERT_EQ(started_runs.size(), 1u);
  EXPECT_TRUE(nothing_left(started_runs[0]));

  // A second, empty registry, so that nothing provided by the first opening can be found here by
  // mistake.
  core::ServiceRegistry rows_registry;
  context.services = &rows_registry;
  context.rows_only = true;
  ASSERT_TRUE(run(open_browser_unit(context)));
  // In this mode the type is marked as provided but has no object behind it, so code that looks it
  // up gets null and has to allow for that.
  EXPECT_TRUE(rows_registry.provided<SharedBrowserServices>());
  EXPECT_EQ(rows_registry.find<SharedBrowserServices>(), nullptr);
}

// Chromium ----------------------------------------------------------------------

TEST_F(SharedBrowserServiceTest, ChromiumStartsBehindItsOwnProxyInAPrivateProfileFolder) {
  if (!chromium_installed()) GTEST_SKIP() << "Debian's Chromium is not installed";
  // Held in a named variable so that the descriptor stays open until the test ends; a temporary
  // would give it up at once.
  const common::os::UniqueFd chromium_lock = take_chromium_tests_lock();
  ASSERT_TRUE(chromium_lock);
  use_browser(chromium_browser());
  const auto service = make_service();
  auto started = start(service, "c1");
  const SessionResult result = finish(started);
  ASSERT_TRUE(result) << text_of(result);

  const auto started_runs = runs();
  ASSERT_EQ(started_runs.size(), 1u);
  const BrowserRun& run_seen = started_runs[0];
  // Chromium must run with its sandbox on, so this switch may not be among its arguments.
  for (const auto& arg : run_seen.args) EXPECT_NE(arg, "--no-sandbox");
  EXPECT_TRUE(listening(run_seen.proxy_port));
  EXPECT_EQ(run_seen.profile.parent_path(), profile_root);
  // The name ends in a random UUID of version 4: the third group begins with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(run_seen.profile.filename().string(),
                               std::regex("brackmoor-browser-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << run_seen.profile;
  struct stat folder {};
  // lstat does not follow links, so a link to a directory would fail the check on the next line,
  // where stat would let it pass.
  ASSERT_EQ(::lstat(run_seen.profile.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask keeps the set-user, set-group and sticky bits as well as the nine permission bits.
  // The mode must be exactly 0700, so a folder with 0750 or 02700 would fail.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  const auto& owned = *(*result)->browser->controller.owned;
  ASSERT_TRUE(owned.child);
  // The controller must own the very process that was recorded as started, since that is the one
  // it has to end.
  EXPECT_EQ(owned.child->id(), run_seen.pid);

  auto events = desktop.take_browser_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0]),
            R"({"chat":"c1","open":true,"visible":false,"url":"","title":"","loading":false,"canGoBack":false,)"
            R"("canGoForward":false,"snapshot":null,"error":"","consoleCount":0,"type":"shared-browser"})");
  // Without its type the event is the plain state object, so what was announced and what the
  // desktop reads on request must agree.
  events[0].erase("type");
  EXPECT_EQ(shared_browser_state_result(*service, "c1"), events[0]);

  auto again = start(service, "c1");
  const SessionResult reused = finish(again);
  ASSERT_TRUE(reused) << text_of(reused);
  EXPECT_EQ(*reused, *result);
  EXPECT_TRUE(desktop.take_browser_events().empty());

  run(shut_down_browser_service(service));
  EXPECT_TRUE(nothing_left(run_seen));
  const auto closed = desktop.take_browser_events();
  // No surface was shown in this test, so the closed event stands alone, without the state event
  // that a hidden surface sends first.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(text(closed[0]), R"({"type":"shared-browser","chat":"c1","open":false,"visible":false})");
}

}  // namespace shared_browser_test
}  // namespace brackmoor::engine::browser_unit
