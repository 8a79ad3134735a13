// The pet service with its real thread and loop, serving the routes: where
// the window is placed and what the desktop is asked in which order, locking
// and unlocking, the inbox's folding, refusals, silent and closing desktops,
// the full queue, the chat events as they are queued and when the loop takes
// them (at once while a window shows them), screen notices and the
// pointer messages.
#include "pets/controller/pet_service.h"

#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "pets/controller/pet_controller.h"
#include "pets/controller/tests/support/recording_pet_desktop.h"
#include "pets/controller/tests/support/recording_pet_host.h"
#include "pets/library/pet_records.h"
#include "pets/library/tests/support/pet_test_support.h"
#include "pets/routes/pet_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace brackmoor::pets::service_tests {
namespace {

namespace bj = boost::json;
namespace cj = common::json;
using namespace std::chrono_literals;
using common::CoreErrorKind;
using common::async::CancellationToken;
using testing::DesktopAnswer;
using testing::WindowEvent;

// The full state in the placement tests names this pet "violet-rabbit", so those expectations
// depend on the order of the built-in table.
const std::string kFirstBuiltin(kBuiltinPets[0].key);
constexpr const char* kOneDisplay = R"([{"workArea":{"x":0,"y":0,"width":1920,"height":1040}}])";

// Throws on text that does not parse, so a mistyped literal ends the test here and is not taken
// for an answer of the service.
bj::value json(std::string_view text) {
  auto parsed = cj::parse(text);
  if (!parsed) throw std::runtime_error("bad JSON in a test: " + std::string(text));
  return std::move(*parsed);
}

std::string text(const bj::value& value) { return cj::to_string(value); }

// Handles both outcomes, so a message can be built without first asking whether the reply holds an
// answer or an error.
std::string failure_text(const PetReply& reply) { return reply ? std::string("(answered)") : reply.error().text(); }

/// A core whose saves wait until the test lets them finish; everything else
/// is the recording host's.
class HeldSaveHost final : public PetHost {
 public:
  // The inner host stays shared with the test, which goes on reading its settings and saves while
  // the service talks to this wrapper.
  explicit HeldSaveHost(std::shared_ptr<testing::RecordingPetHost> inner) : inner_(std::move(inner)) {}

  PetSettings settings() override { return inner_->settings(); }
  // The settings are taken by value because they must outlive the suspension: they stay in the
  // coroutine's frame until the gate opens and the inner host gets them.
  common::async::Task<PetOutcome<void>> save_settings(PetSettings settings) override {
    // Set before the wait, so a test that sees `saving()` knows the pet thread has entered the
    // save and cannot finish it yet.
    saving_.store(true);
    // A cancellation token serves as the gate: `release()` cancels it and that wakes this wait.
    // Cancellation is permanent, so later saves pass straight through.
    common::async::Task<bool> opening = release_.wait_quietly();
    co_await std::move(opening);
    common::async::Task<PetOutcome<void>> saving = inner_->save_settings(std::move(settings));
    co_return co_await std::move(saving);
  }
  bool is_ready() override { return inner_->is_ready(); }
  std::string assistant_name() override { return inner_->assistant_name(); }
  std::optional<ChatSnapshot> find_chat(const std::string& chat_id) override { return inner_->find_chat(chat_id); }
  std::optional<ChatSnapshot> current_chat() override { return inner_->current_chat(); }
  std::optional<std::string> project_name(const std::optional<std::string>& project_id) override {
    return inner_->project_name(project_id);
  }
  common::async::Task<PetOutcome<bj::value>> open_chat(std::optional<std::string> chat_id) override {
    return inner_->open_chat(std::move(chat_id));
  }

  bool saving() const { return saving_.load(); }
  void release() const { release_.cancel(); }

 private:
  std::shared_ptr<testing::RecordingPetHost> inner_;
  // Atomic because the save sets it on the service's side while the test's own thread polls it.
  std::atomic<bool> saving_{false};
  common::async::CancellationToken release_;
};

class PetServiceTest : public ::testing::Test {
 protected:
  // The built-in pets and the data folder have to exist before `start`, which hands both paths to
  // the service. The settings name a selected pet but leave the Pet Assistant to be turned on by
  // each test.
  PetServiceTest() {
    testing::make_builtin_pets(builtin_folder());
    std::filesystem::create_directories(scratch.path() / "data");
    host->set_settings(selected_settings());
  }
  // Stops here, while the runtime, the host and the desktop are still alive: the members are
  // destroyed only after this body has run.
  ~PetServiceTest() override { stop(); }

  static PetSettings selected_settings() {
    PetSettings settings = default_pet_settings();
    settings.selected_id = kFirstBuiltin;
    return settings;
  }

  std::filesystem::path builtin_folder() const { return scratch.path() / "runtime" / "data" / "pets"; }

  // Throws on failure because an ASSERT in a helper would only return from the helper, and the
  // test would go on with a null `service`. The monitors go in as JSON text, so a test can start
  // with "null", an empty list or malformed entries.
  void start(std::string_view monitors = kOneDisplay, bool native_drag = false, PetHostLimits limits = {}) {
    auto started = start_pet_service(PetServiceParts{.data_folder = scratch.path() / "data",
                                                     .builtin_pets_folder = builtin_folder(),
                                                     .host = core ? core : host,
                                                     .desktop = desktop,
                                                     .monitors = json(monitors),
                                                     .native_drag = native_drag,
                                                     .handlers = pet_request_handlers()},
                                     runtime.executor(), limits);
    if (!started) throw std::runtime_error(started.error().text());
    service = *started;
  }

  void stop() {
    // Held answers are let go first, even without a service, so that the loop is not left waiting
    // on the desktop while it is being closed. The later null check lets the table tests call
    // `stop()` at the top of each round, the first one included.
    desktop->release_all();
    if (!service) return;
    runtime.block_on(close_pet_service(service, 10s));
    service.reset();
  }

  /// A pet window's operation of that name, or the main window's method of
  /// that name by its route (none for another name).
  static PetAsk asked(std::string method, bool from_pet_window) {
    if (from_pet_window) return PetAsk(std::move(method));
    // The main window's requests are told apart by route, so the name is looked up in the route
    // table. An unknown name gives a null route rather than an exception, which leaves the refusal
    // to the service.
    const auto row = std::ranges::find(pet_routes(), method, &PetRouteRow::name);
    return PetAsk(row == pet_routes().end() ? nullptr : row->route);
  }

  PetReply request(std::string method, std::string_view args, bool from_pet_window,
                   CancellationToken scope = CancellationToken()) {
    // Blocks the test's thread until the reply is there. Arguments that are not a JSON object
    // throw in `as_object()` before anything is submitted.
    return runtime.block_on(submit_pet_request(service, asked(std::move(method), from_pet_window),
                                               json(args).as_object(), std::move(scope)));
  }
  PetReply route(std::string method, std::string_view args = "{}") { return request(std::move(method), args, false); }
  PetReply operation(std::string method, std::string_view args = "{}") {
    return request(std::move(method), args, true);
  }

  /// A route whose answer the test collects later.
  std::future<PetReply> route_later(std::string method, std::string_view args = "{}",
                                    CancellationToken scope = CancellationToken()) {
    // The submission runs on the runtime's threads, so it may not be in the queue yet when this
    // returns. A test that needs the loop to have reached it waits for the desktop request it
    // causes.
    return boost::asio::co_spawn(
        runtime.make_strand(),
        submit_pet_request(service, asked(std::move(method), false), json(args).as_object(), std::move(scope)),
        boost::asio::use_future);
  }

  static PetReply collect(std::future<PetReply>& pending) {
    // The bounded wait turns a lost reply into a failure with a message instead of a test that
    // hangs.
    if (pending.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no reply in time");
    return pending.get();
  }

  /// One more turn of the loop: whatever the inbox holds has been applied.
  void settle() { (void)route("pets-state"); }

  /// Turns the Pet Assistant on and forgets what the desktop saw so far.
  void enable() {
    // Clearing afterwards leaves `trail()` and `requests()` with only what the test itself causes,
    // so counts such as `wait_for_requests(1)` start from zero.
    auto enabled = route("pets-configure", R"({"enabled":true})");
    if (!enabled) throw std::runtime_error("enabling failed: " + enabled.error().text());
    desktop->clear();
  }

  /// Keeps the loop busy in a file dialog until `release_loop`.
  std::future<PetReply> hold_loop() {
    // The clear comes first so that the one request waited for below can only be the dialog. The
    // answer is a cancelled choice, so the install ends without a pet being added once it is
    // released. When this returns, the loop has taken the install off the queue and is waiting;
    // whatever is given now stays in the inbox or the queue.
    desktop->clear();
    desktop->hold("dialog-open");
    desktop->answer("dialog-open", DesktopAnswer::value(json(R"({"canceled":true,"filePaths":[]})")));
    auto pending = route_later("pets-install");
    if (!desktop->wait_for_requests(1)) throw std::runtime_error("the loop never asked for the dialog");
    return pending;
  }
  void release_loop(std::future<PetReply>& pending) {
    desktop->release("dialog-open");
    // Waiting for the install's reply proves that the loop is free again, though not that it has
    // looked at the inbox; callers add `settle()` for that.
    auto installed = collect(pending);
    if (!installed) throw std::runtime_error("the held install failed: " + installed.error().text());
  }

  std::vector<std::string> trail() { return desktop->trail(); }

  /// The chat "c1" with its one reply "m1", as the core holds it from now on.
  void put_reply(std::string reply, std::string status) {
    // The reply belongs to the core, not to the event: an event carries only ids, and the loop
    // looks the text up when it takes the event. A reply therefore has to be put before the event
    // that is meant to show it.
    host->put_chat(ChatSnapshot{
        "c1", {MessageSnapshot{"m1", "assistant", std::move(reply), std::move(status), {}, {}}}, {}, {}, false});
  }
  /// One chat event of "m1", as the main window is sent it.
  void forward(std::string_view type) {
    forward_questions_to_pets(*service,
                              json(R"({"type":")" + std::string(type) + R"(","chatId":"c1","messageId":"m1"})"));
  }
  /// "phase|excerpt" of a state's notification; "none" without one.
  static std::string shown_in(const bj::value& state) {
    // A state without the member and a state whose notification is null both come out as "none".
    const bj::value* shown = state.is_object() ? state.get_object().if_contains("notification") : nullptr;
    if (!shown || !shown->is_object()) return "none";
    const bj::object& notification = shown->get_object();
    return std::string(notification.at("phase").as_string()) + "|" +
           std::string(notification.at("excerpt").as_string());
  }
  /// What the pet window's own "state" call reads now (it applies the inbox first).
  std::string shown_now() {
    // This call is itself an input that makes the loop work off its inbox, so it cannot prove that
    // a state was sent unprompted; `window_shows` is for that.
    auto state = operation("state");
    if (!state) throw std::runtime_error("the state call failed: " + state.error().text());
    return shown_in(*state);
  }
  /// Waits, giving no input, until the pet window was sent a state showing `expected`.
  bool window_shows(std::string_view expected) {
    // Each round looks through every event recorded since the last clear, so a state sent before
    // the call counts too. The expected text must therefore be one the window was not shown
    // earlier in the test. Polling ends after 10 seconds with false.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      for (const WindowEvent& event : desktop->events()) {
        if (event.window == kPetWindow && event.channel == kPetStateChannel && shown_in(event.value) == expected) {
          return true;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::vector<WindowEvent> events_of_kind(std::string_view kind) {
    std::vector<WindowEvent> found;
    for (const WindowEvent& event : desktop->events()) {
      if (testing::message_kind(event) == kind) found.push_back(event);
    }
    return found;
  }

  // Declared first and so destroyed last: the service, the desktop and the host go while the
  // runtime still exists.
  common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  testing::ScratchFolder scratch;
  std::shared_ptr<testing::RecordingPetHost> host = std::make_shared<testing::RecordingPetHost>();
  std::shared_ptr<testing::RecordingPetDesktop> desktop = std::make_shared<testing::RecordingPetDesktop>();
  /// The core the service is started with, when not `host`.
  std::shared_ptr<PetHost> core;
  std::shared_ptr<PetService> service;
};

// The order in which a window is made: it is created, its bounds are set, and it gets its full
// state before it is shown, so it never appears empty. Four of the six entries are requests that
// wait for an answer; the two emits appear in the trail but not in `requests()`.
const std::vector<std::string> kCreated = {
    "window-create",           "window-op:pet-assistant:bounds", "window-op:pet-assistant:workspaces",
    "emit:pet-assistant:full", "emit:pet-assistant:full",        "window-op:pet-assistant:show"};

// Placement -----------------------------------------------------------------------

TEST_F(PetServiceTest, FirstEnablePlacesAndCreatesTheWindow) {
  // Without a saved position the window goes 16 inside the right and bottom edges: 1920 - 360 - 16
  // = 1544 and 1040 - 560 - 16 = 464. On the 600-high area the height is held to 600 and y would
  // be -16, so it becomes 0. At size 1.5 the window is 612 high, and the area's own origin counts:
  // 100 + 1920 - 360 - 16 = 1644 and 50 + 1040 - 612 - 16 = 462.
  struct Case {
    const char* what;
    const char* monitors;
    double size;
    // A saved position is anchored at its side and vertical. For the small one, right and bottom
    // are 1000 + 320 = 1320 and 500 + 230 = 730, so a window of 360 x 560 starts at 960 and 170.
    // With left and top, x and y stay as saved. The one past the edge would start at (1800, 900)
    // and is pulled back to 1920 - 360 = 1560 and 1040 - 560 = 480.
    std::optional<PetPosition> held;
    const char* created;
    // What the settings hold afterwards. It differs from the created bounds when a saved position
    // had to be fitted: the saved 1800 stays although the window opens at 1560.
    PetPosition kept;
  };
  const Case cases[] = {
      {"16 from the right and the bottom",
       kOneDisplay,
       1,
       std::nullopt,
       R"({"window":"pet-assistant","x":1544,"y":464,"width":360,"height":560})",
       {1544, 464, 360, 560, Side::Right, Vertical::Bottom}},
      {"size 2 on a 600-high area",
       R"([{"workArea":{"x":0,"y":0,"width":1920,"height":600}}])",
       2,
       std::nullopt,
       R"({"window":"pet-assistant","x":1544,"y":0,"width":360,"height":600})",
       {1544, 0, 360, 600, Side::Right, Vertical::Bottom}},
      {"the first valid work area, at size 1.5",
       R"([{"workArea":{"x":0,"y":0,"width":0,"height":1040}},{"name":"no area"},{"workArea":[100,50,1920,1040]}])",
       1.5,
       std::nullopt,
       R"({"window":"pet-assistant","x":1644,"y":462,"width":360,"height":612})",
       {1644, 462, 360, 612, Side::Right, Vertical::Bottom}},
      {"a small saved position counts as 320 x 230",
       kOneDisplay,
       1,
       PetPosition{1000, 500, 300, 200, Side::Right, Vertical::Bottom},
       R"({"window":"pet-assistant","x":960,"y":170,"width":360,"height":560})",
       {1000, 500, 300, 200, Side::Right, Vertical::Bottom}},
      {"a saved position on the left and top",
       kOneDisplay,
       1,
       PetPosition{40, 30, 360, 560, Side::Left, Vertical::Top},
       R"({"window":"pet-assistant","x":40,"y":30,"width":360,"height":560})",
       {40, 30, 360, 560, Side::Left, Vertical::Top}},
      {"a saved position past the area's edge is fitted",
       kOneDisplay,
       1,
       PetPosition{1800, 900, 360, 560, Side::Right, Vertical::Bottom},
       R"({"window":"pet-assistant","x":1560,"y":480,"width":360,"height":560})",
       {1800, 900, 360, 560, Side::Right, Vertical::Bottom}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old service is stopped before the doubles are replaced, since `stop()` releases the
    // desktop that the service is still using. New doubles are needed because saves and the trail
    // would otherwise carry over from the round before.
    stop();
    host = std::make_shared<testing::RecordingPetHost>();
    desktop = std::make_shared<testing::RecordingPetDesktop>();
    PetSettings settings = selected_settings();
    settings.size = c.size;
    settings.position = c.held;
    host->set_settings(settings);
    start(c.monitors);

    auto enabled = route("pets-configure", R"({"enabled":true})");
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_EQ(trail(), kCreated);
    const auto requests = desktop->requests();
    // Create, bounds, workspaces and show. The first must carry the computed place, and the second
    // repeats the same four numbers to the window once it exists.
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(text(requests[0].args), c.created);
    const bj::object created = json(c.created).as_object();
    bj::object placed;
    for (const char* key : {"x", "y", "width", "height"}) placed[key] = created.at(key);
    // The comparison is on text, so the order of the members counts too: bounds, window, op.
    EXPECT_EQ(text(requests[1].args),
              text(bj::object{{"bounds", placed}, {"window", "pet-assistant"}, {"op", "bounds"}}));

    // The first full state must already carry everything the window draws: the pet, its atlas as a
    // PNG data URL and the size.
    const auto full = events_of_kind("full");
    ASSERT_FALSE(full.empty());
    const bj::object& state = full.front().value.as_object();
    EXPECT_EQ(state.at("pet").as_object().at("id").as_string(), "violet-rabbit");
    EXPECT_TRUE(state.at("atlas").as_string().starts_with("data:image/png;base64,iVBOR"));
    EXPECT_EQ(state.at("size").to_number<double>(), c.size);

    // The first start keeps where the window went; a held position is left as it was.
    const auto saved = host->saved_settings();
    // Turning the assistant on is one save. Without a held position, keeping the new place is a
    // second one.
    ASSERT_EQ(saved.size(), c.held ? 1U : 2U);
    EXPECT_EQ(host->settings().position, c.kept);
    EXPECT_TRUE(host->settings().enabled);
    EXPECT_TRUE(service->visible_flag().load());
  }
}

TEST_F(PetServiceTest, EnablingWithoutAWorkAreaCreatesNoWindow) {
  // Only the first 32 monitors count.
  std::string forty = "[";
  // The 32 leading areas have no height and the eight usable ones come after them, so an answer
  // other than the refusal would mean that the list was read past its limit.
  for (int at = 0; at < 40; ++at) {
    forty += at < 32 ? R"({"workArea":{"x":0,"y":0,"width":1920,"height":0}},)"
                     : R"({"workArea":{"x":0,"y":0,"width":1920,"height":1040}},)";
  }
  // Overwrites the trailing comma, which makes the list valid JSON.
  forty.back() = ']';
  for (const std::string& monitors : {std::string("[]"), std::string("null"), forty}) {
    SCOPED_TRACE(monitors.substr(0, 60));
    stop();
    desktop = std::make_shared<testing::RecordingPetDesktop>();
    start(monitors);
    auto enabled = route("pets-configure", R"({"enabled":true})");
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().kind(), CoreErrorKind::Service);
    EXPECT_EQ(enabled.error().text(), "No display work area is available.");
    // The work area is looked for before the desktop is asked for anything, so a refused enable
    // leaves no half-made window behind.
    EXPECT_TRUE(desktop->requests().empty());
    EXPECT_FALSE(service->visible_flag().load());
  }
}

TEST_F(PetServiceTest, ReportedBoundsAreWhereTheControllerKnowsTheWindowToBe) {
  start();
  enable();
  // No `settle()` is needed: the bounds wait in the inbox, and the loop applies it before it
  // serves the next request.
  report_pet_window_bounds(*service, "pet-assistant", json(R"({"x":100,"y":200,"width":360,"height":560})"));
  ASSERT_TRUE(route("pets-preview-size", R"({"size":1.5})"));
  ASSERT_EQ(desktop->requests().size(), 1U);
  // The pet sits at the bottom, so growing keeps the lower edge in place: 200 + 560 = 760, and 760
  // - 612 = 148. Had the controller still worked from the place it chose itself, x would be 1544.
  EXPECT_EQ(text(desktop->requests().front().args.at("bounds")), R"({"x":100,"y":148,"width":360,"height":612})");
}

TEST_F(PetServiceTest, SyncHidesForAnEmptySelectionAndDestroysWhenTurnedOff) {
  start();
  enable();
  // The two layouts take turns because a notice resyncs only when its work areas differ from those
  // already known. The service starts with one display, so the notices go two, one, two.
  const char* two = R"({"monitors":[{"workArea":[0,0,1920,1040]},{"workArea":[1920,0,1920,1040]}]})";
  const char* one = R"({"monitors":[{"workArea":[0,0,1920,1040]}]})";
  PetSettings settings = host->settings();
  settings.selected_id.clear();
  // The settings are changed in the core without telling the service; they take effect when the
  // next sync reads them.
  host->set_settings(settings);
  report_screen_layout(*service, json(two));
  settle();
  EXPECT_EQ(trail(), std::vector<std::string>{"window-op:pet-assistant:hide"});
  EXPECT_FALSE(service->visible_flag().load());

  desktop->clear();
  settings.enabled = false;
  host->set_settings(settings);
  report_screen_layout(*service, json(one));
  settle();
  EXPECT_EQ(trail(), (std::vector<std::string>{"window-op:pet-assistant:hide", "window-op:pet-assistant:destroy"}));

  // Nothing is left to hide or destroy.
  desktop->clear();
  report_screen_layout(*service, json(two));
  settle();
  EXPECT_TRUE(trail().empty());
}

// Lock and unlock -------------------------------------------------------------------

TEST_F(PetServiceTest, LockingBlanksAndHidesTheWindowAndUnlockingCreatesItAgain) {
  // The finished reply gives the window a notification to show; without it, the null expected
  // after locking would prove nothing.
  host->put_chat(ChatSnapshot{"c1", {MessageSnapshot{"m1", "assistant", "All done.", "done", {}, {}}}, {}, {}, false});
  host->set_current_chat("c1");
  start();
  enable();
  // A preview changes the size of the window but is not saved, so the saved size is still 1 when
  // the lock drops the preview.
  ASSERT_TRUE(route("pets-preview-size", R"({"size":1.5})"));
  desktop->clear();

  set_pets_unlocked(*service, false);
  // The refusal comes from the loop after it has applied the inbox, so by now the blanking and
  // hiding have been done and the trail can be read without a `settle()`.
  auto refused = route("pets-state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Locked);
  // The emptied state is sent before the hide, so the hidden window keeps no chat text.
  EXPECT_EQ(trail(), (std::vector<std::string>{"emit:pet-assistant:light", "window-op:pet-assistant:hide"}));
  // The notification went, and so did the previewed size.
  EXPECT_EQ(text(desktop->events().front().value), R"({"notification":null,"notifications":[],"nativeDrag":false,)"
                                                   R"("placement":{"side":"right","vertical":"bottom"},"size":1})");
  EXPECT_FALSE(service->visible_flag().load());

  desktop->clear();
  set_pets_unlocked(*service, true);
  settle();
  // Locking only hid the window, yet unlocking goes through the whole making of it, starting at y
  // 464: the place for size 1, not for the previewed 1.5.
  EXPECT_EQ(trail(), kCreated);
  ASSERT_FALSE(desktop->requests().empty());
  EXPECT_EQ(text(desktop->requests().front().args),
            R"({"window":"pet-assistant","x":1544,"y":464,"width":360,"height":560})");
  EXPECT_TRUE(service->visible_flag().load());
}

TEST_F(PetServiceTest, InboxAppliesOnlyTheNewestUnlockedValue) {
  start();
  enable();
  auto held = hold_loop();
  // Both values arrive while the loop is held. The inbox has one place for the lock state, so the
  // second overwrites the first.
  set_pets_unlocked(*service, false);
  set_pets_unlocked(*service, true);
  desktop->note("inputs given");
  release_loop(held);
  settle();
  // Had the lock been applied, a light state and a hide would stand before the full state.
  EXPECT_EQ(trail(), (std::vector<std::string>{"dialog-open", "note:inputs given", "emit:pet-assistant:full",
                                               "window-op:pet-assistant:show"}));
}

TEST_F(PetServiceTest, FailedInboxWorkDropsTheRestOfItsTurnAndTellsTheMainWindow) {
  start();
  enable();
  auto held = hold_loop();
  // Only emits to the pet window fail, so the error can still be reported to the main window.
  desktop->fail_emits_to("pet-assistant", "Pet window is gone.");
  set_pets_unlocked(*service, false);
  // Had it been applied, this second display would make the locked window hide.
  report_screen_layout(*service,
                       json(R"({"monitors":[{"workArea":[0,0,1920,1040]},{"workArea":[1920,0,1920,1040]}]})"));
  desktop->note("inputs given");
  release_loop(held);
  settle();
  // The light state fails, and with it go the hide that would have followed and the new layout.
  // The main window is told once, with the text of the failure.
  EXPECT_EQ(trail(), (std::vector<std::string>{"dialog-open", "note:inputs given", "emit:pet-assistant:light",
                                               "emit:main:pet-error"}));
  const auto reported = events_of_kind("pet-error");
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported.front().channel, "brackmoor:event");
  EXPECT_EQ(text(reported.front().value), R"({"type":"pet-error","message":"Pet window is gone."})");
}

// Refusals ------------------------------------------------------------------------------

TEST_F(PetServiceTest, RefusedRequestsNeverReachTheController) {
  start();
  set_pets_unlocked(*service, false);
  for (const bool from_pet_window : {false, true}) {
    // Each side uses its own kind of request, an operation for the pet window and a route for the
    // main window, so both ways in are shown to be refused.
    auto refused = request(from_pet_window ? "disable" : "pets-configure", R"({"enabled":true})", from_pet_window);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Locked);
    EXPECT_EQ(refused.error().display(), "Wrenhollow is locked.");
  }
  set_pets_unlocked(*service, true);
  // A core that is not ready is refused with the same kind as a locked one, even though the pets
  // are unlocked by now.
  host->set_ready(false);
  auto not_ready = route("pets-configure", R"({"enabled":true})");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().kind(), CoreErrorKind::Locked);
  host->set_ready(true);

  // Callers that gave up while their requests waited in the queue.
  auto held = hold_loop();
  CancellationToken caller;
  // The loop is held in the dialog, so this request cannot be served before the caller gives up.
  // Its reply arrives while the loop is still held and carries the caller's own reason.
  auto abandoned = route_later("pets-configure", R"({"enabled":true})", caller);
  caller.cancel("Stopped by the caller.");
  auto cancelled = collect(abandoned);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_EQ(cancelled.error().text(), "Stopped by the caller.");
  {
    // A second way of giving up: the scope stays live, but the receiver `gone` is destroyed at the
    // end of this block. The command is pushed directly because `submit_pet_request` would keep
    // the receiver itself. The loop must see that nobody waits for the reply and leave the request
    // undone.
    auto [reply, gone] = common::async::make_oneshot<PetReply>();
    ASSERT_TRUE(service->state().commands.try_push(PetRequestCommand{.asked = asked("pets-configure", false),
                                                                     .args = json(R"({"enabled":true})").as_object(),
                                                                     .caller_scope = CancellationToken(),
                                                                     .reply = std::move(reply)}));
  }
  release_loop(held);
  settle();

  auto pre_cancelled = request("pets-configure", R"({"enabled":true})", false, caller);
  ASSERT_FALSE(pre_cancelled);
  EXPECT_EQ(pre_cancelled.error().kind(), CoreErrorKind::Cancelled);

  // Each of these requests would have turned the assistant on, so a single one getting through
  // would show up as a save.
  EXPECT_TRUE(host->saved_settings().empty());
  EXPECT_FALSE(host->settings().enabled);
}

TEST_F(PetServiceTest, SilentDesktopFailsAfterTheLimitAndTheControllerGoesOn) {
  struct Case {
    const char* what;
    // The names given to `answer` leave out the window, while the trail puts it in the middle:
    // "window-op:show" here is "window-op:pet-assistant:show" there.
    const char* silent;
    const char* route;
    const char* args;
  };
  const Case cases[] = {
      {"a window that never shows", "window-op:show", "pets-configure", R"({"enabled":true})"},
      {"a dialog that never closes", "dialog-open", "pets-install", R"({"folder":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop();
    desktop = std::make_shared<testing::RecordingPetDesktop>();
    // Short limits keep the test quick. The lower bound below is 250 ms, a little under the 300 ms
    // limit, to leave room for timer rounding; the upper one allows for a slow machine.
    start(kOneDisplay, false, PetHostLimits{.window = 300ms, .dialog = 300ms});
    desktop->answer(c.silent, DesktopAnswer::never());

    const auto began = std::chrono::steady_clock::now();
    auto silent = route(c.route, c.args);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), CoreErrorKind::Service);
    EXPECT_EQ(silent.error().text(), "Native pet window did not respond.");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);

    // The same service is used again without a restart: a request that ran out of time must not
    // leave the loop stuck or unable to show the window.
    desktop->answer(c.silent, DesktopAnswer::value(nullptr));
    auto answered = route("pets-configure", R"({"enabled":true})");
    EXPECT_TRUE(answered) << failure_text(answered);
    EXPECT_TRUE(service->visible_flag().load());
  }
}

TEST_F(PetServiceTest, ClosingEndsAWaitingWindowRequestAtOnce) {
  start();
  enable();
  desktop->answer("window-op:bounds", DesktopAnswer::never());
  auto previewing = route_later("pets-preview-size", R"({"size":1.5})");
  // Closing starts only once the bounds request is really under way; otherwise the preview might
  // be refused as a late request instead of interrupted.
  ASSERT_TRUE(desktop->wait_for_requests(1));

  const auto began = std::chrono::steady_clock::now();
  runtime.block_on(close_pet_service(service));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  auto ended = collect(previewing);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), CoreErrorKind::Service);
  // The text tells the two endings apart: a request that ran into its own limit would say that the
  // window did not respond.
  EXPECT_EQ(ended.error().text(), "Pet service is closing.");
  // The window is still destroyed: the closing requests have a scope of their own.
  EXPECT_EQ(trail(), (std::vector<std::string>{"window-op:pet-assistant:bounds", "window-op:pet-assistant:destroy"}));
  EXPECT_FALSE(service->visible_flag().load());

  auto late = route("pets-state");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreErrorKind::Invalid);
  EXPECT_EQ(late.error().text(), "Pet service is closed.");

  const auto again = std::chrono::steady_clock::now();
  // Closing again must return promptly and not wait for a loop that has already ended.
  runtime.block_on(close_pet_service(service));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
}

TEST_F(PetServiceTest, ClosingWaitsForAStuckPetThreadOnlyUpToItsLimit) {
  // The stall has to be in the core: closing cancels waits on the desktop, but this save listens
  // only to its own gate.
  auto held = std::make_shared<HeldSaveHost>(host);
  core = held;
  start();
  auto enabling = route_later("pets-configure", R"({"enabled":true})");
  const auto asked = std::chrono::steady_clock::now();
  while (!held->saving() && std::chrono::steady_clock::now() - asked < 10s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(held->saving());

  const auto began = std::chrono::steady_clock::now();
  // Returns at its limit although the thread is still inside the save; the lower bound shows that
  // it did wait for it.
  runtime.block_on(close_pet_service(service, 300ms));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  // Once the save ends the thread finishes the request under its cancelled scope.
  held->release();
  auto enabled = collect(enabling);
  EXPECT_TRUE(enabled) << failure_text(enabled);
  // The save itself counts as success, but the scope was cancelled by then, so no window is asked
  // for.
  EXPECT_TRUE(desktop->requests().empty());
}

TEST_F(PetServiceTest, DroppingTheLastHandleEndsTheLoopAndItsWindow) {
  start();
  enable();
  // The receiver is moved out of the shared state before the handle goes, since the state can no
  // longer be reached through `service` afterwards.
  std::optional<common::async::OneShotReceiver<bool>> ended;
  { ended = std::exchange(service->state().thread.lock()->ended, std::nullopt); }
  ASSERT_TRUE(ended);
  service.reset();
  auto done = runtime.block_on(common::async::with_timeout(ended->receive(), 5s));
  ASSERT_TRUE(done) << "the pet thread did not end";
  // No close was called: losing the last handle is enough to end the loop, and the loop destroys
  // its window on the way out.
  EXPECT_EQ(trail(), std::vector<std::string>{"window-op:pet-assistant:destroy"});
}

TEST_F(PetServiceTest, RequestsLeftInTheQueueAtCloseAreDropped) {
  start();
  // Keeps the loop in the dialog, so both commands below are certain to be still queued when the
  // service closes.
  auto held = hold_loop();
  // Queued as submit_pet_request and remote_pet_view queue them, behind the held request.
  auto [reply, answer] = common::async::make_oneshot<PetReply>();
  ASSERT_TRUE(service->state().commands.try_push(PetRequestCommand{.asked = asked("pets-state", false),
                                                                   .args = {},
                                                                   .caller_scope = CancellationToken(),
                                                                   .reply = std::move(reply)}));
  auto [remote_reply, remote_answer] = common::async::make_oneshot<RemotePetReply>();
  ASSERT_TRUE(
      service->state().commands.try_push(RemotePetCommand{.reply = std::move(remote_reply), .include_sprite = false}));
  // The dialog is never released: closing cancels the held install, and the loop ends without
  // taking the commands behind it.
  runtime.block_on(close_pet_service(service));

  auto interrupted = collect(held);
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().text(), "Pet service is closing.");
  // The loop has ended: the replies it will never send are closed, which
  // their callers answer with "Pet service stopped.".
  auto request_reply = runtime.block_on(common::async::with_timeout(answer.receive(), 3s));
  ASSERT_TRUE(request_reply) << "the queued request's reply is still open after the loop ended";
  EXPECT_FALSE(*request_reply);
  auto remote_view = runtime.block_on(common::async::with_timeout(remote_answer.receive(), 3s));
  ASSERT_TRUE(remote_view) << "the queued remote view's reply is still open after the loop ended";
  EXPECT_FALSE(*remote_view);
}

TEST_F(PetServiceTest, FullQueueRefusesAtOnce) {
  start();
  auto held = hold_loop();
  // Each cursor notice queues a wake-up although the inbox keeps only the cursor. One more than
  // the capacity makes sure the queue is full and shows that a notice which finds no room does no
  // harm.
  for (std::size_t woken = 0; woken < kPetQueueCapacity + 1; ++woken) {
    report_screen_layout(*service, json(R"({"cursor":[1,2]})"));
  }
  const auto began = std::chrono::steady_clock::now();
  auto refused = route("pets-state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Invalid);
  EXPECT_EQ(refused.error().text(), "Pet service is busy.");
  // The remote view goes through the same queue and is refused with the same text, but as a
  // service error rather than an invalid request.
  auto remote = runtime.block_on(remote_pet_view(service, false));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), common::CoreError::service("Pet service is busy."));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

  release_loop(held);
  // Once the loop has worked off the queued wake-ups, requests are taken again.
  auto served = route("pets-state");
  // The install's reply may arrive before the wake-ups are worked off, so "busy" is still a fair
  // answer for a moment. Any other refusal ends the loop and fails the check.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !served && served.error().text() == "Pet service is busy." && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    served = route("pets-state");
  }
  EXPECT_TRUE(served) << served.error().text();
}

// Screen and pointer -----------------------------------------------------------------

TEST_F(PetServiceTest, ScreenNoticesResyncOnlyForNewWorkAreasAndMoveOnlyForAPoint) {
  start();
  enable();
  struct Case {
    const char* what;
    const char* notice;
    std::vector<std::string> trail;
    const char* message = nullptr;
  };
  // The order matters: the last row changes the known work areas, so it has to come after the rows
  // that expect them unchanged. The sprite's centre is 64 from the right and 60 from the bottom of
  // the window, at (1904 - 64, 1024 - 60) = (1840, 964). The point (10, 20) is therefore sent as
  // -1830 and -944.
  const Case cases[] = {
      {"the same work areas", R"({"monitors":[{"workArea":{"x":0,"y":0,"width":1920,"height":1040}}]})", {}},
      {"no monitors and no readable cursor", R"({"cursor":"none"})", {}},
      {"monitors without a valid work area", R"({"monitors":[{"workArea":{"x":0,"y":0,"width":0,"height":9}}]})", {}},
      {"a cursor of three numbers", R"({"cursor":[10,20,30]})", {}},
      {"a cursor without y", R"({"cursor":{"x":1}})", {}},
      // From the centre of the sprite, at the bottom right of the window at (1544, 464).
      {"a cursor of two numbers",
       R"({"cursor":[10,20]})",
       {"emit:pet-assistant:cursor"},
       R"({"cursor":{"x":-1830,"y":-944}})"},
      {"one monitor more",
       R"({"monitors":[{"workArea":{"x":0,"y":0,"width":1920,"height":1040}},{"workArea":[1920,0,1920,1040]}]})",
       {"emit:pet-assistant:full", "window-op:pet-assistant:show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->clear();
    report_screen_layout(*service, json(c.notice));
    settle();
    EXPECT_EQ(trail(), c.trail);
    if (c.message && !desktop->events().empty()) {
      EXPECT_EQ(text(desktop->events().front().value), c.message);
    }
  }
}

TEST_F(PetServiceTest, PointerMessagesAreSentOncePerPlace) {
  start();
  enable();
  const auto point = [&](std::string_view cursor) {
    report_screen_layout(*service, json(R"({"cursor":)" + std::string(cursor) + "}"));
    // Each point is worked off before the next is given; otherwise the inbox could fold them into
    // one and the repeat would go untested.
    settle();
  };
  // The window is at (1544, 464), 360 x 560, with the pet at the bottom right.
  point("[1840,964]");
  // The same place again sends nothing. After the size message the same place is sent once more,
  // even though the size given is the one already in use.
  point("[1840,964]");
  ASSERT_TRUE(route("pets-preview-size", R"({"size":1})"));
  point("[1840,964]");
  EXPECT_EQ(trail(), (std::vector<std::string>{"emit:pet-assistant:cursor", "emit:pet-assistant:size",
                                               "emit:pet-assistant:cursor"}));
  for (const WindowEvent& event : events_of_kind("cursor")) {
    EXPECT_EQ(text(event.value), R"({"cursor":{"x":0,"y":0}})");
  }
}

TEST_F(PetServiceTest, NativeDragSendsNoPointerMessages) {
  start(kOneDisplay, true);
  enable();
  report_screen_layout(*service, json(R"({"cursor":[1840,964]})"));
  settle();
  // `entries()` is checked rather than the trail, straight after `enable()` cleared it, so the
  // cursor notice must have caused nothing at all.
  EXPECT_TRUE(desktop->entries().empty());
  auto started = operation("drag-start");
  ASSERT_TRUE(started);
  // With native dragging on, the pet window's own drag is answered with false, not with an error.
  EXPECT_EQ(*started, bj::value(false));
}

// Chat events --------------------------------------------------------------------------------

TEST_F(PetServiceTest, WithoutAWindowATurnsDeltasWaitForTheNextInput) {
  put_reply("First words.", "running");
  start();
  forward("started");
  // The excerpt is empty although the core already holds "First words.": a started turn shows its
  // phase, and the text comes only with a delta.
  EXPECT_EQ(shown_now(), "running|");

  put_reply("First words and more.", "running");
  // Counted after `shown_now()`, when the loop has nothing left to do, so any later lookup can
  // only come from the delta.
  const std::size_t lookups = host->chat_lookups().size();
  forward("delta");
  // Nothing shows the notification: the delta waits in the inbox, the core
  // is not asked for the chat...
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host->chat_lookups().size(), lookups);
  // ...and what the next input reads is what the delta made of it.
  EXPECT_EQ(shown_now(), "running|First words and more.");

  // The core moves on before the waiting delta is taken, so both events are read against the
  // finished reply, and the finished phase must win.
  forward("delta");
  put_reply("First words and more. Done.", "done");
  forward("finished");
  EXPECT_EQ(shown_now(), "done|First words and more. Done.");
  for (const WindowEvent& event : desktop->events()) EXPECT_NE(event.window, kPetWindow);
}

TEST_F(PetServiceTest, AWindowIsSentEachDeltaWithoutFurtherInput) {
  put_reply("First words.", "running");
  start();
  enable();
  forward("started");
  // Each step waits for its own state before the next event is given; otherwise the events could
  // be taken together and a middle state never sent.
  EXPECT_TRUE(window_shows("running|"));
  put_reply("First words and more.", "running");
  forward("delta");
  EXPECT_TRUE(window_shows("running|First words and more."));
  put_reply("First words and more. Done.", "done");
  forward("finished");
  EXPECT_TRUE(window_shows("done|First words and more. Done."));
}

TEST_F(PetServiceTest, ADeltaThatWaitedIsTakenOnceTheWindowIsMade) {
  put_reply("First words.", "running");
  start();
  forward("started");
  // Applies "started" while there is no window, so only the delta is open when the window is made.
  settle();
  desktop->hold("window-create");
  auto enabling = route_later("pets-configure", R"({"enabled":true})");
  // From here the loop waits inside the window's creation. It has already been through its inbox
  // for this request, so the delta has to be picked up by a later look that no new input brings
  // about.
  ASSERT_TRUE(desktop->wait_for_requests(1));
  // Given while the loop makes the window, after it read its inbox.
  put_reply("First words and more.", "running");
  forward("delta");
  desktop->release("window-create");
  auto enabled = collect(enabling);
  ASSERT_TRUE(enabled) << failure_text(enabled);
  EXPECT_TRUE(window_shows("running|First words and more."));
}

// Inputs as the inbox keeps them ----------------------------------------------------------

class PetInboxTest : public ::testing::Test {
 protected:
  std::vector<std::string> queued() {
    // The lock is held while the events are copied out as text, so the result is one consistent
    // view.
    const auto inputs = service.state().inputs.lock();
    std::vector<std::string> events;
    for (const bj::object& event : inputs->inbox.chat_events) events.push_back(text(event));
    return events;
  }
  std::optional<Rect> bounds() { return service.state().inputs.lock()->inbox.window_bounds; }
  /// The wake-ups queued since the last look: the commands before a marker
  /// pushed behind them.
  std::size_t wakes() {
    // The marker gives the loop below a definite end: it pops up to the marker and takes every
    // wake-up with it, so a second call counts from zero.
    auto [reply, gone] = common::async::make_oneshot<PetReply>();
    EXPECT_TRUE(service.state().commands.try_push(PetRequestCommand{.asked = PetAsk(std::string("marker")),
                                                                    .args = {},
                                                                    .caller_scope = CancellationToken(),
                                                                    .reply = std::move(reply)}));
    std::size_t woken = 0;
    for (;;) {
      std::optional<PetCommand> command = service.state().commands.pop();
      if (!command || std::holds_alternative<PetRequestCommand>(*command)) return woken;
      woken += std::holds_alternative<WakeCommand>(*command) ? 1 : 0;
    }
  }

  /// A service without its thread: what the inputs leave stays in the inbox.
  PetService service{std::make_shared<PetServiceState>()};
};

TEST_F(PetInboxTest, DeltasOfAChatFoldIntoTheNewest) {
  for (const char* event : {R"({"type":"delta","chatId":"A","messageId":"m1"})", R"({"type":"delta","chatId":"B"})",
                            R"({"type":"error","chatId":"A"})", R"({"type":"delta","chatId":"A","messageId":"m2"})",
                            R"({"type":"delta","messageId":"x1"})", R"({"type":"delta","chatId":"A","messageId":"m3"})",
                            R"({"type":"delta","messageId":"x2"})"}) {
    // A new delta takes the place of the older one of its chat and goes to the end: m3 replaces m1
    // and m2 and lands behind the error, which is kept because only deltas fold. Deltas without a
    // chat id form a group of their own, so x2 replaces x1 but leaves those of A and B alone.
    forward_questions_to_pets(service, json(event));
  }
  EXPECT_EQ(queued(), (std::vector<std::string>{R"({"type":"delta","chatId":"B"})", R"({"type":"error","chatId":"A"})",
                                                R"({"type":"delta","chatId":"A","messageId":"m3"})",
                                                R"({"type":"delta","messageId":"x2"})"}));
}

TEST_F(PetInboxTest, ADeltaLikeTheNewestLeavesTheInboxAndItsWakesAsTheyAre) {
  const std::string long_id(300, 'c');
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::string delta;
    std::vector<std::string> queued;
    std::size_t woken;
  };
  // The comparison is made after reduction, which is why another member order, extra members and
  // the delta's text make no difference. Both long ids, of 300 and 250 characters, are cut to the
  // same 200. Only the newest event is compared: with B's delta behind it, A's identical one is
  // still moved to the end and wakes the loop.
  const Case cases[] = {
      {"the same message's next delta", {R"({"type":"delta","chatId":"A","messageId":"m1","delta":"a"})"},
       R"({"delta":"b","messageId":"m1","type":"delta","chatId":"A","extra":[1]})",
       {R"({"type":"delta","chatId":"A","messageId":"m1"})"}, 0},
      {"ids that are not texts count as absent", {R"({"type":"delta","chatId":"A","id":7})"},
       R"({"type":"delta","chatId":"A","messageId":null,"id":8})", {R"({"type":"delta","chatId":"A"})"}, 0},
      {"a chat id alike once cut", {R"({"type":"delta","chatId":")" + long_id + R"("})"},
       R"({"type":"delta","chatId":")" + long_id.substr(0, 250) + R"("})",
       {R"({"type":"delta","chatId":")" + long_id.substr(0, 200) + R"("})"}, 0},
      {"another message of the chat", {R"({"type":"delta","chatId":"A","messageId":"m1"})"},
       R"({"type":"delta","chatId":"A","messageId":"m2"})", {R"({"type":"delta","chatId":"A","messageId":"m2"})"}, 1},
      {"a member fewer", {R"({"type":"delta","chatId":"A","messageId":"m1"})"}, R"({"type":"delta","chatId":"A"})",
       {R"({"type":"delta","chatId":"A"})"}, 1},
      {"a member more", {R"({"type":"delta","chatId":"A"})"}, R"({"type":"delta","chatId":"A","id":"d1"})",
       {R"({"type":"delta","chatId":"A","id":"d1"})"}, 1},
      {"the chat's delta not the newest event",
       {R"({"type":"delta","chatId":"A","messageId":"m1"})", R"({"type":"delta","chatId":"B","messageId":"m9"})"},
       R"({"type":"delta","chatId":"A","messageId":"m1"})",
       {R"({"type":"delta","chatId":"B","messageId":"m9"})", R"({"type":"delta","chatId":"A","messageId":"m1"})"}, 1},
      {"another event alike but for its type", {R"({"type":"started","chatId":"A"})"},
       R"({"type":"delta","chatId":"A"})", {R"({"type":"started","chatId":"A"})", R"({"type":"delta","chatId":"A"})"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { service.state().inputs.lock()->inbox.chat_events.clear(); }
    // The preparation queues wake-ups too. They are taken out before the delta is given, so the
    // last count belongs to that delta alone.
    for (const std::string& event : c.before) forward_questions_to_pets(service, json(event));
    (void)wakes();
    forward_questions_to_pets(service, json(c.delta));
    EXPECT_EQ(queued(), c.queued);
    EXPECT_EQ(wakes(), c.woken);
  }
}

TEST_F(PetInboxTest, TheOldestEventsGoPastTheLimit) {
  // One event more than fits: of e1 to e257 the oldest goes and e2 to e257 remain, 256 in all.
  // "started" events do not fold, so each of them takes a place.
  for (int at = 1; at <= 257; ++at) {
    forward_questions_to_pets(service, json(R"({"type":"started","id":"e)" + std::to_string(at) + R"("})"));
  }
  const auto events = queued();
  ASSERT_EQ(events.size(), kMostPetChatEvents);
  EXPECT_EQ(events.front(), R"({"type":"started","id":"e2"})");
  EXPECT_EQ(events.back(), R"({"type":"started","id":"e257"})");
}

TEST_F(PetInboxTest, ChatEventsAreReducedToWhatThePetsRead) {
  const std::string long_id(300, 'c');
  // Each of these characters takes two bytes in UTF-8, so a cut at 200 characters keeps 400 bytes;
  // a cut by bytes could split one in half.
  const std::string accented = [] {
    std::string made;
    for (int at = 0; at < 300; ++at) made += "\xC3\xA9";
    return made;
  }();
  const std::string long_question(600, 'q');
  struct Case {
    const char* what;
    std::string event;
    std::optional<std::string> reduced;
  };
  // Ids of the event itself are kept only as text, so the numeric message id goes, while the id
  // inside a question's request keeps its number 7. A question always comes out with the full
  // shape: missing ids become null, a missing question becomes an empty one, and the text is cut
  // at 500 characters.
  const Case cases[] = {
      {"keys in their order, others left out",
       R"({"id":"q1","messageId":"m1","extra":1,"chatId":"c1","type":"started"})",
       R"({"type":"started","chatId":"c1","messageId":"m1","id":"q1"})"},
      {"a long chat id is cut, a numeric message id left out",
       R"({"type":"finished","chatId":")" + long_id + R"(","messageId":7})",
       R"({"type":"finished","chatId":")" + long_id.substr(0, 200) + R"("})"},
      {"the cut counts characters", R"({"type":"delta","chatId":")" + accented + R"("})",
       R"({"type":"delta","chatId":")" + accented.substr(0, 400) + R"("})"},
      {"a question without questions", R"({"type":"native-question","chatId":"c1"})",
       R"({"type":"native-question","chatId":"c1","request":{"id":null,"chatId":null,"questions":[{"question":""}]}})"},
      {"a question keeps its first question, cut",
       R"({"type":"native-question","request":{"id":7,"chatId":"c2","other":1,"questions":[{"question":")" +
           long_question + R"("},{"question":"second"}]}})",
       R"({"type":"native-question","request":{"id":7,"chatId":"c2","questions":[{"question":")" +
           long_question.substr(0, 500) + R"("}]}})"},
      {"an event the pets do not follow", R"({"type":"message","chatId":"c1"})", std::nullopt},
      {"an event without a type", R"({"chatId":"c1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reduced = reduce_chat_event(json(c.event).as_object());
    ASSERT_EQ(reduced.has_value(), c.reduced.has_value());
    if (reduced) {
      EXPECT_EQ(text(*reduced), *c.reduced);
    }
  }
  forward_questions_to_pets(service, json(R"({"type":"message","chatId":"c1"})"));
  // Anything that is not an object is passed over without an exception and without an entry.
  forward_questions_to_pets(service, json("5"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(PetInboxTest, OnlyValidBoundsOfThePetWindowAreKept) {
  struct Case {
    const char* window;
    const char* bounds;
    std::optional<Rect> kept;
  };
  // Another window's bounds, a zero width, a missing height and a coordinate far out of range are
  // all dropped. Negative and fractional places are kept, and both the object and the array form
  // are read.
  const Case cases[] = {
      {"main", R"({"x":1,"y":2,"width":3,"height":4})", std::nullopt},
      {"pet-assistant", R"({"x":1,"y":2,"width":0,"height":4})", std::nullopt},
      {"pet-assistant", R"({"x":100000,"y":2,"width":3,"height":4})", std::nullopt},
      {"pet-assistant", R"({"x":1,"y":2,"width":3})", std::nullopt},
      {"pet-assistant", R"({"x":-10.5,"y":2,"width":3,"height":4})", Rect{-10.5, 2, 3, 4}},
      {"pet-assistant", "[5,6,7,8]", Rect{5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.bounds);
    { service.state().inputs.lock()->inbox.window_bounds.reset(); }
    report_pet_window_bounds(service, c.window, json(c.bounds));
    EXPECT_EQ(bounds(), c.kept);
  }
}

}  // namespace
}  // namespace brackmoor::pets::service_tests
