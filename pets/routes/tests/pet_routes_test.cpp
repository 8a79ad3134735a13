// The controller's routes and operations over real pet folders and a
// recording desktop: size previews, removing and installing pets, hitboxes,
// dragging and the mouse, opening notifications, the settings changes and
// the remote view.
#include "pets/routes/pet_routes.h"

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "pets/controller/pet_blocking.h"
#include "pets/controller/pet_controller.h"
#include "pets/controller/tests/support/recording_pet_desktop.h"
#include "pets/controller/tests/support/recording_pet_host.h"
#include "pets/library/pet_records.h"
#include "pets/library/tests/support/pet_test_support.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::pets::route_tests {
namespace {

namespace bj = boost::json;
namespace cj = common::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using testing::DesktopAnswer;
using testing::HostRequest;
using testing::WindowEvent;

// Calls handle_route and handle_operation straight on a PetController in the test's own thread,
// with no service loop between. Results are checked in the reply, the desktop's recorded requests
// and events, the settings the host saved, and the controller's own fields. Host, desktop and
// visible flag are shared, so a test may replace the controller and carry on with the same
// settings. Tests about the open window begin with enable(), which opens it and empties the
// recording; their expected positions are reckoned from where it then stands.
const std::string kFirstBuiltin(kBuiltinPets[0].key);
const std::vector<std::string> kCreated = {
    "window-create",           "window-op:pet-assistant:bounds", "window-op:pet-assistant:workspaces",
    "emit:pet-assistant:full", "emit:pet-assistant:full",        "window-op:pet-assistant:show"};

bj::value json(std::string_view text) {
  auto parsed = cj::parse(text);
  if (!parsed) throw std::runtime_error("bad JSON in a test: " + std::string(text));
  return std::move(*parsed);
}

std::string text(const bj::value& value) { return cj::to_string(value); }

// The controller is declared last and so destroyed first, while the runtime, host and desktop it
// was given are still there. Those have initialisers of their own and exist before the
// constructor's body runs.
class PetRoutesTest : public ::testing::Test {
 protected:
  PetRoutesTest() {
    testing::make_builtin_pets(builtin_folder());
    fs::create_directories(scratch.path() / "data");
    PetSettings settings = default_pet_settings();
    settings.selected_id = kFirstBuiltin;
    host->set_settings(settings);
    controller = make_controller(false);
  }

  fs::path builtin_folder() const { return scratch.path() / "runtime" / "data" / "pets"; }
  fs::path library_folder() const { return scratch.path() / "data" / "pets"; }

  /// A controller as the service makes it: unlocked, one 1920 x 1040 display.
  std::unique_ptr<PetController> make_controller(bool native_drag) {
    // Host, desktop and visible flag are the fixture's own, while the library and blocking parts
    // are new. A second controller therefore meets the saved settings but has read no pets yet.
    return std::make_unique<PetController>(
        PetControllerParts{.host = host,
                           .desktop = desktop,
                           .blocking = std::make_shared<PetBlocking>(runtime.executor()),
                           .request_scope = CancellationToken(),
                           .native_drag = native_drag,
                           .work_areas = {Rect{0, 0, 1920, 1040}},
                           .visible = visible,
                           .library = PetLibrary(library_folder(), builtin_folder()),
                           .limits = {}});
  }

  /// The route of the host method of that name; none for another name.
  PetOutcome<bj::value> route_with(const std::string& name, const bj::object& args) {
    const auto row = std::ranges::find(pet_routes(), name, &PetRouteRow::name);
    return handle_route(*controller, row == pet_routes().end() ? nullptr : row->route, args);
  }
  PetOutcome<bj::value> route(const std::string& name, std::string_view args = "{}") {
    return route_with(name, json(args).as_object());
  }
  PetOutcome<bj::value> operation(const std::string& name, std::string_view args = "{}") {
    return handle_operation(*controller, name, json(args).as_object());
  }

  /// Turns the Pet Assistant on: its window stands at (1544, 464), 360 x 560,
  /// with the pet at the bottom right. What the desktop saw is forgotten.
  void enable() {
    // The window ends at 1544 + 360 = 1904 and 464 + 560 = 1024, which is 16 short of the
    // display's 1920 and 1040.
    auto enabled = route("pets-configure", R"({"enabled":true})");
    if (!enabled) throw std::runtime_error("enabling failed: " + enabled.error());
    desktop->clear();
  }

  /// A pet folder to install from.
  fs::path pet_source(const std::string& id) {
    // Lies outside both the library and the built-in folder, so that the pet is listed because it
    // was installed and not because it was found there.
    const fs::path folder = scratch.path() / "chosen" / id;
    testing::make_pet_folder(folder, id, "Pet " + id, 1, "spritesheet.png", testing::legacy_sheet());
    return folder;
  }

  /// Installs a pet from a folder; its new key.
  std::string install(const std::string& id) {
    bj::object args;
    args["path"] = pet_source(id).string();
    auto installed = route_with("pets-install", args);
    if (!installed) throw std::runtime_error("install failed: " + installed.error());
    // Tests name pets by id, while the routes and settings take the key, which is also the pet's
    // folder name in the library.
    for (const PetEntry& entry : controller->library.entries) {
      if (entry.id == id) return entry.key;
    }
    throw std::runtime_error("installed pet not listed");
  }

  static std::size_t listed(const bj::value& reply) { return reply.at("pets").as_array().size(); }

  std::vector<std::string> trail() { return desktop->trail(); }
  std::string args_of(std::size_t request) { return text(desktop->requests().at(request).args); }

  common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  testing::ScratchFolder scratch;
  std::shared_ptr<testing::RecordingPetHost> host = std::make_shared<testing::RecordingPetHost>();
  std::shared_ptr<testing::RecordingPetDesktop> desktop = std::make_shared<testing::RecordingPetDesktop>();
  std::shared_ptr<std::atomic<bool>> visible = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PetController> controller;
};

// Size previews ---------------------------------------------------------------------

TEST_F(PetRoutesTest, PreviewSizeRefusesAnythingButANumberFromOneToTwo) {
  // With the window open, a size wrongly let through would show up as a request. The rows cover a
  // value past each end, 0.99 and 2.5, a number given as text, null and no size at all.
  enable();
  for (const char* args : {R"({"size":2.5})", R"({"size":"1.5"})", "{}", R"({"size":0.99})", R"({"size":null})"}) {
    SCOPED_TRACE(args);
    auto refused = route("pets-preview-size", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Pet size must be between 1× and 2×.");
  }
  EXPECT_TRUE(desktop->entries().empty());
  EXPECT_EQ(build_state(*controller, false).at("size"), bj::value(1));
}

TEST_F(PetRoutesTest, PreviewSizeKeepsTheWindowsBottomEdge) {
  enable();
  struct Case {
    const char* args;
    const char* bounds;
  };
  // The height is 560 at size 1 and grows by 104 for a whole step, so 1.5 gives 612. The top moves
  // up by the same amount: 412 + 612, 360 + 664 and 464 + 560 all come to 1024. The last row goes
  // down from 2, so it also shows that nothing drifts on the way back.
  const Case cases[] = {
      {R"({"size":1.5})",
       R"({"bounds":{"x":1544,"y":412,"width":360,"height":612},"window":"pet-assistant","op":"bounds"})"},
      {R"({"size":2})",
       R"({"bounds":{"x":1544,"y":360,"width":360,"height":664},"window":"pet-assistant","op":"bounds"})"},
      {R"({"size":1})",
       R"({"bounds":{"x":1544,"y":464,"width":360,"height":560},"window":"pet-assistant","op":"bounds"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    desktop->clear();
    auto previewed = route("pets-preview-size", c.args);
    ASSERT_TRUE(previewed) << previewed.error();
    EXPECT_EQ(text(*previewed), c.args);
    EXPECT_EQ(trail(), (std::vector<std::string>{"window-op:pet-assistant:bounds", "emit:pet-assistant:size"}));
    EXPECT_EQ(args_of(0), c.bounds);
    EXPECT_EQ(text(desktop->events().at(0).value), c.args);
  }
  // A preview is not saved.
  EXPECT_EQ(host->settings().size, 1.0);
}

// Removing and installing ----------------------------------------------------------------

TEST_F(PetRoutesTest, BuiltinAndUnknownPetsAreNotRemoved) {
  // The first read loads the library. A pet is already selected, so it saves nothing, and the
  // empty list of saves below covers both steps.
  ASSERT_TRUE(route("pets-state"));
  struct Case {
    std::string args;
    const char* refusal;
  };
  // The second built-in pet listed here is not the selected one: what protects it is being built
  // in, not being in use. A key that is a number is treated like a missing one.
  const Case cases[] = {
      {R"({"key":")" + kFirstBuiltin + R"("})",
       "Bundled pets stay installed. Turn off Pet Assistant or select another pet."},
      {R"({"key":")" + std::string(kBuiltinPets[3].key) + R"("})",
       "Bundled pets stay installed. Turn off Pet Assistant or select another pet."},
      {R"({"key":5})", "Pet not found."},
      {"{}", "Pet not found."},
      {R"({"key":"f51d6060-6060-4060-8060-0000000000ff"})", "Pet not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto refused = route("pets-remove", c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
  }
  EXPECT_TRUE(host->saved_settings().empty());
  EXPECT_TRUE(desktop->entries().empty());
  EXPECT_EQ(host->settings().selected_id, kFirstBuiltin);
}

TEST_F(PetRoutesTest, RemovingTheSelectedPetSelectsTheFirstBuiltinAndHidesBeforeRemoving) {
  // A built-in pet is selected at this point, so installing leaves the choice alone and the
  // configure call below has to make it.
  const std::string key = install("tabby");
  host->put_chat(ChatSnapshot{"c1", {MessageSnapshot{"m1", "assistant", "Done.", "done", {}, {}}}, {}, {}, false});
  host->set_current_chat("c1");
  ASSERT_TRUE(route("pets-configure", R"({"selectedId":")" + key + R"(","enabled":true})"));
  // The finished assistant message of the current chat became a notification when the pet went on;
  // the removal has to clear it.
  ASSERT_EQ(controller->book.notifications.size(), 1U);
  desktop->clear();

  // Filled while the hide request is being made, the moment at which the order can be seen: by
  // then the new selection is in the settings and the old pet's files are still on disk. Were the
  // files removed first, the window could still be showing a pet that is gone.
  std::vector<std::string> at_hide;
  desktop->on_request([&](const HostRequest& request) {
    if (request.name() != "window-op:pet-assistant:hide") return;
    at_hide.push_back(fs::exists(library_folder() / key) ? "pet files kept" : "pet files gone");
    at_hide.push_back(host->settings().selected_id);
  });
  auto removed = route("pets-remove", R"({"key":")" + key + R"("})");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(at_hide, (std::vector<std::string>{"pet files kept", kFirstBuiltin}));
  EXPECT_FALSE(fs::exists(library_folder() / key));
  EXPECT_TRUE(controller->book.notifications.empty());
  EXPECT_EQ(removed->at("settings").at("selectedId").as_string(), kFirstBuiltin);
  EXPECT_EQ(listed(*removed), kBuiltinPets.size());

  // The first built-in pet takes the window's place.
  std::vector<std::string> expected = {"window-op:pet-assistant:hide"};
  // The hide is followed by a full creation, with no destroy request between the two.
  expected.insert(expected.end(), kCreated.begin(), kCreated.end());
  EXPECT_EQ(trail(), expected);
  EXPECT_EQ(controller->loaded_pet_key, kFirstBuiltin);
}

TEST_F(PetRoutesTest, InstallSelectsTheNewPetOnlyWhenNoneIsSelected) {
  // Has to come before the selection is emptied: a first read with none selected would record a
  // built-in pet, and the `tabby` row would then no longer install into an empty selection.
  ASSERT_TRUE(route("pets-state"));
  struct Case {
    const char* id;
    std::string selected;
    bool selects;
  };
  const Case cases[] = {{"tabby", "", true}, {"moggy", kFirstBuiltin, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    PetSettings settings = default_pet_settings();
    settings.selected_id = c.selected;
    host->set_settings(settings);
    const std::string key = install(c.id);
    EXPECT_EQ(host->settings().selected_id, c.selects ? key : c.selected);
  }
  auto state = route("pets-state");
  ASSERT_TRUE(state);
  EXPECT_EQ(listed(*state), kBuiltinPets.size() + 2);
}

TEST_F(PetRoutesTest, InstallWithoutAPathAsksTheDialog) {
  const fs::path source = pet_source("tabby");
  struct Case {
    const char* what;
    const char* args;
    bool canceled;
    std::vector<std::string> chosen;
    const char* properties;
    std::size_t pets;
  };
  // `canceled` outweighs a path that came along with it. The folder dialog needs the boolean true;
  // the text "yes" gets the file dialog. The count is 5 for the built-in pets alone and 6 once the
  // chosen file has been installed.
  const Case cases[] = {
      {"a cancelled folder dialog", R"({"folder":true})", true, {source.string()}, R"(["openDirectory"])", 5},
      {"a folder dialog without a choice", R"({"folder":true})", false, {}, R"(["openDirectory"])", 5},
      {"a file dialog by default", "{}", true, {}, R"(["openFile"])", 5},
      {"a chosen pet.json", R"({"folder":"yes"})", false, {(source / "pet.json").string()}, R"(["openFile"])", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->clear();
    bj::array paths;
    for (const std::string& path : c.chosen) paths.emplace_back(path);
    desktop->answer("dialog-open", DesktopAnswer::value(bj::object{{"canceled", c.canceled}, {"filePaths", paths}}));
    auto installed = route("pets-install", c.args);
    // Giving up the dialog is no error: the route answers with the state as it stands.
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(listed(*installed), c.pets);
    ASSERT_EQ(desktop->requests().size(), 1U);
    EXPECT_EQ(args_of(0), std::string(R"({"title":"Install a Pet","properties":)") + c.properties +
                              R"(,"filters":[{"name":"Pet package","extensions":["zip","json"]}]})");
  }
}

// Hitboxes, pointer and drag ---------------------------------------------------------------------

TEST_F(PetRoutesTest, HitboxesChangeOnlyForFourValidRectangles) {
  // The rows build on each other: the first sets this rectangle and the refused ones have to leave
  // it as it was.
  const Rect kept{10, 20, 100, 120};
  struct Case {
    const char* args;
    std::vector<Rect> hitboxes;
  };
  // A list is taken whole or not at all. Five boxes are too many, and a width of 400 is too large,
  // while 360 × 664, the window at size 2, is accepted. A negative x and a size of 0 pass, and an
  // empty list clears the boxes.
  const Case cases[] = {
      {R"({"rects":[{"x":10,"y":20,"width":100,"height":120}]})", {kept}},
      {R"({"rects":[{"x":0,"y":0,"width":1,"height":1},{"x":0,"y":0,"width":1,"height":1},)"
       R"({"x":0,"y":0,"width":1,"height":1},{"x":0,"y":0,"width":1,"height":1},{"x":0,"y":0,"width":1,"height":1}]})",
       {kept}},
      {R"({"rects":[{"x":0,"y":0,"width":400,"height":10}]})", {kept}},
      {R"({"rects":[{"x":"0","y":0,"width":4,"height":10}]})", {kept}},
      {R"({"rects":"none"})", {kept}},
      {"{}", {kept}},
      {R"({"rects":[{"x":-5,"y":0,"width":360,"height":664},{"x":1,"y":2,"width":0,"height":0}]})",
       {Rect{-5, 0, 360, 664}, Rect{1, 2, 0, 0}}},
      {R"({"rects":[]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto answered = operation("hitboxes", c.args);
    ASSERT_TRUE(answered) << answered.error();
    // The answer is true even when the boxes were ignored, so the caller cannot tell from it.
    EXPECT_EQ(*answered, bj::value(true));
    EXPECT_EQ(controller->hitboxes, c.hitboxes);
  }
}

TEST_F(PetRoutesTest, TheWindowTakesTheMouseOverAHitboxEdgesIncluded) {
  enable();
  // The box spans 248 to 344 across and 448 to 552 down, in window coordinates.
  ASSERT_TRUE(operation("hitboxes", R"({"rects":[{"x":248,"y":448,"width":96,"height":104}]})"));
  struct Case {
    Point in_window;
    std::vector<std::string> ignore_mouse;
  };
  // The second row stands on the far corner, still inside, so nothing is sent. Half a unit further
  // right the mouse is let through, and the last row takes it back. The rows depend on this order,
  // because update_pointer sends a request here when the state changes, not on each call.
  const Case cases[] = {
      {{248, 448}, {"false"}},
      {{344, 552}, {}},
      {{344.5, 552}, {"true"}},
      {{300, 500}, {"false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_window.x);
    desktop->clear();
    // The pointer is in display coordinates, hence the window's corner is added: 248 becomes 1792
    // and 448 becomes 912.
    controller->pointer = Point{1544 + c.in_window.x, 464 + c.in_window.y};
    ASSERT_TRUE(update_pointer(*controller));
    std::vector<std::string> sent;
    for (const HostRequest& request : desktop->requests()) {
      ASSERT_EQ(request.name(), "window-op:pet-assistant:ignore-mouse");
      sent.push_back(text(request.args.at("value")));
    }
    EXPECT_EQ(sent, c.ignore_mouse);
  }
  // Without hit areas the mouse goes through everywhere...
  ASSERT_TRUE(operation("hitboxes", R"({"rects":[]})"));
  desktop->clear();
  controller->pointer = Point{1544 + 301, 464 + 500};
  // The last row left the mouse with the window, so having no boxes is a change, and one request
  // follows once the pointer is looked at again.
  ASSERT_TRUE(update_pointer(*controller));
  ASSERT_EQ(desktop->requests().size(), 1U);
  EXPECT_EQ(args_of(0), R"({"value":true,"window":"pet-assistant","op":"ignore-mouse"})");

  // ...but during a drag.
  desktop->clear();
  ASSERT_TRUE(operation("drag-start"));
  // Well away from the pet, and with no boxes set, so the drag is what holds the mouse.
  controller->pointer = Point{1544 + 10, 464 + 10};
  ASSERT_TRUE(update_pointer(*controller));
  for (const HostRequest& request : desktop->requests()) {
    EXPECT_NE(text(request.args), R"({"value":true,"window":"pet-assistant","op":"ignore-mouse"})")
        << "the window let the mouse through during a drag";
  }
  EXPECT_TRUE(controller->interactive);
}

TEST_F(PetRoutesTest, DraggingFlipsThePetPastTheMiddleAndSavesTheRoundedPlace) {
  enable();
  auto unmoved = operation("drag-move");
  ASSERT_TRUE(unmoved);
  EXPECT_EQ(*unmoved, bj::value(true));
  EXPECT_TRUE(desktop->entries().empty());

  // From the sprite's centre at the bottom right to the upper left of the display.
  controller->pointer = Point{1840, 964};
  auto started = operation("drag-start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, bj::value(true));
  controller->pointer = Point{700, 300};
  auto moved = operation("drag-move");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(trail(), (std::vector<std::string>{"window-op:pet-assistant:ignore-mouse", "window-op:pet-assistant:bounds",
                                               "emit:pet-assistant:placement"}));
  EXPECT_EQ(args_of(0), R"({"value":false,"window":"pet-assistant","op":"ignore-mouse"})");
  // At the start the pointer is 296 across and 500 down in the window. Now it is 700 - 636 = 64
  // and 300 - 240 = 60, the mirrored place: 360 - 296 = 64 and 560 - 500 = 60. The pet changes
  // sides inside the window, so the window has to shift for the sprite to stay under the pointer.
  EXPECT_EQ(args_of(1),
            R"({"bounds":{"x":636,"y":240,"width":360,"height":560},"window":"pet-assistant","op":"bounds"})");
  EXPECT_EQ(text(desktop->events().at(0).value), R"({"placement":{"side":"left","vertical":"top"}})");

  // The window keeps the mouse while the drag lasts, whatever the page says.
  desktop->clear();
  ASSERT_TRUE(operation("interactive", R"({"active":false})"));
  EXPECT_EQ(args_of(0), R"({"value":false,"window":"pet-assistant","op":"ignore-mouse"})");

  // The desktop reported where the window really went.
  controller->window = Rect{636.4, 240.6, 360, 560};
  auto ended = operation("drag-end");
  ASSERT_TRUE(ended) << ended.error();
  // Rounded to the nearest whole number: 636.4 gives 636 and 240.6 gives 241. The side and
  // vertical place are saved with it.
  EXPECT_EQ(host->settings().position, (PetPosition{636, 241, 360, 560, Side::Left, Vertical::Top}));

  desktop->clear();
  // The request that was overruled during the drag now takes effect, so ending the drag released
  // the mouse.
  ASSERT_TRUE(operation("interactive", R"({"active":false})"));
  EXPECT_EQ(args_of(0), R"({"value":true,"window":"pet-assistant","op":"ignore-mouse"})");

  // The next start places the window from the saved place.
  controller->unlocked = false;
  ASSERT_TRUE(set_unlocked(*controller, false));
  controller->unlocked = true;
  desktop->clear();
  ASSERT_TRUE(set_unlocked(*controller, true));
  EXPECT_EQ(trail(), kCreated);
  EXPECT_EQ(args_of(0), R"({"window":"pet-assistant","x":636,"y":241,"width":360,"height":560})");
}

TEST_F(PetRoutesTest, DragStartNeedsAPointerAndAWindow) {
  struct Case {
    const char* what;
    std::optional<Point> pointer;
    bool window;
    const char* refusal;
  };
  // With both missing, the pointer is the one reported. The row that opens the window comes last,
  // as enabling changes the shared host's settings, which a following row's controller would find
  // switched on.
  const Case cases[] = {
      {"no pointer and no window", std::nullopt, false, "Pointer position is not available yet."},
      {"no window", Point{1, 2}, false, "Pet window is unavailable."},
      {"no pointer", std::nullopt, true, "Pointer position is not available yet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller = make_controller(false);
    if (c.window) enable();
    controller->pointer = c.pointer;
    auto refused = operation("drag-start");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
    EXPECT_FALSE(controller->dragging);
  }
}

TEST_F(PetRoutesTest, NativeDragLeavesTheMouseAlone) {
  controller = make_controller(true);
  enable();
  controller->pointer = Point{1840, 964};
  auto started = operation("drag-start");
  ASSERT_TRUE(started);
  // False is a proper answer here, not a refusal: the controller takes no part in the drag, and
  // neither this request nor `interactive` reaches the desktop.
  EXPECT_EQ(*started, bj::value(false));
  ASSERT_TRUE(operation("interactive", R"({"active":true})"));
  EXPECT_TRUE(desktop->entries().empty());
  EXPECT_FALSE(controller->dragging);
}

// Notifications ----------------------------------------------------------------------

TEST_F(PetRoutesTest, OpenRemovesAFinishedNotificationAndKeepsARunningOne) {
  for (const char* chat : {"c1", "c2"}) {
    host->put_chat(ChatSnapshot{chat, {MessageSnapshot{"m1", "assistant", "Hi.", "done", {}, {}}}, {}, {}, false});
  }
  enable();
  struct Case {
    const char* what;
    const char* args;
    std::string opened;
    std::vector<std::string> left;
    std::string active;
  };
  // c2 (running) was added first, c1 (done) last and active.
  const Case cases[] = {
      {"a done notification goes", R"({"chatId":"c1"})", "c1", {"c2"}, "c2"},
      {"a running one stays", R"({"chatId":"c2"})", "c2", {"c2", "c1"}, "c1"},
      {"without a chat id the active one", "{}", "c1", {"c2"}, "c2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller->book.clear();
    upsert_notification(
        controller->book,
        PetNotification{"c2", "m-c2", PetNotificationPhase::Running, "", "Assistant", "Project", "Chat", {}});
    upsert_notification(
        controller->book,
        PetNotification{"c1", "m-c1", PetNotificationPhase::Done, "", "Assistant", "Project", "Chat", {}});
    desktop->clear();
    auto opened = operation("open", c.args);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(host->opened_chats().back(), c.opened);
    // The main window is brought up first and told of the chat after that. The light state for the
    // pet window comes last, when the book already has its new active notification.
    EXPECT_EQ(trail(),
              (std::vector<std::string>{"window-op:main:restore", "window-op:main:show", "window-op:main:focus",
                                        "emit:main:pet-open-chat", "emit:pet-assistant:light"}));
    EXPECT_EQ(text(desktop->events().at(0).value),
              R"({"type":"pet-open-chat","state":{},"messageId":"m-)" + c.opened + R"("})");
    // When c1 goes, the active place passes to c2; opening the running c2 changes neither the
    // order nor the active one.
    EXPECT_EQ(controller->book.order, c.left);
    EXPECT_EQ(controller->book.active, c.active);
    EXPECT_EQ(desktop->events().at(1).value.at("notification").at("chatId").as_string(), c.active);
  }

  desktop->clear();
  // The last row left c2 alone in the book. An unknown chat id is refused before the main window
  // is touched, and it does not fall back on the active notification.
  auto gone = operation("open", R"({"chatId":"c9"})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "This notification is no longer available.");
  EXPECT_TRUE(desktop->entries().empty());

  // A main window that does not show stops the opening before "focus"; the notification stays.
  desktop->answer("window-op:main:show", DesktopAnswer::error("Main window is gone."));
  auto unshown = operation("open", R"({"chatId":"c2"})");
  ASSERT_FALSE(unshown);
  EXPECT_EQ(unshown.error(), "Main window is gone.");
  EXPECT_EQ(trail(), (std::vector<std::string>{"window-op:main:restore", "window-op:main:show"}));
  EXPECT_EQ(controller->book.order, std::vector<std::string>{"c2"});
}

// Settings changes -------------------------------------------------------------------

TEST_F(PetRoutesTest, ConfigureRefusalsSaveNothing) {
  ASSERT_TRUE(route("pets-state"));
  struct Case {
    const char* args;
    const char* refusal;
  };
  // An empty selection gets past the check for installed pets; the last row fails because the pet
  // is to be on without one. The selection is judged before `enabled`, yet the emptied one is not
  // saved.
  const Case cases[] = {
      {R"({"size":"big"})", "Pet size must be between 1× and 2×."},
      {R"({"size":3})", "Pet size must be between 1× and 2×."},
      {R"({"selectedId":5})", "Choose an installed pet."},
      {R"({"selectedId":"f51d6060-6060-4060-8060-0000000000ff"})", "Choose an installed pet."},
      {R"({"enabled":"yes"})", "Invalid Pet Assistant setting."},
      {R"({"selectedId":"","enabled":true})", "Install and select a pet first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto refused = route("pets-configure", c.args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
  }
  EXPECT_TRUE(host->saved_settings().empty());
  EXPECT_TRUE(desktop->entries().empty());
}

TEST_F(PetRoutesTest, ConfigurePreviewsTheSizeBeforeALaterKeyFails) {
  enable();
  const auto saves = host->saved_settings().size();
  auto refused = route("pets-configure", R"({"size":1.5,"enabled":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid Pet Assistant setting.");
  // The size is applied before `enabled` is looked at, and is not taken back: the window and the
  // state stay at 1.5 while the settings keep 1.0.
  EXPECT_EQ(trail(), (std::vector<std::string>{"window-op:pet-assistant:bounds", "emit:pet-assistant:size"}));
  EXPECT_EQ(build_state(*controller, false).at("size"), bj::value(1.5));
  EXPECT_EQ(host->saved_settings().size(), saves);
  EXPECT_EQ(host->settings().size, 1.0);
}

TEST_F(PetRoutesTest, DisableTurnsThePetOffAndDestroysItsWindow) {
  enable();
  auto disabled = operation("disable");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(*disabled, bj::value(true));
  // The main window is shown before the pet window is hidden and destroyed, so that a window stays
  // in view throughout.
  EXPECT_EQ(trail(), (std::vector<std::string>{"emit:pet-assistant:light", "window-op:main:show",
                                               "window-op:pet-assistant:hide", "window-op:pet-assistant:destroy"}));
  EXPECT_FALSE(host->settings().enabled);
  EXPECT_FALSE(controller->window);
  EXPECT_FALSE(controller->loaded_pet);
  EXPECT_FALSE(visible->load());
}

TEST_F(PetRoutesTest, RequestsOutsideTheirNamesOrWhileLockedAreRefused) {
  ASSERT_TRUE(route("pets-state"));
  // Asked while unlocked and ready, so the name is the sole reason for the refusal.
  auto route_refused = route("pets-wiggle");
  ASSERT_FALSE(route_refused);
  EXPECT_EQ(route_refused.error(), "Unknown pet route.");
  auto operation_refused = operation("wiggle");
  ASSERT_FALSE(operation_refused);
  EXPECT_EQ(operation_refused.error(), "Unknown pet operation.");

  struct Case {
    const char* what;
    bool unlocked;
    bool ready;
    bool cancelled;
  };
  // Each row sets all three conditions, with one of them against the request, so the checks are
  // seen separately although they share one text.
  const Case cases[] = {
      {"locked", false, true, false}, {"not ready", true, false, false}, {"cancelled", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller->unlocked = c.unlocked;
    host->set_ready(c.ready);
    controller->request_scope = CancellationToken();
    if (c.cancelled) controller->request_scope.cancel("Gone.");
    auto refused = operation("state");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The workspace is locked or not ready.");
  }
}

TEST_F(PetRoutesTest, StateOperationCarriesThePetAndItsAtlas) {
  enable();
  auto state = operation("state");
  ASSERT_TRUE(state) << state.error();
  const bj::object& full = state->as_object();
  std::vector<std::string> keys;
  for (const auto& member : full) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"notification", "notifications", "nativeDrag", "placement", "size", "pet",
                                            "atlas"}));
  EXPECT_EQ(full.at("pet").at("id").as_string(), "violet-rabbit");
  EXPECT_TRUE(full.at("atlas").as_string().starts_with("data:image/png;base64,"));
  // The stored light state never takes the pet.
  EXPECT_FALSE(controller->state.contains("atlas"));
}

// The remote view --------------------------------------------------------------------

TEST_F(PetRoutesTest, RemotePetIsTheSelectedPetWhileTheAssistantIsOn) {
  auto off = remote_pet(*controller, true);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);

  enable();
  for (const bool include_sprite : {false, true}) {
    SCOPED_TRACE(include_sprite);
    auto shown = remote_pet(*controller, include_sprite);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_TRUE(*shown);
    const RemotePetView& view = **shown;
    EXPECT_EQ(view.id, "violet-rabbit");
    EXPECT_EQ(view.display_name, "Pet violet-rabbit");
    EXPECT_EQ(view.spritesheet_path, "spritesheet.png");
    EXPECT_EQ(view.sprite_version_number, 1);
    // The sheet's bytes come along just on request; otherwise the field is an empty string and the
    // rest of the view is the same.
    EXPECT_EQ(view.sprite, include_sprite ? testing::legacy_sheet() : std::string());
  }

  // While locked the answer is a success with nothing in it, unlike the pet window's operations,
  // which refuse.
  controller->unlocked = false;
  auto locked = remote_pet(*controller, false);
  ASSERT_TRUE(locked);
  EXPECT_FALSE(*locked);
  controller->unlocked = true;

  // A selection that does not load answers the library's error and keeps the loaded pet.
  PetSettings settings = host->settings();
  settings.selected_id = "f51d6060-6060-4060-8060-0000000000ff";
  // Written past the configure route, which would refuse a key that is not installed.
  host->set_settings(settings);
  auto broken = remote_pet(*controller, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Choose an installed pet.");
  // The failed load leaves the previous pet in place, so the key and the pet still belong
  // together.
  EXPECT_EQ(controller->loaded_pet_key, kFirstBuiltin);
  EXPECT_TRUE(controller->loaded_pet);
}

// The first read after a start, which loads the library and records the
// first built-in pet as the choice, answers as every later one: it neither
// shows the main window nor depends on the desktop answering.
TEST_F(PetRoutesTest, TheFirstReadRecordsTheDefaultPetWithoutAskingTheDesktop) {
  host->set_settings(default_pet_settings());
  controller = make_controller(false);
  // Prepared to fail, so a read that asked for the main window would be caught by this error.
  desktop->answer("window-op:main:show", DesktopAnswer::error("Main window is gone."));
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    auto view = remote_pet(*controller, false);
    ASSERT_TRUE(view) << view.error();
    EXPECT_FALSE(*view);
  }
  EXPECT_EQ(host->settings().selected_id, kFirstBuiltin);
  // Two reads and one save: the second finds the selection already made.
  EXPECT_EQ(host->saved_settings().size(), 1U);
  EXPECT_EQ(trail(), std::vector<std::string>{});

  // The same for the desktop's first state read.
  host->set_settings(default_pet_settings());
  // The old controller has already read its library, so seeing a first read again takes a new one
  // as well as emptied settings.
  controller = make_controller(false);
  auto state = route("pets-state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(host->settings().selected_id, kFirstBuiltin);
  EXPECT_EQ(trail(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brackmoor::pets::route_tests
