// The desktop's notices: which ones end the session, activation, the display
// layout and window bounds handed to the pet service, and what closing the
// main window or the pet window means while the pet is on.
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "pets/controller/pet_service.h"
#include "pets/controller/tests/support/recording_pet_desktop.h"
#include "pets/controller/tests/support/recording_pet_host.h"
#include "pets/library/pet_records.h"
#include "pets/library/tests/support/pet_test_support.h"
#include "pets/routes/pet_requests.h"
#include "pets/routes/pet_routes.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::pets::notice_tests {
namespace {

namespace bj = boost::json;
namespace cj = common::json;
using namespace std::chrono_literals;
using common::CoreErrorKind;
using common::async::CancellationToken;
using testing::DesktopAnswer;

// Feeds JSON notices to handle_desktop_notice and compares its answer, its error and what the
// desktop was asked to do. The fixture keeps two services: `bare` has no loop, so what a notice
// hands it can be read back from its inbox, while `running`, made by start(), serves requests with
// the real route handlers. notice() joins either one with the current desktop and the lock flag,
// and waits for the answer on the runtime. Expected trails are exact, so an additional or
// reordered window operation fails a test.
const std::string kFirstBuiltin(kBuiltinPets[0].key);

bj::value json(std::string_view text) {
  auto parsed = cj::parse(text);
  if (!parsed) throw std::runtime_error("bad JSON in a test: " + std::string(text));
  return std::move(*parsed);
}

std::string text(const bj::value& value) { return cj::to_string(value); }

// Takes the pointer by value: the coroutine keeps its own copy, so the desktop stays alive until
// the note is made. The note lands in the same trail as the window operations, which lets a test
// check their order.
common::async::Task<void> note_browser_hidden(std::shared_ptr<testing::RecordingPetDesktop> desktop) {
  desktop->note("shared-browser-hide");
  co_return;
}

using NoticeAnswer = std::expected<bool, common::CoreError>;

class DesktopNoticesTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so the scratch folder and the host exist here. A
  // pet is selected up front, because a first read of the pets records and saves one when none is
  // chosen.
  DesktopNoticesTest() {
    testing::make_builtin_pets(scratch.path() / "runtime" / "data" / "pets");
    std::filesystem::create_directories(scratch.path() / "data");
    PetSettings settings = default_pet_settings();
    settings.selected_id = kFirstBuiltin;
    host->set_settings(settings);
  }
  // Runs before the members are destroyed, so the service is closed while the runtime, host and
  // desktop still exist. `running` is null in tests without start().
  ~DesktopNoticesTest() override {
    desktop->release_all();
    if (running) runtime.block_on(close_pet_service(running, 10s));
  }

  /// A pet service with its loop, serving the routes.
  void start() {
    auto started = start_pet_service(
        PetServiceParts{.data_folder = scratch.path() / "data",
                        .builtin_pets_folder = scratch.path() / "runtime" / "data" / "pets",
                        .host = host,
                        .desktop = desktop,
                        .monitors = json(R"([{"workArea":{"x":0,"y":0,"width":1920,"height":1040}}])"),
                        .native_drag = false,
                        .handlers = pet_request_handlers()},
        runtime.executor());
    // A throw ends the calling test; a fatal assertion would leave just this helper and let the
    // test go on with a null service.
    if (!started) throw std::runtime_error(started.error().text());
    running = *started;
  }

  NoticeAnswer notice(const std::shared_ptr<PetService>& service, std::string_view given) {
    // Built anew for each call from the fixture's present `desktop`, so a test can put in a fresh
    // one between two notices. The hiding callback holds its own pointer to that same desktop.
    const DesktopNoticeParts parts{.service = service,
                                   .desktop = desktop,
                                   .app_locked = [this] { return locked.load(); },
                                   .hide_shared_browser = [shown = desktop] { return note_browser_hidden(shown); }};
    return runtime.block_on(handle_desktop_notice(parts, json(given)));
  }

  PetReply route(std::string method, std::string_view args = "{}") {
    const auto row = std::ranges::find(pet_routes(), method, &PetRouteRow::name);
    return runtime.block_on(serve_pet_host_method(running, row == pet_routes().end() ? nullptr : row->route, json(args),
                                                  CancellationToken()));
  }

  // The lock lasts until the end of the return statement, so the bounds are copied out under it.
  std::optional<Rect> bounds_kept() { return bare->state().inputs.lock()->inbox.window_bounds; }

  // Declared first and therefore destroyed last, after the services that use it.
  common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  testing::ScratchFolder scratch;
  std::shared_ptr<testing::RecordingPetHost> host = std::make_shared<testing::RecordingPetHost>();
  std::shared_ptr<testing::RecordingPetDesktop> desktop = std::make_shared<testing::RecordingPetDesktop>();
  std::atomic<bool> locked{false};
  /// A service without its thread: what a notice hands it stays in its inbox.
  std::shared_ptr<PetService> bare = std::make_shared<PetService>(std::make_shared<PetServiceState>());
  std::shared_ptr<PetService> running;
};

TEST_F(DesktopNoticesTest, NoticesWithoutWindowWorkAnswerWhetherTheSessionEnds) {
  struct Case {
    const char* notice;
    bool quit;
    std::optional<Rect> bounds = std::nullopt;
  };
  // True needs the type `app-quit`, or `app-event` with `before-quit`; the same event under
  // another type or without one counts for nothing. A notice that is no object is answered with
  // false, not with an error. Bounds are kept for the pet window alone, and not with a width of 0.
  // The list [1,2,3,4] is read in the order x, y, width, height.
  const Case cases[] = {
      {R"({"type":"app-event","event":"before-quit"})", true},
      {R"({"type":"app-event","event":"will-quit"})", false},
      {R"({"type":"app-event"})", false},
      {R"({"type":"app-quit"})", true},
      {R"({"type":"something-new","event":"before-quit"})", false},
      {R"({"event":"before-quit"})", false},
      {"5", false},
      {R"({"type":"window-event","window":"settings","event":"close"})", false},
      {R"({"type":"window-event","window":"main","event":"focus"})", false},
      {R"({"type":"window-event","window":"main","event":"bounds","bounds":{"x":1,"y":2,"width":3,"height":4}})",
       false},
      {R"({"type":"window-event","window":"pet-assistant","event":"bounds","bounds":{"x":1,"y":2,"width":0,"height":4}})",
       false},
      {R"({"type":"window-event","window":"pet-assistant","event":"bounds"})", false},
      {R"({"type":"window-event","window":"pet-assistant","event":"bounds","bounds":[1,2,3,4]})", false,
       Rect{1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    { bare->state().inputs.lock()->inbox.window_bounds.reset(); }
    // The reset above gives the inbox lock back at its closing brace; bounds_kept() below has to
    // take the same lock.
    auto answered = notice(bare, c.notice);
    ASSERT_TRUE(answered) << answered.error().text();
    EXPECT_EQ(*answered, c.quit);
    EXPECT_EQ(bounds_kept(), c.bounds);
  }
  EXPECT_TRUE(desktop->entries().empty());
}

TEST_F(DesktopNoticesTest, ScreenNoticeIsKeptWhole) {
  const char* screen = R"({"type":"screen","monitors":[{"workArea":[0,0,800,600]}],"cursor":[1,2],"scale":2})";
  auto answered = notice(bare, screen);
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);
  // Compared as text, the kept value must match in key order and in members such as `scale`, and a
  // work area given as a list stays a list.
  const auto inputs = bare->state().inputs.lock();
  ASSERT_TRUE(inputs->inbox.screen);
  EXPECT_EQ(text(*inputs->inbox.screen), screen);
}

TEST_F(DesktopNoticesTest, ActivationRestoresShowsAndFocusesTheMainWindowUntilOneFails) {
  struct Case {
    const char* failing;
    std::vector<std::string> trail;
  };
  // A failing operation still appears in the trail, since it was asked for; the ones after it do
  // not. A failing `show` thus leaves two entries, not three.
  const Case cases[] = {
      {nullptr, {"window-op:main:restore", "window-op:main:show", "window-op:main:focus"}},
      {"window-op:main:restore", {"window-op:main:restore"}},
      {"window-op:main:show", {"window-op:main:restore", "window-op:main:show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing ? c.failing : "none");
    // A new desktop starts with an empty trail and without the previous row's prepared error.
    desktop = std::make_shared<testing::RecordingPetDesktop>();
    if (c.failing) desktop->answer(c.failing, DesktopAnswer::error("Main window is gone."));
    auto answered = notice(bare, R"({"type":"app-activate"})");
    if (c.failing) {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().text(), "Main window is gone.");
    } else {
      ASSERT_TRUE(answered) << answered.error().text();
      EXPECT_FALSE(*answered);
    }
    EXPECT_EQ(desktop->trail(), c.trail);
  }
}

TEST_F(DesktopNoticesTest, ClosingTheMainWindowOnlyHidesItWhileThePetIsShown) {
  struct Case {
    const char* what;
    bool visible;
    bool locked;
    const char* hide_failure;
    NoticeAnswer answer;
    std::vector<std::string> trail;
  };
  // Closing ends the session unless the pet is visible and the app unlocked. In that case the
  // shared browser is hidden first, so its note stays in the trail even when hiding the window
  // fails and the error becomes the answer.
  const Case cases[] = {
      {"the pet is hidden", false, false, nullptr, true, {}},
      {"the app is locked", true, true, nullptr, true, {}},
      {"the pet is shown", true, false, nullptr, false, {"note:shared-browser-hide", "window-op:main:hide"}},
      {"the main window does not hide",
       true,
       false,
       "No main window.",
       std::unexpected(common::CoreError::service("No main window.")),
       {"note:shared-browser-hide", "window-op:main:hide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop = std::make_shared<testing::RecordingPetDesktop>();
    if (c.hide_failure) desktop->answer("window-op:main:hide", DesktopAnswer::error(c.hide_failure));
    // Set by hand, as this service has no controller that would do it.
    bare->visible_flag().store(c.visible);
    locked = c.locked;
    auto answered = notice(bare, R"({"type":"window-event","window":"main","event":"close"})");
    ASSERT_EQ(answered.has_value(), c.answer.has_value());
    if (answered) {
      EXPECT_EQ(*answered, *c.answer);
    } else {
      EXPECT_EQ(answered.error().text(), c.answer.error().text());
    }
    EXPECT_EQ(desktop->trail(), c.trail);
  }
}

TEST_F(DesktopNoticesTest, ClosingThePetWindowWhileLockedOnlyBlanksAndHidesIt) {
  PetSettings settings = host->settings();
  // The settings say on before the service starts, so the end of the test can tell that closing
  // the window left them alone.
  settings.enabled = true;
  host->set_settings(settings);
  start();
  locked = true;
  running->visible_flag().store(true);
  // The hide is made to fail to show that its error does not become the notice's answer and that
  // the visible flag drops all the same.
  desktop->answer("window-op:pet-assistant:hide", DesktopAnswer::error("Pet window is gone."));

  auto answered = notice(running, R"({"type":"window-event","window":"pet-assistant","event":"close"})");
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_FALSE(*answered);
  EXPECT_FALSE(running->visible_flag().load());
  EXPECT_EQ(desktop->trail(),
            (std::vector<std::string>{"emit:pet-assistant:notifications", "window-op:pet-assistant:hide"}));
  const auto events = desktop->events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events.front().channel, "brackmoor:pet-state");
  EXPECT_EQ(text(events.front().value), R"({"notifications":[],"notification":null})");

  // The pets were told the app is locked; the settings still say on.
  auto refused = route("pets-state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Locked);
  EXPECT_TRUE(host->saved_settings().empty());
  EXPECT_TRUE(host->settings().enabled);
}

TEST_F(DesktopNoticesTest, ClosingThePetWindowWhileUnlockedTurnsThePetOff) {
  start();
  auto enabled = route("pets-configure", R"({"enabled":true})");
  ASSERT_TRUE(enabled) << enabled.error().text();
  ASSERT_TRUE(running->visible_flag().load());
  // Drops the calls made while enabling, so the trail below holds the closing alone.
  desktop->clear();

  auto answered = notice(running, R"({"type":"window-event","window":"pet-assistant","event":"close"})");
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_FALSE(*answered);
  EXPECT_FALSE(host->settings().enabled);
  EXPECT_FALSE(host->saved_settings().back().enabled);
  EXPECT_FALSE(running->visible_flag().load());
  EXPECT_EQ(desktop->trail(),
            (std::vector<std::string>{"emit:pet-assistant:light", "window-op:main:show", "window-op:pet-assistant:hide",
                                      "window-op:pet-assistant:destroy"}));

  // Once the service is closed the pet window's request is refused, and so is the notice.
  runtime.block_on(close_pet_service(running));
  // `running` still points to the closed service, so the request is refused instead of waiting;
  // the fixture's destructor then closes that service a second time.
  auto refused = notice(running, R"({"type":"window-event","window":"pet-assistant","event":"close"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Invalid);
  EXPECT_EQ(refused.error().text(), "Pet service is closed.");
}

}  // namespace
}  // namespace brackmoor::pets::notice_tests
