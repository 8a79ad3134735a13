// Keys and pointer input for a page: key chords such as "Enter",
// "Shift+Tab" or "Control+a" parsed into DevTools key events, the live
// view's input and its checks, the clamps that keep points and scroll
// distances in range, and the two senders that put key and mouse events on
// a page's session.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/page_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brackmoor::browser {

/// The DevTools `modifiers` bits.
inline constexpr std::uint32_t kModifierAlt = 1;
inline constexpr std::uint32_t kModifierControl = 2;
inline constexpr std::uint32_t kModifierMeta = 4;
inline constexpr std::uint32_t kModifierShift = 8;

/// The longest chord text, in bytes.
inline constexpr std::size_t kMaxChordBytes = 40;
/// The most characters one live-view text input carries.
inline constexpr std::size_t kMaxSurfaceTextChars = 20'000;
/// How far one scroll or wheel turn goes at most, either way, in CSS pixels.
inline constexpr double kMaxScrollDelta = 3'000;

/// One key chord as DevTools key events carry it.
struct KeyChord {
  std::string key;                    ///< the DevTools `key`
  std::string code;                   ///< the DevTools `code`; may be empty
  std::uint32_t key_code = 0;         ///< both virtual key codes; 0 when the key has none
  std::optional<std::string> text;    ///< what the key types, when it types anything
  std::uint32_t modifiers = 0;        ///< kModifierAlt | kModifierControl | ...
  std::vector<std::string> commands;  ///< the editing command of the key-down event, if any
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

/// `chord` ("Enter", "Shift+Tab", "Control+a", "+", "Control++") as a
/// KeyChord, or Operation "unsupported browser key".
std::expected<KeyChord, BrowserControllerError> parse_key_chord(std::string_view chord);

/// A mouse button of the live view.
enum class MouseButton : std::uint8_t { Left, Right };

/// The live view's input, in CSS pixels of the page's viewport.
struct SurfaceMove {
  double x = 0;
  double y = 0;
};
struct SurfaceClick {
  double x = 0;
  double y = 0;
  MouseButton button = MouseButton::Left;
  std::uint8_t click_count = 1;  ///< 0 counts as 1, more than 2 as 2
};
struct SurfaceScroll {
  double x = 0;
  double y = 0;
  double delta_x = 0;  ///< the wheel's distances
  double delta_y = 0;
};
struct SurfaceText {
  std::string text;
};
struct SurfaceKey {
  std::string chord;
};
using SurfaceInput = std::variant<SurfaceMove, SurfaceClick, SurfaceScroll, SurfaceText, SurfaceKey>;

/// A live-view input that passed its checks, with the chord of a key input parsed.
struct CheckedSurfaceInput {
  SurfaceInput input;
  std::optional<KeyChord> chord;  ///< for a SurfaceKey
};

/// The checks made before anything is locked: a text input holds 1 to
/// 20,000 characters (else Operation "browser text input is empty or too
/// long"); a key input's chord parses (else "unsupported browser key").
std::expected<CheckedSurfaceInput, BrowserControllerError> check_surface_input(SurfaceInput input);

/// (x, y) moved into 0..width-1 by 0..height-1 (0 when that side is 0); a
/// coordinate that is not finite becomes 0.
std::pair<double, double> clamp_point_to_viewport(std::uint32_t width, std::uint32_t height, double x, double y);

/// A scroll or wheel distance limited to -3,000..3,000; one that is not finite becomes 0.
double clamp_scroll_delta(double delta);

/// One Input.dispatchMouseEvent.
struct MouseInput {
  std::string type;                   ///< "mouseMoved", "mousePressed", "mouseReleased", "mouseWheel"
  double x = 0;
  double y = 0;
  std::optional<MouseButton> button;  ///< with it: "button", "buttons" and "clickCount"
  int click_count = 0;
  double delta_x = 0;                 ///< "mouseWheel" only
  double delta_y = 0;
};

/// The mouse events that carry a move, click or scroll of the live view to
/// its page, the point clamped into `viewport` (8,192 by 8,192 when none is
/// set): a move is one "mouseMoved"; a click one "mouseMoved" without
/// button, then for i from 1 to its click count (limited to 1..2) a
/// "mousePressed" and a "mouseReleased" with the button and clickCount i; a
/// scroll one "mouseWheel" with its distances clamped. None for text and keys.
std::vector<MouseInput> surface_mouse_inputs(const SurfaceInput& input, std::optional<PageViewport> viewport);

/// The parameters of the chord's key-down event: "type" ("keyDown" with a
/// text, "rawKeyDown" without), "modifiers", "key", "code", both virtual key
/// codes, "text" and "unmodifiedText" with a text, "commands" with one.
boost::json::object key_down_params(const KeyChord& chord);
/// The key-up event: "type" "keyUp", "modifiers", "key", "code", both key codes.
boost::json::object key_up_params(const KeyChord& chord);
/// The mouse event's parameters: "type", "x", "y"; with a button "button",
/// "buttons" (for "mousePressed" 1 left or 2 right, else 0) and
/// "clickCount"; for "mouseWheel" "deltaX" and "deltaY". No modifiers.
boost::json::object mouse_event_params(const MouseInput& input);

/// The chord's key-down then key-up event to `page`, each raced against
/// `cancel` with the token examined first: nothing, Cancelled, or Operation
/// with the failing command's text (the key-up is then not sent).
common::async::Task<std::expected<void, BrowserControllerError>> dispatch_key_chord(
    DevToolsSession page, common::async::CancellationToken cancel, KeyChord chord);

/// One mouse event to `page`, raced against `cancel` as dispatch_key_chord.
common::async::Task<std::expected<void, BrowserControllerError>> dispatch_mouse_input(
    DevToolsSession page, common::async::CancellationToken cancel, MouseInput input);

}  // namespace brackmoor::browser
