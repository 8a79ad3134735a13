/*
 * Turns key chords and live-view pointer input into DevTools input commands and sends them to a
 * page. A chord text is split into modifiers and one key; the key comes from a table or is a
 * single character, and the modifiers then decide whether it still types text and which editing
 * command it carries. Live-view input is checked first, with its chord parsed at that point, and
 * pointer input becomes a list of mouse events with clamped positions. Builders turn chords and
 * mouse events into command parameters, and the senders race each command against a cancellation
 * token. Nothing is remembered between calls.
 */
#include "browser-controller/pages/key_chords.h"

#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/wait_steps.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace brackmoor::browser {

namespace {

namespace async = common::async;
namespace bj = boost::json;
namespace text = common::text;

constexpr const char* kUnsupportedKeyText = "unsupported browser key";
constexpr const char* kTextInputText = "browser text input is empty or too long";
constexpr const char* kKeyEventMethod = "Input.dispatchKeyEvent";
constexpr const char* kMouseEventMethod = "Input.dispatchMouseEvent";

// `chord_key` is the spelling matched in a chord, `key` the value sent to the page. They differ
// for "Space", which is sent as " ".
struct NamedKey {
  std::string_view chord_key;
  std::string_view key;
  std::string_view code;
  std::uint32_t key_code;
  std::string_view text;  // empty: the key types nothing
};

// Matching is exact, so "enter" finds no row and is then refused for being longer than one
// character. A row with empty text, such as Tab, ends up as a "rawKeyDown" event.
constexpr std::array<NamedKey, 15> kNamedKeys{{
    {"Enter", "Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", "Tab", 9, ""},
    {"Escape", "Escape", "Escape", 27, ""},
    {"Space", " ", "Space", 32, " "},
    {" ", " ", "Space", 32, " "},
    {"Backspace", "Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", "Home", 36, ""},
    {"End", "End", "End", 35, ""},
    {"PageUp", "PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", "PageDown", 34, ""},
}};

BrowserControllerError unsupported_key() { return BrowserControllerError::operation(kUnsupportedKeyText); }

struct ModifierName {
  std::string_view name;
  std::uint32_t bit;
};

constexpr std::array<ModifierName, 4> kModifiers{
    {{"Alt", kModifierAlt}, {"Control", kModifierControl}, {"Meta", kModifierMeta}, {"Shift", kModifierShift}}};

// Names match by exact spelling, so "control" is unknown. An empty name is unknown too, which is
// how a stray plus is refused: "Shift++a" yields the names "Shift" and "".
std::optional<std::uint32_t> modifier_bit(std::string_view name) {
  for (const ModifierName& modifier : kModifiers) {
    if (modifier.name == name) return modifier.bit;
  }
  return std::nullopt;
}

// The key part as a chord, before modifiers drop its text.
std::optional<KeyChord> key_of(std::string_view key, bool shift) {
  // The table goes first so that " " gets its code and key code 32; the single-character path
  // below would leave both unset.
  for (const NamedKey& named : kNamedKeys) {
    if (named.chord_key != key) continue;
    return KeyChord{.key = std::string(named.key),
                    .code = std::string(named.code),
                    .key_code = named.key_code,
                    .text = named.text.empty() ? std::nullopt : std::optional<std::string>(named.text),
                    .modifiers = 0,
                    .commands = {}};
  }
  // Otherwise exactly one character, and not a control character.
  if (key.empty() || text::utf8_sequence_length(key) != key.size()) return std::nullopt;
  const char32_t c = text::decode_utf8(key).front();
  if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
  KeyChord chord;
  // Shift changes the key but not the codes: "a" gives key "a" and "Shift+a" gives key "A", both
  // with code "KeyA" and key code 65.
  if (c >= 'a' && c <= 'z') {
    const char upper = static_cast<char>(c - 'a' + 'A');
    chord.key = std::string(1, shift ? upper : static_cast<char>(c));
    chord.code = std::string("Key") + upper;
    chord.key_code = static_cast<std::uint32_t>(upper);
  } else if (c >= 'A' && c <= 'Z') {
    chord.key = std::string(key);
    chord.code = "Key" + chord.key;
    chord.key_code = c;
  } else if (c >= '0' && c <= '9') {
    chord.key = std::string(key);
    chord.code = "Digit" + chord.key;
    // The character's own number serves as key code, 48 to 57 for "0" to "9".
    chord.key_code = c;
  } else {
    // Other characters, such as "/", keep an empty code and key code 0, and are carried by their
    // key and text alone.
    chord.key = std::string(key);
  }
  chord.text = chord.key;
  return chord;
}

// The editing command Control gives a single ASCII key, if any.
std::optional<std::string_view> editing_command(const KeyChord& chord) {
  // The size test keeps out named keys such as "Enter" and characters of several bytes.
  if ((chord.modifiers & kModifierControl) == 0 || chord.key.size() != 1) return std::nullopt;
  const auto byte = static_cast<unsigned char>(chord.key.front());
  if (byte >= 0x80) return std::nullopt;
  const bool shift = (chord.modifiers & kModifierShift) != 0;
  // Lower-casing makes "Control+a" and "Control+A" equal, so the Shift bit decides and not the
  // letter's case. "Control+Shift+z" arrives with key "Z", is matched as 'z' and gives "redo".
  switch (text::ascii_lower(static_cast<char>(byte))) {
    case 'a':
      return shift ? std::nullopt : std::optional<std::string_view>("selectAll");
    case 'c':
      return shift ? std::nullopt : std::optional<std::string_view>("copy");
    case 'v':
      return shift ? std::nullopt : std::optional<std::string_view>("paste");
    case 'x':
      return shift ? std::nullopt : std::optional<std::string_view>("cut");
    case 'z':
      return shift ? "redo" : "undo";
    default:
      return std::nullopt;
  }
}

// std::clamp cannot order a NaN, so it is replaced before clamping. An infinity becomes 0 as well,
// not the nearest limit.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0; }

double clamp_coordinate(double value, std::uint32_t side) {
  if (!std::isfinite(value)) return 0;
  // The last pixel is side - 1: with side 800, 900 becomes 799 and -5 becomes 0. Side 0 needs its
  // own case, since an upper bound of -1 would lie below the lower one, which std::clamp does not
  // allow.
  const double highest = side == 0 ? 0 : static_cast<double>(side) - 1;
  return std::clamp(value, 0.0, highest);
}

}  // namespace

std::expected<KeyChord, BrowserControllerError> parse_key_chord(std::string_view chord) {
  if (chord.empty() || chord.size() > kMaxChordBytes) return std::unexpected(unsupported_key());
  // Absent and empty differ here: absent means a chord without modifiers, while an empty part, as
  // in "+a" or "++", is looked up as a name and refused.
  std::optional<std::string_view> modifier_part;
  std::string_view key;
  // Plus is both separator and key, so the order of these tests matters. A bare "+" and a trailing
  // "++" must be caught before the general split, which would leave an empty key. "Control++"
  // becomes modifier "Control" and key "+".
  if (chord == "+") {
    key = chord;
  } else if (chord.ends_with("++")) {
    modifier_part = chord.substr(0, chord.size() - 2);
    key = "+";
  } else if (const std::size_t split = chord.rfind('+'); split != std::string_view::npos) {
    // Splitting at the last plus leaves the earlier ones to separate modifiers: "Control+Shift+z"
    // gives "Control+Shift" and "z". "Control+" gives an empty key, which key_of refuses.
    modifier_part = chord.substr(0, split);
    key = chord.substr(split + 1);
  } else {
    key = chord;
  }

  std::uint32_t modifiers = 0;
  if (modifier_part) {
    std::string_view rest = *modifier_part;
    // Each round takes the name up to the next plus, or all that remains when there is none. Bits
    // are combined with OR, so "Control+Shift" gives 2 | 8 = 10 and a repeated modifier changes
    // nothing.
    for (;;) {
      const std::size_t plus = rest.find('+');
      const std::optional<std::uint32_t> bit = modifier_bit(rest.substr(0, plus));
      if (!bit) return std::unexpected(unsupported_key());
      modifiers |= *bit;
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
  }

  std::optional<KeyChord> parsed = key_of(key, (modifiers & kModifierShift) != 0);
  if (!parsed) return std::unexpected(unsupported_key());
  // The modifiers must be stored before editing_command runs, because it reads Control and Shift
  // from the chord.
  parsed->modifiers = modifiers;
  // Shift alone keeps the text, so "Shift+a" types "A"; with Alt, Control or Meta the key is a
  // shortcut and types nothing.
  if ((modifiers & (kModifierAlt | kModifierControl | kModifierMeta)) != 0) parsed->text.reset();
  if (std::optional<std::string_view> command = editing_command(*parsed)) parsed->commands.emplace_back(*command);
  return std::move(*parsed);
}

std::expected<CheckedSurfaceInput, BrowserControllerError> check_surface_input(SurfaceInput input) {
  // The input is moved in first and examined there, so the pointers below refer into `checked`.
  // Moves, clicks and scrolls pass as they are; surface_mouse_inputs clamps their numbers later.
  CheckedSurfaceInput checked{.input = std::move(input), .chord = std::nullopt};
  if (const SurfaceText* typed = std::get_if<SurfaceText>(&checked.input)) {
    const std::size_t characters = text::count_scalars(typed->text);
    if (characters == 0 || characters > kMaxSurfaceTextChars) {
      return std::unexpected(BrowserControllerError::operation(kTextInputText));
    }
  } else if (const SurfaceKey* key = std::get_if<SurfaceKey>(&checked.input)) {
    std::expected<KeyChord, BrowserControllerError> chord = parse_key_chord(key->chord);
    if (!chord) return std::unexpected(std::move(chord.error()));
    checked.chord = std::move(*chord);
  }
  return checked;
}

std::pair<double, double> clamp_point_to_viewport(std::uint32_t width, std::uint32_t height, double x, double y) {
  return {clamp_coordinate(x, width), clamp_coordinate(y, height)};
}

double clamp_scroll_delta(double delta) {
  return std::clamp(finite_or_zero(delta), -kMaxScrollDelta, kMaxScrollDelta);
}

std::vector<MouseInput> surface_mouse_inputs(const SurfaceInput& input, std::optional<PageViewport> viewport) {
  const PageViewport bounds = viewport.value_or(PageViewport{.width = kMaxViewportSide, .height = kMaxViewportSide});
  // Builds an event with a clamped point and no button; without a button, mouse_event_params
  // leaves out the button members. The branches below add what their event needs.
  const auto at = [&](double x, double y, std::string type) {
    const auto [clamped_x, clamped_y] = clamp_point_to_viewport(bounds.width, bounds.height, x, y);
    return MouseInput{.type = std::move(type), .x = clamped_x, .y = clamped_y, .button = std::nullopt,
                      .click_count = 0, .delta_x = 0, .delta_y = 0};
  };
  std::vector<MouseInput> events;
  if (const auto* move = std::get_if<SurfaceMove>(&input)) {
    events.push_back(at(move->x, move->y, "mouseMoved"));
  } else if (const auto* click = std::get_if<SurfaceClick>(&input)) {
    events.push_back(at(click->x, click->y, "mouseMoved"));
    // The int type is spelled out because the count is a std::uint8_t and the bounds are int,
    // which std::clamp could not deduce as one type.
    const int clicks = std::clamp<int>(click->click_count, 1, 2);
    // A double click gives five events: the move, press and release with count 1, then press and
    // release with count 2. The rising count is what marks the second pair as a double click.
    for (int number = 1; number <= clicks; ++number) {
      for (const char* type : {"mousePressed", "mouseReleased"}) {
        MouseInput event = at(click->x, click->y, type);
        event.button = click->button;
        event.click_count = number;
        events.push_back(std::move(event));
      }
    }
  } else if (const auto* scroll = std::get_if<SurfaceScroll>(&input)) {
    MouseInput wheel = at(scroll->x, scroll->y, "mouseWheel");
    wheel.delta_x = clamp_scroll_delta(scroll->delta_x);
    wheel.delta_y = clamp_scroll_delta(scroll->delta_y);
    events.push_back(std::move(wheel));
  }
  return events;
}

bj::object key_down_params(const KeyChord& chord) {
  bj::object params;
  // A "keyDown" with text makes the browser enter the character as well, while "rawKeyDown"
  // reports just the key.
  params["type"] = chord.text ? "keyDown" : "rawKeyDown";
  params["modifiers"] = chord.modifiers;
  params["key"] = chord.key;
  params["code"] = chord.code;
  params["windowsVirtualKeyCode"] = chord.key_code;
  params["nativeVirtualKeyCode"] = chord.key_code;
  if (chord.text) {
    params["text"] = *chord.text;
    params["unmodifiedText"] = *chord.text;
  }
  if (!chord.commands.empty()) {
    bj::array commands;
    for (const std::string& command : chord.commands) commands.emplace_back(command);
    params["commands"] = std::move(commands);
  }
  return params;
}

// Text and commands are left out, so they take effect once, on the key-down.
bj::object key_up_params(const KeyChord& chord) {
  bj::object params;
  params["type"] = "keyUp";
  params["modifiers"] = chord.modifiers;
  params["key"] = chord.key;
  params["code"] = chord.code;
  params["windowsVirtualKeyCode"] = chord.key_code;
  params["nativeVirtualKeyCode"] = chord.key_code;
  return params;
}

bj::object mouse_event_params(const MouseInput& input) {
  bj::object params;
  params["type"] = input.type;
  params["x"] = input.x;
  params["y"] = input.y;
  if (input.button) {
    const bool right = *input.button == MouseButton::Right;
    params["button"] = right ? "right" : "left";
    // "buttons" is the set of buttons held after the event, 1 for left and 2 for right, so a
    // release reports 0.
    params["buttons"] = input.type != "mousePressed" ? 0 : right ? 2 : 1;
    params["clickCount"] = input.click_count;
  }
  if (input.type == "mouseWheel") {
    params["deltaX"] = input.delta_x;
    params["deltaY"] = input.delta_y;
  }
  return params;
}

namespace {

// One input command, raced against the token with the token first; its
// answer carries nothing wanted.
async::Task<std::expected<void, BrowserControllerError>> send_input(DevToolsSession page, std::string method,
                                                                    bj::object params,
                                                                    async::CancellationToken cancel) {
  async::Task<std::expected<bj::value, BrowserControllerError>> sending =
      command_unless_cancelled(std::move(page), std::move(method), std::move(params), std::move(cancel));
  std::expected<bj::value, BrowserControllerError> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, BrowserControllerError>();
}

}  // namespace

async::Task<std::expected<void, BrowserControllerError>> dispatch_key_chord(DevToolsSession page,
                                                                            async::CancellationToken cancel,
                                                                            KeyChord chord) {
  // `page` and `cancel` are copied for this send because the key-up needs them again.
  async::Task<std::expected<void, BrowserControllerError>> down_sent =
      send_input(page, kKeyEventMethod, key_down_params(chord), cancel);
  std::expected<void, BrowserControllerError> down = co_await std::move(down_sent);
  if (!down) co_return down;
  async::Task<std::expected<void, BrowserControllerError>> up_sent =
      send_input(page, kKeyEventMethod, key_up_params(chord), cancel);
  std::expected<void, BrowserControllerError> up = co_await std::move(up_sent);
  co_return up;
}

async::Task<std::expected<void, BrowserControllerError>> dispatch_mouse_input(DevToolsSession page,
                                                                              async::CancellationToken cancel,
                                                                              MouseInput input) {
  // This is a plain function handing on send_input's task. The parameters are built during the
  // call and passed by value, so the task does not refer to `input`.
  return send_input(std::move(page), kMouseEventMethod, mouse_event_params(input), std::move(cancel));
}

}  // namespace brackmoor::browser
