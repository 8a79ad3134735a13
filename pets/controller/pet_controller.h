// The pet controller: everything the engine knows about the one pet window
// ("pet-assistant") and what it decides the window shows. One instance,
// touched by the pet thread alone; it reaches the core through PetHost and
// the desktop through host requests and window events.
#pragma once

#include "common/async/cancellation_token.h"
#include "pets/controller/pet_host.h"
#include "pets/controller/pet_notifications.h"
#include "pets/library/pet_library.h"
#include "pets/records/pet_geometry.h"
#include "pets/records/pet_settings.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::pets {

class PetBlocking;

inline constexpr std::string_view kPetWindow = "pet-assistant";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPetStateChannel = "brackmoor:pet-state";
inline constexpr std::string_view kMainEventChannel = "brackmoor:event";
/// The pets' events for the main window's page. The engine holds them to its
/// table of page events (app-core/core/page_events.h) when it builds, as
/// this library sits beside the core and does not reach it.
inline constexpr std::string_view kPetOpenChatEvent = "pet-open-chat";
inline constexpr std::string_view kPetErrorEvent = "pet-error";

inline constexpr std::string_view kInvalidPetWindowText = "Invalid pet window.";
inline constexpr std::string_view kNoWorkAreaText = "No display work area is available.";
inline constexpr std::string_view kNoPointerText = "Pointer position is not available yet.";
inline constexpr std::string_view kWorkspaceLockedText = "The workspace is locked.";
inline constexpr std::string_view kWindowSilentText = "Native pet window did not respond.";
inline constexpr std::string_view kCancelledText = "Cancelled.";

/// The window's width, and its height and the sprite's box at size 1.
inline constexpr double kPetWindowWidth = 360;
inline constexpr double kPetWindowHeight = 560;
inline constexpr double kSpriteWidth = 96;
inline constexpr double kSpriteHeight = 104;

/// Where a drag began: the window, the pointer and the sprite's origin.
struct DragStart {
  Rect window;
  Point pointer;
  Point origin;
};

/// How long a host request may take before the window counts as silent.
struct PetHostLimits {
  std::chrono::milliseconds window = std::chrono::seconds(10);
  std::chrono::milliseconds dialog = std::chrono::seconds(600);
};

/// What the service hands the controller at its start.
struct PetControllerParts {
  std::shared_ptr<PetHost> host;
  std::shared_ptr<PetDesktop> desktop;
  std::shared_ptr<PetBlocking> blocking;
  common::async::CancellationToken request_scope;
  bool native_drag = false;
  std::vector<Rect> work_areas;
  std::shared_ptr<std::atomic<bool>> visible;
  PetLibrary library;
  PetHostLimits limits;
};

struct PetController {
  explicit PetController(PetControllerParts parts);
  /// A controller discarded without close() still hides what it showed: the
  /// visible flag is cleared and a window is destroyed, its answer ignored.
  ~PetController();
  PetController(const PetController&) = delete;
  PetController& operator=(const PetController&) = delete;

  std::shared_ptr<PetHost> host;
  std::shared_ptr<PetDesktop> desktop;
  std::shared_ptr<PetBlocking> blocking;
  PetHostLimits limits;
  common::async::CancellationToken request_scope;
  bool unlocked = true;
  bool native_drag = false;
  std::optional<Point> pointer;
  /// The window's bounds; none while no window exists.
  std::optional<Rect> window;
  std::vector<Rect> work_areas;
  std::shared_ptr<std::atomic<bool>> visible;
  bool dragging = false;
  DragStart drag_start;
  PetLibrary library;
  /// The library was read and the first selection made.
  bool initialised = false;
  PetNotificationBook book;
  std::vector<Rect> hitboxes;
  std::optional<LoadedPet> loaded_pet;
  std::optional<std::string> loaded_pet_key;
  std::optional<std::string> last_pointer_key;
  /// The last light state sent; never holds "pet" or "atlas".
  boost::json::object state;
  Side side = Side::Right;
  Vertical vertical = Vertical::Bottom;
  bool interactive = false;
  bool closed = false;
};

// Readiness -----------------------------------------------------------------

/// Unlocked, the core ready and the request's scope not cancelled.
bool pets_may_act(PetController& controller);
/// The request scope's reason, or "Cancelled.".
std::string cancelled_text(const common::async::CancellationToken& scope);
/// Drops the notifications and the loaded pet.
void forget_pet_and_notifications(PetController& controller);

// Geometry ------------------------------------------------------------------

/// The window's height for a pet size: round(560 + 104 (s - 1)).
double pet_window_height(double size);
/// The previewed size when one is held, else the settings' size.
double current_pet_size(PetController& controller);
/// The sprite's top-left corner inside the window for a size, on the
/// controller's side and vertical.
Point sprite_origin(const PetController& controller, double size);
/// A rectangle of w x h at (x, y) moved inside the work area, rounded.
Rect fit_into(double x, double y, double width, double height, const Rect& area);
/// Rounded to whole numbers, halves away from zero.
Rect rounded(const Rect& rect);
/// The window's rounded bounds with the pet's side and vertical, as the
/// settings keep the place.
PetPosition window_place(const PetController& controller);

// Window requests -------------------------------------------------------------

/// One host request, blocking the pet thread until the shell answers, the
/// limit passes ("Native pet window did not respond.") or the request
/// scope is cancelled (its reason).
PetOutcome<boost::json::value> pet_host_call(PetController& controller, std::string method,
                                             boost::json::object args, std::chrono::milliseconds limit);
/// "window-op" on the pet window, with "window" and "op" added after `args`.
PetOutcome<void> pet_window_op(PetController& controller, std::string_view op, boost::json::object args = {});
PetOutcome<void> create_pet_window(PetController& controller, std::string_view window, const Rect& bounds);
PetOutcome<void> set_pet_window_bounds(PetController& controller, const Rect& bounds);
PetOutcome<void> set_pet_ignore_mouse(PetController& controller, bool value);
PetOutcome<void> hide_pet_window(PetController& controller);
PetOutcome<void> apply_pet_visibility(PetController& controller);
PetOutcome<Rect> work_area_for_point(const PetController& controller, double x, double y);
PetOutcome<Point> pointer_position(const PetController& controller);
/// The dialog's chosen folder or file; none when the user cancelled.
PetOutcome<std::optional<std::string>> pick_pet_source(PetController& controller, bool folder);
PetOutcome<void> save_pet_settings(PetController& controller, PetSettings settings);
PetOutcome<void> open_chat_from_pet(PetController& controller, std::optional<std::string> chat_id,
                                    std::optional<std::string> message_id);
/// One window event on the desktop link.
PetOutcome<void> send_to_pet_window(PetController& controller, std::string_view window, std::string_view channel,
                                    boost::json::value value);

// Lifecycle -------------------------------------------------------------------

/// Reads the library once and selects the first built-in pet when none is
/// selected; a failed attempt is made again next time.
PetOutcome<void> initialise_pets(PetController& controller);
/// Brings the window in line with the settings.
PetOutcome<void> sync_window(PetController& controller);
/// Called once the controller's unlocked flag holds the new state.
PetOutcome<void> set_unlocked(PetController& controller, bool unlocked);
/// Ends the controller's window and forgets what it showed; once.
void close_controller(PetController& controller);

// State messages ----------------------------------------------------------------

/// The state object, with the pet and its atlas when asked and loaded.
boost::json::object build_state(PetController& controller, bool include_pet);
/// Refreshes the notifications, stores the light state and sends it.
PetOutcome<void> push_state(PetController& controller);
/// Sends the full state to the window.
PetOutcome<void> send_full_state(PetController& controller);
/// After a new pointer position: the mouse handling and the pointer message.
PetOutcome<void> update_pointer(PetController& controller);
/// "image/png" for a ".png" sheet (any letter case), else "image/webp".
std::string_view sprite_type(std::string_view spritesheet_path);

// Notifications -------------------------------------------------------------------

/// One chat event; the state is sent when a notification changed.
PetOutcome<void> handle_event(PetController& controller, boost::json::object event);
/// Drops the notifications of chats that are gone and sends the state.
PetOutcome<void> drop_missing_chat_notifications(PetController& controller);

}  // namespace brackmoor::pets
