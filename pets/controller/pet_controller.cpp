/*
 * Keeps the pet's window, picture and notifications in step with the stored settings. The
 * functions share one PetController, whose window field holds the last bounds the shell accepted
 * and is empty when there is no window. sync_window is the main path: it reads the settings, loads
 * the library and the pet, places the window, sends the state and shows or hides it. Requests to
 * the shell pass through pet_host_call, which blocks, so callers must not be on a run time thread.
 * Failures come back as text.
 */
#include "pets/controller/pet_controller.h"

#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "pets/controller/pet_blocking.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <utility>

namespace brackmoor::pets {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

namespace {

constexpr double kWindowRightGap = 376;  // the window's width and 16 to the work area's edge
constexpr double kWindowBottomGap = 16;
// A saved place smaller than these counts as this large when its right or bottom edge is used to
// set the new window.
constexpr double kAnchorWidth = 320;
constexpr double kAnchorHeight = 230;

std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

Task<PetOutcome<bj::value>> host_call_until(std::shared_ptr<PetDesktop> desktop, std::string method, bj::object args,
                                            std::chrono::milliseconds limit, CancellationToken scope) {
  Task<PetOutcome<bj::value>> request = desktop->host_request(std::move(method), std::move(args));
  Task<std::optional<PetOutcome<bj::value>>> timed = common::async::with_timeout(std::move(request), limit);
  // Two layers wrap the answer: no outer value means that the scope was cancelled, no inner one
  // that the limit passed, and what is left is the shell's own answer or error.
  auto raced = common::async::run_until_cancelled(scope, std::move(timed));
  auto outcome = co_await std::move(raced);
  if (!outcome) co_return refusal(cancelled_text(scope));
  if (!*outcome) co_return refusal(kWindowSilentText);
  co_return std::move(**outcome);
}

// Holding the shared pointer by value keeps the host alive until the save ends; open_through does
// the same.
Task<PetOutcome<void>> save_through(std::shared_ptr<PetHost> host, PetSettings settings) {
  Task<PetOutcome<void>> saving = host->save_settings(std::move(settings));
  co_return co_await std::move(saving);
}

Task<PetOutcome<bj::value>> open_through(std::shared_ptr<PetHost> host, std::optional<std::string> chat_id) {
  Task<PetOutcome<bj::value>> opening = host->open_chat(std::move(chat_id));
  co_return co_await std::move(opening);
}

bj::object window_op_args(std::string_view window, std::string_view op) {
  bj::object args;
  args["window"] = window;
  args["op"] = op;
  return args;
}

/// The squared distance from a point to the nearest point of a rectangle.
double distance_squared(const Rect& area, double x, double y) {
  // A point inside the area clamps to itself and measures 0; for an area at 0, 0 of 1920 by 1080,
  // the point 1930, 500 gives 100. std::clamp needs width and height not to be negative.
  const double nearest_x = std::clamp(x, area.x, area.x + area.width);
  const double nearest_y = std::clamp(y, area.y, area.y + area.height);
  return (x - nearest_x) * (x - nearest_x) + (y - nearest_y) * (y - nearest_y);
}

Point centre_of(const Rect& rect) { return Point{rect.x + rect.width / 2, rect.y + rect.height / 2}; }

/// Places and creates the window for the selected pet (a window that
/// existed is made again, at the place the settings keep).
PetOutcome<void> create_placed_window(PetController& controller, const PetSettings& settings) {
  if (controller.work_areas.empty()) return refusal(kNoWorkAreaText);
  const Rect& first = controller.work_areas.front();
  const double size = current_pet_size(controller);
  const double height = std::min(pet_window_height(size), first.height);
  double x = 0;
  double y = 0;
  if (!settings.position) {
    // With a first area at x 0 and 1920 wide this gives 1544.
    x = first.x + first.width - kWindowRightGap;
    // On an area too short for the window the difference is negative, and the zero keeps the
    // window at the area's top edge.
    y = first.y + std::max(first.height - (kPetWindowHeight + kSpriteHeight * (size - 1) + kWindowBottomGap), 0.0);
  } else {
    const PetPosition& place = *settings.position;
    x = place.x + (controller.side == Side::Right ? std::max(place.width, kAnchorWidth) - kPetWindowWidth : 0.0);
    // A bottom anchor keeps the lower edge still when the height changes: a place at y 500 and 400
    // high ends at 900, so a window 450 high starts at 450. The right side works the same way with
    // the width.
    y = place.y + (controller.vertical == Vertical::Bottom ? std::max(place.height, kAnchorHeight) - height : 0.0);
  }
  auto area = work_area_for_point(controller, x, y);
  if (!area) return std::unexpected(std::move(area.error()));
  const Rect bounds = fit_into(x, y, kPetWindowWidth, height, *area);
  if (auto created = create_pet_window(controller, kPetWindow, bounds); !created) return created;
  if (!settings.position) {
    // Read from the host again so that only the position differs from what is stored. window_place
    // needs the window that was just created.
    PetSettings placed = controller.host->settings();
    placed.position = window_place(controller);
    if (auto saved = save_pet_settings(controller, std::move(placed)); !saved) return saved;
  }
  return send_full_state(controller);
}

}  // namespace

// A null visible is replaced by a new flag, so the other functions use it unchecked; host, desktop
// and blocking are used unchecked too and must be given.
PetController::PetController(PetControllerParts parts)
    : host(std::move(parts.host)),
      desktop(std::move(parts.desktop)),
      blocking(std::move(parts.blocking)),
      limits(parts.limits),
      request_scope(std::move(parts.request_scope)),
      native_drag(parts.native_drag),
      work_areas(std::move(parts.work_areas)),
      visible(parts.visible ? std::move(parts.visible) : std::make_shared<std::atomic<bool>>(false)),
      library(std::move(parts.library)) {}

PetController::~PetController() {
  if (closed) return;
  visible->store(false);
  if (!window) return;
  window.reset();
  // Waiting on the shell can rethrow what its coroutine threw, and an exception leaving a
  // destructor ends the process.
  try {
    (void)pet_window_op(*this, "destroy");
  } catch (...) {
    // The run time is going away with the controller; nothing is left to tell.
  }
}

// Readiness -------------------------------------------------------------------

bool pets_may_act(PetController& controller) {
  // sync_window and pick_pet_source ask this again after blocking, because a lock or a
  // cancellation can come while they wait.
  return controller.unlocked && controller.host->is_ready() && !controller.request_scope.is_cancelled();
}

std::string cancelled_text(const CancellationToken& scope) {
  return scope.reason().value_or(std::string(kCancelledText));
}

// With the key empty, the next sync_window that shows a pet loads it again and makes its window
// anew.
void forget_pet_and_notifications(PetController& controller) {
  controller.book.clear();
  controller.loaded_pet.reset();
  controller.loaded_pet_key.reset();
}

// Geometry --------------------------------------------------------------------

double pet_window_height(double size) { return std::round(kPetWindowHeight + kSpriteHeight * (size - 1)); }

// A size in the state wins over the stored one. push_state keeps the size it sends in the state,
// so after it the state answers until that entry changes.
double current_pet_size(PetController& controller) {
  const auto previewed = controller.state.find("size");
  if (previewed != controller.state.end() && previewed->value().is_number()) {
    return previewed->value().to_number<double>();
  }
  return controller.host->settings().size;
}

Point sprite_origin(const PetController& controller, double size) {
  const double height = controller.window ? controller.window->height : kPetWindowHeight;
  // The sprite sits 16 from the side and 8 from the top or bottom that anchors it, so a larger
  // size grows away from that corner.
  const double x = controller.side == Side::Left ? 16 : (kPetWindowWidth - 16) - kSpriteWidth * size;
  const double y = controller.vertical == Vertical::Top ? 8 : (height - 8) - kSpriteHeight * size;
  return Point{x, y};
}

Rect fit_into(double x, double y, double width, double height, const Rect& area) {
  // Only the position is fitted, never the size. In an area from 0 to 1000, a window 360 wide
  // asked for at 900 goes to 640; one 1200 wide has no room to move and starts at 0.
  const double fitted_x = std::round(std::min(std::max(x, area.x), area.x + std::max(area.width - width, 0.0)));
  const double fitted_y = std::round(std::min(std::max(y, area.y), area.y + std::max(area.height - height, 0.0)));
  return Rect{fitted_x, fitted_y, width, height};
}

Rect rounded(const Rect& rect) {
  return Rect{std::round(rect.x), std::round(rect.y), std::round(rect.width), std::round(rect.height)};
}

PetPosition window_place(const PetController& controller) {
  const Rect kept = rounded(controller.window.value_or(Rect{}));
  return PetPosition{.x = kept.x,
                     .y = kept.y,
                     .width = kept.width,
                     .height = kept.height,
                     .side = controller.side,
                     .vertical = controller.vertical};
}

// Window requests ---------------------------------------------------------------

PetOutcome<bj::value> pet_host_call(PetController& controller, std::string method, bj::object args,
                                    std::chrono::milliseconds limit) {
  return controller.blocking->block_on(
      host_call_until(controller.desktop, std::move(method), std::move(args), limit, controller.request_scope));
}

PetOutcome<void> pet_window_op(PetController& controller, std::string_view op, bj::object args) {
  args["window"] = kPetWindow;
  args["op"] = op;
  auto answered = pet_host_call(controller, "window-op", std::move(args), controller.limits.window);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return {};
}

PetOutcome<void> create_pet_window(PetController& controller, std::string_view window, const Rect& bounds) {
  if (window != kPetWindow) return refusal(kInvalidPetWindowText);
  bj::object args;
  args["window"] = kPetWindow;
  args["x"] = pet_number(bounds.x);
  args["y"] = pet_number(bounds.y);
  args["width"] = pet_number(bounds.width);
  args["height"] = pet_number(bounds.height);
  auto created = pet_host_call(controller, "window-create", std::move(args), controller.limits.window);
  if (!created) return std::unexpected(std::move(created.error()));
  // A new window takes its bounds even when they equal the old window's.
  controller.window.reset();
  if (auto placed = set_pet_window_bounds(controller, bounds); !placed) return placed;
  (void)pet_window_op(controller, "workspaces");
  return {};
}

PetOutcome<void> set_pet_window_bounds(PetController& controller, const Rect& bounds) {
  if (controller.window && *controller.window == bounds) return {};
  bj::object args;
  args["bounds"] = rect_json(bounds);
  if (auto moved = pet_window_op(controller, "bounds", std::move(args)); !moved) return moved;
  // Recorded only after the shell accepts, so a failed move is tried again next time instead of
  // being taken for done by the comparison above.
  controller.window = bounds;
  return {};
}

PetOutcome<void> set_pet_ignore_mouse(PetController& controller, bool value) {
  if (!controller.window) return {};
  bj::object args;
  args["value"] = value;
  return pet_window_op(controller, "ignore-mouse", std::move(args));
}

PetOutcome<void> hide_pet_window(PetController& controller) {
  // Lowered before the request, so the flag is down even when hiding fails; apply_pet_visibility
  // raises it only after the show succeeds.
  controller.visible->store(false);
  if (!controller.window) return {};
  return pet_window_op(controller, "hide");
}

PetOutcome<void> apply_pet_visibility(PetController& controller) {
  if (pets_may_act(controller)) {
    if (auto shown = pet_window_op(controller, "show"); !shown) return shown;
    controller.visible->store(true);
    return {};
  }
  return hide_pet_window(controller);
}

PetOutcome<Rect> work_area_for_point(const PetController& controller, double x, double y) {
  const auto& areas = controller.work_areas;
  if (areas.empty()) return refusal(kNoWorkAreaText);
  std::size_t nearest = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t at = 0; at < areas.size(); ++at) {
    const double distance = distance_squared(areas[at], x, y);
    if (distance < best) {
      best = distance;
      nearest = at;
    }
  }
  return areas[nearest];
}

PetOutcome<Point> pointer_position(const PetController& controller) {
  if (!controller.pointer) return refusal(kNoPointerText);
  return *controller.pointer;
}

PetOutcome<std::optional<std::string>> pick_pet_source(PetController& controller, bool folder) {
  bj::object args;
  args["title"] = "Install a Pet";
  args["properties"] = bj::array{folder ? "openDirectory" : "openFile"};
  bj::object filter;
  filter["name"] = "Pet package";
  filter["extensions"] = bj::array{"zip", "json"};
  args["filters"] = bj::array{std::move(filter)};
  auto answered = pet_host_call(controller, "dialog-open", std::move(args), controller.limits.dialog);
  if (!answered) return std::unexpected(std::move(answered.error()));
  // The dialog can stay open long enough for a lock to happen; the chosen path is then not
  // returned.
  if (!pets_may_act(controller)) return refusal(kWorkspaceLockedText);
  const bj::object* answer = answered->if_object();
  // An empty optional is a success that means nothing was chosen; a cancelled dialog and an answer
  // without a usable path end the same way.
  if (!answer) return std::optional<std::string>();
  const auto canceled = answer->find("canceled");
  if (canceled != answer->end() && canceled->value().is_bool() && canceled->value().get_bool()) {
    return std::optional<std::string>();
  }
  const auto paths = answer->find("filePaths");
  if (paths == answer->end() || !paths->value().is_array()) return std::optional<std::string>();
  const bj::array& chosen = paths->value().get_array();
  if (chosen.empty() || !chosen.front().is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(chosen.front().get_string()));
}

namespace {

// The settings stored through the core, and nothing more.
PetOutcome<void> store_pet_settings(PetController& controller, PetSettings settings) {
  // The save itself does not race the scope and has no limit, so this is the last point here where
  // cancellation stops it.
  if (controller.request_scope.is_cancelled()) return refusal(cancelled_text(controller.request_scope));
  return controller.blocking->block_on(save_through(controller.host, std::move(settings)));
}

}  // namespace

PetOutcome<void> save_pet_settings(PetController& controller, PetSettings settings) {
  const bool turned_off = !settings.enabled;
  if (auto saved = store_pet_settings(controller, std::move(settings)); !saved) return saved;
  // This asks what was saved, not what changed: saving settings that are already off shows the
  // main window again. A failed show is returned although the settings are already stored.
  if (turned_off && controller.host->is_ready()) {
    auto shown = pet_host_call(controller, "window-op", window_op_args(kMainWindow, "show"), controller.limits.window);
    if (!shown) return std::unexpected(std::move(shown.error()));
  }
  return {};
}

PetOutcome<void> open_chat_from_pet(PetController& controller, std::optional<std::string> chat_id,
                                    std::optional<std::string> message_id) {
  if (!pets_may_act(controller)) return refusal(kWorkspaceLockedText);
  auto opened = controller.blocking->block_on(open_through(controller.host, std::move(chat_id)));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The chat is opened first, then the window brought forward in this order; a failure on the way
  // means that the event below is not sent.
  for (const std::string_view op : {"restore", "show", "focus"}) {
    auto answered = pet_host_call(controller, "window-op", window_op_args(kMainWindow, op), controller.limits.window);
    if (!answered) return std::unexpected(std::move(answered.error()));
  }
  bj::object event;
  event["type"] = kPetOpenChatEvent;
  event["state"] = std::move(*opened);
  event["messageId"] = message_id ? bj::value(*message_id) : bj::value(nullptr);
  return send_to_pet_window(controller, kMainWindow, kMainEventChannel, bj::value(std::move(event)));
}

PetOutcome<void> send_to_pet_window(PetController& controller, std::string_view window, std::string_view channel,
                                    bj::value value) {
  return controller.desktop->emit(std::string(window), std::string(channel), std::move(value));
}

// Lifecycle ---------------------------------------------------------------------

PetOutcome<void> initialise_pets(PetController& controller) {
  if (controller.initialised) return {};
  if (auto loaded = load_pet_library(controller.library); !loaded) return refusal(loaded.error().text);
  PetSettings settings = controller.host->settings();
  if (settings.selected_id.empty() && !controller.library.builtin_pets.empty()) {
    // Only the default choice is recorded: the Pet Assistant was not turned
    // off, so the main window is not shown, and the first read of the pets
    // (a remote one among them) asks nothing of the desktop.
    settings.selected_id = controller.library.builtin_pets.front().key;
    if (auto saved = store_pet_settings(controller, std::move(settings)); !saved) return saved;
  }
  // Set last, so a failed load or save leaves it false and the next call tries again.
  controller.initialised = true;
  return {};
}

PetOutcome<void> sync_window(PetController& controller) {
  const PetSettings settings = controller.host->settings();
  // Covers three cases: pets turned off, none chosen, and a time when they may not act. An
  // existing window is hidden in all of them but destroyed only when pets are turned off.
  if (!settings.enabled || settings.selected_id.empty() || !pets_may_act(controller)) {
    controller.dragging = false;
    controller.visible->store(false);
    if (controller.window) {
      if (auto hidden = pet_window_op(controller, "hide"); !hidden) return hidden;
    }
    if (settings.enabled) return {};
    const bool existed = controller.window.has_value();
    // Forgotten before the request, so a failed destroy still leaves the controller without a
    // window.
    controller.window.reset();
    if (existed) {
      if (auto destroyed = pet_window_op(controller, "destroy"); !destroyed) return destroyed;
    }
    controller.loaded_pet.reset();
    controller.loaded_pet_key.reset();
    return {};
  }
  // Only a pet to show needs the library; the first to need it reads it.
  if (auto ready = initialise_pets(controller); !ready) return ready;
  // The key alone is not enough: it is set before the window is made, so if there is no window the
  // other branch must run and create one.
  if (controller.loaded_pet_key == settings.selected_id && controller.window) {
    if (!controller.loaded_pet) {
      auto loaded = load_pet(controller.library, settings.selected_id);
      if (!loaded) return refusal(loaded.error().text);
      controller.loaded_pet = std::move(*loaded);
    }
  } else {
    auto loaded = load_pet(controller.library, settings.selected_id);
    if (!loaded) return refusal(loaded.error().text);
    controller.loaded_pet = std::move(*loaded);
    controller.loaded_pet_key = settings.selected_id;
    // Needed before the window is placed, since create_placed_window anchors by these two.
    controller.side = settings.position ? settings.position->side : Side::Right;
    controller.vertical = settings.position ? settings.position->vertical : Vertical::Bottom;
    if (auto created = create_placed_window(controller, settings); !created) return created;
  }
  // Nothing more is sent and the window is not shown if a lock came during the steps above.
  if (!pets_may_act(controller)) return {};
  if (auto sent = send_full_state(controller); !sent) return sent;
  if (controller.window) {
    // The centre chooses the area, not the corner. With areas from 0 to 1920 and from 1920 to
    // 3840, a window 360 wide at 1900 has its centre at 2080, so it moves to 1920 in the second.
    const Point centre = centre_of(*controller.window);
    auto area = work_area_for_point(controller, centre.x, centre.y);
    if (!area) return std::unexpected(std::move(area.error()));
    const Rect& now = *controller.window;
    if (auto placed = set_pet_window_bounds(controller, fit_into(now.x, now.y, now.width, now.height, *area));
        !placed) {
      return placed;
    }
  }
  return apply_pet_visibility(controller);
}

PetOutcome<void> set_unlocked(PetController& controller, bool unlocked) {
  // sync_window looks at controller.unlocked through pets_may_act, so that field must already be
  // true here for the pet to appear.
  if (unlocked) return sync_window(controller);
  forget_pet_and_notifications(controller);
  // Replacing the whole object also drops a previewed size, and the push below then takes the size
  // from the settings.
  controller.state = bj::object{{"notification", nullptr}, {"notifications", bj::array()}};
  if (auto pushed = push_state(controller); !pushed) return pushed;
  controller.dragging = false;
  return hide_pet_window(controller);
}

void close_controller(PetController& controller) {
  if (controller.closed) return;
  // Set first, so a second call and the destructor do nothing.
  controller.closed = true;
  controller.book.clear();
  controller.hitboxes.clear();
  controller.dragging = false;
  controller.loaded_pet.reset();
  controller.loaded_pet_key.reset();
  controller.visible->store(false);
  const bool existed = controller.window.has_value();
  controller.window.reset();
  if (existed) (void)pet_window_op(controller, "destroy");
}

// State messages ------------------------------------------------------------------

std::string_view sprite_type(std::string_view spritesheet_path) {
  // Goes by the ending alone, in upper or lower case: Cat.PNG is image/png, and any other ending
  // counts as image/webp.
  return common::text::ascii_lowered(spritesheet_path).ends_with(".png") ? "image/png" : "image/webp";
}

bj::object build_state(PetController& controller, bool include_pet) {
  // Starts from a copy, so entries already in the state pass through unless they are set again
  // below.
  bj::object state = controller.state;
  state["notification"] = active_notification_json(controller.book);
  state["notifications"] = notifications_json(controller.book);
  state["nativeDrag"] = controller.native_drag;
  bj::object placement;
  placement["side"] = side_name(controller.side);
  placement["vertical"] = vertical_name(controller.vertical);
  state["placement"] = std::move(placement);
  state["size"] = pet_number(current_pet_size(controller));
  if (include_pet && controller.loaded_pet) {
    const LoadedPet& pet = *controller.loaded_pet;
    state["pet"] = pet_manifest_json(pet.manifest);
    std::string atlas = "data:";
    atlas += sprite_type(pet.manifest.spritesheet_path);
    atlas += ";base64,";
    atlas += common::text::base64_encode(pet.sprite_sheet);
    state["atlas"] = std::move(atlas);
  }
  return state;
}

PetOutcome<void> push_state(PetController& controller) {
  refresh_notifications(controller.book, *controller.host);
  trim_notifications(controller.book);
  // Built without the pet, so the encoded picture is neither kept in the state nor sent with each
  // change; send_full_state is the one that sends it.
  controller.state = build_state(controller, false);
  if (!controller.window) return {};
  return send_to_pet_window(controller, kPetWindow, kPetStateChannel, bj::value(controller.state));
}

PetOutcome<void> send_full_state(PetController& controller) {
  return send_to_pet_window(controller, kPetWindow, kPetStateChannel, bj::value(build_state(controller, true)));
}

PetOutcome<void> update_pointer(PetController& controller) {
  if (controller.native_drag || !pets_may_act(controller) || !controller.window) return {};
  if (!controller.pointer) return refusal(kNoPointerText);
  const Point pointer = *controller.pointer;
  const Rect window = *controller.window;
  const double px = pointer.x - window.x;
  const double py = pointer.y - window.y;
  // During a drag the window takes the mouse even if the pointer is outside the hitboxes, which
  // are relative to the window and include their edges.
  bool takes_mouse = controller.dragging;
  if (!takes_mouse) {
    takes_mouse = std::any_of(controller.hitboxes.begin(), controller.hitboxes.end(), [&](const Rect& box) {
      return box.x <= px && px <= box.x + box.width && box.y <= py && py <= box.y + box.height;
    });
  }
  // The shell is told only when the answer changes, not at each pointer move.
  if (takes_mouse != controller.interactive) {
    controller.interactive = takes_mouse;
    if (auto set = set_pet_ignore_mouse(controller, !takes_mouse); !set) return set;
  }
  const double size = current_pet_size(controller);
  const Point origin = sprite_origin(controller, size);
  std::ostringstream key;
  // 17 digits tell any two doubles apart. With the default 6, 1234.56 and 1234.561 would give the
  // same key and the second move would not be sent.
  key.precision(17);
  key << pointer.x << ',' << pointer.y << ',' << window.x << ',' << window.y << ',' << side_name(controller.side)
      << ',' << vertical_name(controller.vertical);
  if (controller.last_pointer_key == key.str()) return {};
  controller.last_pointer_key = key.str();
  bj::object cursor;
  // Measured from the sprite's centre: a pointer right on it gives 0, and one to its left a
  // negative x.
  cursor["x"] = pet_number(px - origin.x - kSpriteWidth / 2 * size);
  cursor["y"] = pet_number(py - origin.y - kSpriteHeight / 2 * size);
  bj::object message;
  message["cursor"] = std::move(cursor);
  return send_to_pet_window(controller, kPetWindow, kPetStateChannel, bj::value(std::move(message)));
}

// Notifications ---------------------------------------------------------------------

PetOutcome<void> handle_event(PetController& controller, bj::object event) {
  if (!pets_may_act(controller)) return {};
  // A false answer ends this as a success without a push.
  if (!apply_chat_event(controller.book, *controller.host, std::move(event))) return {};
  return push_state(controller);
}

PetOutcome<void> drop_missing_chat_notifications(PetController& controller) {
  drop_missing_chats(controller.book, *controller.host);
  return push_state(controller);
}

}  // namespace brackmoor::pets
