// Key chords, the live view's input and its clamps, the DevTools parameters
// of key and mouse events, and the senders against the fake browser: the
// bytes they write, the token examined first and a failing command ending
// the chord. Their effect in Chromium is checked in page_scripts_test.cpp,
// on the one browser those checks share.
#include "browser-controller/pages/key_chords.h"

#include "browser-controller/launch/tests/launch_fixture.h"
#include "common/json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace cj = common::json;

// Fed to the checks and clamps below as a coordinate or distance that is not finite, in both
// signs.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds the KeyChord a row expects, with the modifiers and commands left off where there are
// none. A `text` of std::nullopt means the key types nothing, which later turns its key-down into
// a rawKeyDown without text fields.
KeyChord chord(std::string key, std::string code, std::uint32_t key_code, std::optional<std::string> text,
               std::uint32_t modifiers = 0, std::vector<std::string> commands = {}) {
  // Designated initializers must follow the order in which KeyChord declares its fields, so
  // reordering that struct stops this from compiling.
  return KeyChord{.key = std::move(key),
                  .code = std::move(code),
                  .key_code = key_code,
                  .text = std::move(text),
                  .modifiers = modifiers,
                  .commands = std::move(commands)};
}

// ---- The chord grammar ----

TEST(KeyChords, ChordsParseIntoTheirKeyEvents) {
  // The whole KeyChord is compared, so a row also proves what is absent: Control+Shift+a expects
  // no commands, although Control+a expects selectAll.
  struct Case {
    std::string chord;
    KeyChord expected;
  };
  // Text survives Shift alone and is dropped once Control, Alt or Meta is held: Shift+Enter keeps
  // "\r", Alt+Enter loses it. Shift raises ASCII letters but leaves the rest, so Shift+a types "A"
  // while Shift+0 and Shift+é type "0" and "é". Letters carry the code of their capital, 65 for
  // both a and A. Editing commands come with Control and not Meta, and adding Shift leaves just
  // redo on z. A final plus is the key itself, so Control++ is Control with "+". Repeated
  // modifiers and their order make no difference.
  const std::vector<Case> cases = {
      {"Enter", chord("Enter", "Enter", 13, "\r")},
      {"Alt+Enter", chord("Enter", "Enter", 13, std::nullopt, kModifierAlt)},
      {"Shift+Enter", chord("Enter", "Enter", 13, "\r", kModifierShift)},
      {"Tab", chord("Tab", "Tab", 9, std::nullopt)},
      {"Shift+Tab", chord("Tab", "Tab", 9, std::nullopt, kModifierShift)},
      {"Space", chord(" ", "Space", 32, " ")},
      {" ", chord(" ", "Space", 32, " ")},
      {"Control+Space", chord(" ", "Space", 32, std::nullopt, kModifierControl)},
      {"Control+a", chord("a", "KeyA", 65, std::nullopt, kModifierControl, {"selectAll"})},
      {"Control+A", chord("A", "KeyA", 65, std::nullopt, kModifierControl, {"selectAll"})},
      {"Shift+a", chord("A", "KeyA", 65, "A", kModifierShift)},
      {"a", chord("a", "KeyA", 65, "a")},
      {"Z", chord("Z", "KeyZ", 90, "Z")},
      {"Control+c", chord("c", "KeyC", 67, std::nullopt, kModifierControl, {"copy"})},
      {"Control+v", chord("v", "KeyV", 86, std::nullopt, kModifierControl, {"paste"})},
      {"Control+x", chord("x", "KeyX", 88, std::nullopt, kModifierControl, {"cut"})},
      {"Control+z", chord("z", "KeyZ", 90, std::nullopt, kModifierControl, {"undo"})},
      {"Control+Shift+z", chord("Z", "KeyZ", 90, std::nullopt, kModifierControl | kModifierShift, {"redo"})},
      {"Shift+Control+Z", chord("Z", "KeyZ", 90, std::nullopt, kModifierControl | kModifierShift, {"redo"})},
      {"Control+Shift+a", chord("A", "KeyA", 65, std::nullopt, kModifierControl | kModifierShift)},
      {"Control+Shift+c", chord("C", "KeyC", 67, std::nullopt, kModifierControl | kModifierShift)},
      {"Control+b", chord("b", "KeyB", 66, std::nullopt, kModifierControl)},
      {"Meta+c", chord("c", "KeyC", 67, std::nullopt, kModifierMeta)},
      {"Meta+z", chord("z", "KeyZ", 90, std::nullopt, kModifierMeta)},
      {"Alt+Meta+Control+Shift+x",
       chord("X", "KeyX", 88, std::nullopt, kModifierAlt | kModifierMeta | kModifierControl | kModifierShift)},
      {"Control+Control+a", chord("a", "KeyA", 65, std::nullopt, kModifierControl, {"selectAll"})},
      {"+", chord("+", "", 0, "+")},
      {"Control++", chord("+", "", 0, std::nullopt, kModifierControl)},
      {"Shift++", chord("+", "", 0, "+", kModifierShift)},
      {"7", chord("7", "Digit7", 55, "7")},
      {"Shift+0", chord("0", "Digit0", 48, "0", kModifierShift)},
      {"Control+9", chord("9", "Digit9", 57, std::nullopt, kModifierControl)},
      {"é", chord("é", "", 0, "é")},
      {"Shift+é", chord("é", "", 0, "é", kModifierShift)},
      {"\u00A0", chord("\u00A0", "", 0, "\u00A0")},
      {"😀", chord("😀", "", 0, "😀")},
      {"~", chord("~", "", 0, "~")},
      {"Control+/", chord("/", "", 0, std::nullopt, kModifierControl)},
  };
  for (const Case& each : cases) {
    auto parsed = parse_key_chord(each.chord);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // chord after a failure. A row that does not parse therefore ends the test and hides the rows
    // after it.
    ASSERT_TRUE(parsed) << each.chord << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, each.expected) << each.chord;
  }
}

TEST(KeyChords, EveryNamedKeyHasItsCodes) {
  // These keys use one string as both key and code, so a single `key` field serves for the two.
  struct Named {
    std::string chord;
    std::string key;
    std::uint32_t key_code;
  };
  const std::vector<Named> keys = {
      {"Escape", "Escape", 27},       {"Backspace", "Backspace", 8}, {"Delete", "Delete", 46},
      {"ArrowUp", "ArrowUp", 38},     {"ArrowDown", "ArrowDown", 40}, {"ArrowLeft", "ArrowLeft", 37},
      {"ArrowRight", "ArrowRight", 39}, {"Home", "Home", 36},         {"End", "End", 35},
      {"PageUp", "PageUp", 33},       {"PageDown", "PageDown", 34},
  };
  for (const Named& each : keys) {
    // The Shift prefix checks two things at once: the modifier is carried through, and these keys
    // still have no text under it, unlike Enter.
    auto parsed = parse_key_chord("Shift+" + each.chord);
    ASSERT_TRUE(parsed) << each.chord;
    EXPECT_EQ(*parsed, chord(each.key, each.key, each.key_code, std::nullopt, kModifierShift)) << each.chord;
  }
}

TEST(KeyChords, ChordsOutsideTheGrammarAreUnsupported) {
  // Five times "Shift+" is 30 characters, "Alt+" makes 34, "Meta+" 39 and the "a" 40. It parses,
  // so neither the length of 40 nor the repeated modifiers can be what gets the next string
  // refused.
  std::string forty = "Shift+Shift+Shift+Shift+Shift+Alt+Meta+a";
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_TRUE(parse_key_chord(forty)) << forty;
  // 30 characters of "Shift+", 8 of "Alt+Alt+" and 3 of "Tab" make 41. Each part is valid by
  // itself, which leaves the length as the sole reason for refusal.
  const std::string forty_one = "Shift+Shift+Shift+Shift+Shift+Alt+Alt+Tab";
  ASSERT_EQ(forty_one.size(), 41u);
  // Names are matched with their case, so "control+a" and "enter" fail, and blanks are not
  // trimmed, so "Control+ a" fails too. A plus is a key only at the very start or right after a
  // modifier's separator: "+" and "Control++" parse, "++" and "Control++a" do not. The NUL entry
  // needs the constructor with a length, since a plain literal would end at the NUL and merely
  // repeat the empty string.
  const std::vector<std::string> refused = {
      "",
      forty_one,
      "++",
      "Control+",
      "+a",
      "Control++a",
      "Control+Shift++a",
      "control+a",
      "enter",
      "Super+A",
      "Ctrl+a",
      "Control+ a",
      "ab",
      "F1",
      "\t",
      "\r",
      "\x7f",
      "\u0085",  // a C1 control character
      "\u009f",
      "Shift+\u0085",
      std::string("\0", 1),
      "\xff",
      "\xc3",  // a character cut short
      "e\u0301",  // two characters, though one on screen
  };
  for (const std::string& each : refused) {
    auto parsed = parse_key_chord(each);
    ASSERT_FALSE(parsed) << "\"" << each << "\"";
    // Each refusal gives the same kind and text, whether the chord is too long, misspelt or not
    // valid UTF-8, so a caller cannot tell the causes apart.
    EXPECT_EQ(parsed.error().kind(), BrowserControllerErrorKind::Operation);
    EXPECT_EQ(parsed.error().text(), "browser operation failed: unsupported browser key") << each;
  }
}

// ---- The live view's input ----

TEST(KeyChords, SurfaceInputIsCheckedBeforeAnythingIsLocked) {
  // Built to exactly the limit. As "é" takes two bytes in UTF-8, this string has twice
  // kMaxSurfaceTextChars bytes, and a limit on bytes would refuse it.
  std::string most;
  for (std::size_t i = 0; i < kMaxSurfaceTextChars; ++i) most += "é";  // characters, not bytes, count
  auto whole = check_surface_input(SurfaceText{.text = most});
  ASSERT_TRUE(whole) << whole.error().text();
  // The text comes back unchanged inside the checked input, and `chord` stays empty because there
  // was no key to parse.
  EXPECT_EQ(std::get<SurfaceText>(whole->input).text, most);
  EXPECT_FALSE(whole->chord);
  // Both sides of the allowed range, no characters and one more than the limit, share one error
  // text.
  for (const std::string& text : {std::string(), most + "x"}) {
    auto refused = check_surface_input(SurfaceText{.text = text});
    ASSERT_FALSE(refused) << text.size();
    EXPECT_EQ(refused.error().text(), "browser operation failed: browser text input is empty or too long");
  }
  EXPECT_TRUE(check_surface_input(SurfaceText{.text = "x"}));

  // For a key, the check also parses the chord and hands the result on, so the caller has no need
  // to parse it again. A chord that does not parse fails the check with the parser's own text, as
  // the next case shows.
  auto key = check_surface_input(SurfaceKey{.chord = "Shift+Tab"});
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_TRUE(key->chord);
  EXPECT_EQ(*key->chord, chord("Tab", "Tab", 9, std::nullopt, kModifierShift));
  auto bad_key = check_surface_input(SurfaceKey{.chord = "Super+A"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text(), "browser operation failed: unsupported browser key");

  // Pointer input passes whatever its numbers are: infinity, NaN, points outside the viewport and
  // a click count of 0. Nothing is corrected at this stage; surface_mouse_inputs brings the values
  // into range when it builds the events.
  for (const SurfaceInput& pointer :
       {SurfaceInput(SurfaceMove{.x = kInfinity, .y = 1}),
        SurfaceInput(SurfaceClick{.x = -1, .y = 1e9, .button = MouseButton::Right, .click_count = 0}),
        SurfaceInput(SurfaceScroll{.x = 1, .y = 1, .delta_x = std::nan(""), .delta_y = 1e9})}) {
    auto checked = check_surface_input(pointer);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->chord);
  }
}

TEST(KeyChords, PointsAreClampedIntoTheViewport) {
  // `x` and `y` are the raw point, and `expected` is the pair that remains after clamping.
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    double x;
    double y;
    std::pair<double, double> expected;
  };
  // The range is 0 to size minus 1, so a height of 720 turns 99,999 into 719. Fractions inside the
  // range are kept: 12.5 stays, while 599.5 exceeds 599 and is cut to it. Values that are not
  // finite become 0, so positive infinity lands on the left edge and not the right. In the 0 by 0
  // row the bound has to be 0: subtracting 1 from an unsigned zero would wrap to 4,294,967,295 and
  // let the 5 through.
  const std::vector<Case> cases = {
      {1'280, 720, -10, 99'999, {0, 719}},
      {800, 600, 1'200, -5, {799, 0}},
      {800, 600, kInfinity, 10, {0, 10}},
      {800, 600, -kInfinity, std::nan(""), {0, 0}},
      {800, 600, 12.5, 599.5, {12.5, 599}},
      {0, 0, 5, 5, {0, 0}},
      {1, 1, 0.5, 0.25, {0, 0}},
      {8'192, 8'192, 9'000, 8'191.5, {8'191, 8'191}},
  };
  for (const Case& each : cases) {
    // An exact comparison of doubles works here since each expected value is exactly
    // representable. It would also expose a NaN that got through, because NaN equals nothing.
    EXPECT_EQ(clamp_point_to_viewport(each.width, each.height, each.x, each.y), each.expected)
        << each.width << "x" << each.height << " at " << each.x << "," << each.y;
  }
}

// Finite distances are held between -3,000 and 3,000 with their sign kept. Those that are not
// finite become 0, so an infinite distance scrolls nothing instead of going to the limit.
TEST(KeyChords, ScrollDistancesAreClamped) {
  EXPECT_EQ(clamp_scroll_delta(1e9), 3'000);
  EXPECT_EQ(clamp_scroll_delta(-1e9), -3'000);
  EXPECT_EQ(clamp_scroll_delta(3'000), 3'000);
  EXPECT_EQ(clamp_scroll_delta(-2'999.5), -2'999.5);
  EXPECT_EQ(clamp_scroll_delta(std::nan("")), 0);
  EXPECT_EQ(clamp_scroll_delta(kInfinity), 0);
  EXPECT_EQ(clamp_scroll_delta(-kInfinity), 0);
}

// Turns events into the JSON text of their parameters, so that one comparison covers the number of
// events, their order, the order of their fields and how numbers are written (5 becomes 5.0).
std::vector<std::string> written(const std::vector<MouseInput>& events) {
  std::vector<std::string> texts;
  for (const MouseInput& event : events) texts.push_back(cj::to_string(mouse_event_params(event)));
  return texts;
}

TEST(KeyChords, LiveViewPointerInputBecomesItsMouseEvents) {
  // With this viewport the largest point is 1279, 719, which is where the clamped expectations
  // below come from.
  const PageViewport hd{.width = 1'280, .height = 720};
  EXPECT_EQ(written(surface_mouse_inputs(SurfaceMove{.x = 5, .y = 6}, hd)),
            std::vector<std::string>{R"({"type":"mouseMoved","x":5.0,"y":6.0})"});
  // Before any viewport is set the bounds are 0 to 8,191.
  EXPECT_EQ(written(surface_mouse_inputs(SurfaceMove{.x = 99'999, .y = -1}, std::nullopt)),
            std::vector<std::string>{R"({"type":"mouseMoved","x":8191.0,"y":0.0})"});
  // A click moves the pointer to its target first, then presses and releases there, all three at
  // the same clamped point. The click count of 0 is raised to 1, so there is still one press.
  EXPECT_EQ(written(surface_mouse_inputs(
                SurfaceClick{.x = -10, .y = 99'999, .button = MouseButton::Left, .click_count = 0}, hd)),
            (std::vector<std::string>{
                R"({"type":"mouseMoved","x":0.0,"y":719.0})",
                R"({"type":"mousePressed","x":0.0,"y":719.0,"button":"left","buttons":1,"clickCount":1})",
                R"({"type":"mouseReleased","x":0.0,"y":719.0,"button":"left","buttons":0,"clickCount":1})",
            }));
  // A count of 5 is lowered to 2. The pairs count upwards, clickCount 1 and then 2, instead of
  // both carrying the total. `buttons` is the mask of what is held: 2 for the right button while
  // pressed, 0 once released.
  EXPECT_EQ(written(surface_mouse_inputs(
                SurfaceClick{.x = 1.5, .y = 2, .button = MouseButton::Right, .click_count = 5}, hd)),
            (std::vector<std::string>{
                R"({"type":"mouseMoved","x":1.5,"y":2.0})",
                R"({"type":"mousePressed","x":1.5,"y":2.0,"button":"right","buttons":2,"clickCount":1})",
                R"({"type":"mouseReleased","x":1.5,"y":2.0,"button":"right","buttons":0,"clickCount":1})",
                R"({"type":"mousePressed","x":1.5,"y":2.0,"button":"right","buttons":2,"clickCount":2})",
                R"({"type":"mouseReleased","x":1.5,"y":2.0,"button":"right","buttons":0,"clickCount":2})",
            }));
  // One move plus two events for each of two clicks makes 5.
  EXPECT_EQ(surface_mouse_inputs(SurfaceClick{.x = 1, .y = 2, .button = MouseButton::Left, .click_count = 2}, hd)
                .size(),
            5u);
  // Point and distances are clamped together: x goes from 2,000 to 1,279, the NaN distance to 0
  // and -1e9 to -3,000. Unlike a click, a scroll sends no move before its one event.
  EXPECT_EQ(written(surface_mouse_inputs(
                SurfaceScroll{.x = 2'000, .y = 3, .delta_x = std::nan(""), .delta_y = -1e9}, hd)),
            std::vector<std::string>{R"({"type":"mouseWheel","x":1279.0,"y":3.0,"deltaX":0.0,"deltaY":-3000.0})"});
  // Text and key input yield an empty list and no error, so a caller must handle those kinds by
  // another route.
  EXPECT_TRUE(surface_mouse_inputs(SurfaceText{.text = "x"}, hd).empty());
  EXPECT_TRUE(surface_mouse_inputs(SurfaceKey{.chord = "Enter"}, hd).empty());
}

// ---- The events' parameters ----

TEST(KeyChords, KeyEventsCarryExactlyTheirFields) {
  // Dereferenced without a check, which relies on this chord being valid, as the grammar test
  // above establishes.
  const KeyChord enter = *parse_key_chord("Enter");
  // A chord with text goes out as keyDown, the text written twice under two names. Without text,
  // as for Control+a below, the type is rawKeyDown and both text fields are left out.
  EXPECT_EQ(cj::to_string(key_down_params(enter)),
            R"({"type":"keyDown","modifiers":0,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,)"
            R"("nativeVirtualKeyCode":13,"text":"\r","unmodifiedText":"\r"})");
  // The key-up repeats the modifiers and codes but carries neither text nor commands, which belong
  // to the key-down alone.
  EXPECT_EQ(cj::to_string(key_up_params(enter)),
            R"({"type":"keyUp","modifiers":0,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,)"
            R"("nativeVirtualKeyCode":13})");
  const KeyChord select_all = *parse_key_chord("Control+a");
  EXPECT_EQ(cj::to_string(key_down_params(select_all)),
            R"({"type":"rawKeyDown","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,)"
            R"("nativeVirtualKeyCode":65,"commands":["selectAll"]})");
  EXPECT_EQ(cj::to_string(key_up_params(select_all)),
            R"({"type":"keyUp","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,)"
            R"("nativeVirtualKeyCode":65})");
  // Both key codes are sent when they are 0, the empty code too.
  EXPECT_EQ(cj::to_string(key_down_params(*parse_key_chord("Alt+é"))),
            R"({"type":"rawKeyDown","modifiers":1,"key":"é","code":"","windowsVirtualKeyCode":0,)"
            R"("nativeVirtualKeyCode":0})");
}

TEST(KeyChords, MouseEventsCarryExactlyTheirFields) {
  // Sets distances of 7 and 8 on whatever event it builds, so their absence from the results shows
  // that types other than mouseWheel leave them out.
  const auto params = [](std::string type, std::optional<MouseButton> button, int clicks) {
    return cj::to_string(mouse_event_params(MouseInput{.type = std::move(type),
                                                       .x = 120,
                                                       .y = 0.5,
                                                       .button = button,
                                                       .click_count = clicks,
                                                       .delta_x = 7,
                                                       .delta_y = 8}));
  };
  // The click count of 3 is not written, since `button`, `buttons` and `clickCount` appear
  // together and need a button.
  EXPECT_EQ(params("mouseMoved", std::nullopt, 3), R"({"type":"mouseMoved","x":120.0,"y":0.5})");
  EXPECT_EQ(params("mousePressed", MouseButton::Left, 1),
            R"({"type":"mousePressed","x":120.0,"y":0.5,"button":"left","buttons":1,"clickCount":1})");
  EXPECT_EQ(params("mousePressed", MouseButton::Right, 2),
            R"({"type":"mousePressed","x":120.0,"y":0.5,"button":"right","buttons":2,"clickCount":2})");
  EXPECT_EQ(params("mouseReleased", MouseButton::Right, 1),
            R"({"type":"mouseReleased","x":120.0,"y":0.5,"button":"right","buttons":0,"clickCount":1})");
  // A move given a button does write the three button fields, but with `buttons` at 0: the mask is
  // set for mousePressed and not for a move or a release.
  EXPECT_EQ(params("mouseMoved", MouseButton::Left, 0),
            R"({"type":"mouseMoved","x":120.0,"y":0.5,"button":"left","buttons":0,"clickCount":0})");
  EXPECT_EQ(params("mouseWheel", std::nullopt, 0),
            R"({"type":"mouseWheel","x":120.0,"y":0.5,"deltaX":7.0,"deltaY":8.0})");
}

// ---- Sent to the fake browser ----

class KeyChordSendTest : public testing::LaunchFixture {
 protected:
  /// Launches the fake with `fake_args`; its first page is the one sent to.
  DevToolsSession launch(const std::vector<std::string>& fake_args) {
    // Starting and finishing are separate steps of the base fixture; finish gives back the
    // launch's result, which may be an error.
    auto launch = start_launch(fake_browser(fake_args));
    testing::LaunchResult launched = finish(launch);
    // Thrown because gtest's fatal assertions return without a value and so cannot be used in a
    // function that returns a session.
    if (!launched) throw std::runtime_error("no launch: " + launched.error().text());
    // Kept in the fixture so that the controller outlives this call while the test uses the
    // returned session, and so that the destructor can close the browser.
    controller_.emplace(std::move(*launched));
    return controller_->pages->state.pages.at(0).page;
  }

  // Closing happens here, while the base fixture that provides `run` still exists; its own
  // destructor runs after this one. The optional is empty if no launch succeeded, and then there
  // is nothing to close.
  ~KeyChordSendTest() override {
    if (controller_) (void)run(close_browser_session(std::move(*controller_)));
  }

  /// The input commands the fake read, each from its method on (the id left out).
  std::vector<std::string> input_commands() const {
    std::vector<std::string> lines;
    for (const std::string& line : fake_log()) {
      if (line.find("\"method\":\"Input.") == std::string::npos) continue;
      // Cutting the raw line, instead of parsing it and writing it again, keeps the bytes as they
      // were sent. The message's closing brace stays at the end.
      lines.push_back(line.substr(line.find("\"method\"")));
    }
    return lines;
  }

  std::optional<BrowserController> controller_;
};

TEST_F(KeyChordSendTest, EventsGoOutByteForByteAndAFailedKeyDownEndsTheChord) {
  DevToolsSession page = launch({});
  // The tail of each expected line: the session id follows the params, and the last brace closes
  // the message itself.
  const std::string session = ",\"sessionId\":\"" + page.session_id() + "\"}";

  // The fake answers no Input command: the key-down's failure ends the chord.
  auto key = run(dispatch_key_chord(page, {}, *parse_key_chord("Control+a")));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), BrowserControllerErrorKind::Operation);
  EXPECT_EQ(key.error().text(), "browser operation failed: 'Input.dispatchKeyEvent' wasn't found");
  // Goes out on the same session after the failure above, showing that one failed chord does not
  // prevent the next from being sent.
  auto typed = run(dispatch_key_chord(page, {}, *parse_key_chord("Shift+7")));
  ASSERT_FALSE(typed);

  auto mouse = run(dispatch_mouse_input(page, {},
                                        MouseInput{.type = "mousePressed",
                                                   .x = 120,
                                                   .y = 3.25,
                                                   .button = MouseButton::Right,
                                                   .click_count = 2,
                                                   .delta_x = 0,
                                                   .delta_y = 0}));
  ASSERT_FALSE(mouse);
  EXPECT_EQ(mouse.error().text(), "browser operation failed: 'Input.dispatchMouseEvent' wasn't found");
  auto wheel = run(dispatch_mouse_input(
      page, {},
      MouseInput{.type = "mouseWheel", .x = 1, .y = 2, .button = std::nullopt, .click_count = 0, .delta_x = -3000,
                 .delta_y = 0.5}));
  ASSERT_FALSE(wheel);

  // Two chords and two mouse events give exactly four lines. A chord that went on after its failed
  // key-down would add a key-up here and break the comparison.
  EXPECT_EQ(input_commands(),
            (std::vector<std::string>{
                R"("method":"Input.dispatchKeyEvent","params":{"type":"rawKeyDown","modifiers":2,"key":"a",)"
                R"("code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65,"commands":["selectAll"]})" +
                    session,
                R"("method":"Input.dispatchKeyEvent","params":{"type":"keyDown","modifiers":8,"key":"7",)"
                R"("code":"Digit7","windowsVirtualKeyCode":55,"nativeVirtualKeyCode":55,"text":"7",)"
                R"("unmodifiedText":"7"})" +
                    session,
                R"("method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":120.0,"y":3.25,)"
                R"("button":"right","buttons":2,"clickCount":2})" +
                    session,
                R"("method":"Input.dispatchMouseEvent","params":{"type":"mouseWheel","x":1.0,"y":2.0,)"
                R"("deltaX":-3000.0,"deltaY":0.5})" +
                    session,
            }));
}

TEST_F(KeyChordSendTest, AFiredTokenWinsBeforeAndWhileACommandWaits) {
  DevToolsSession page = launch({"--fake-hang-on=Input.dispatchKeyEvent"});
  // Fired before either sender is called, so both must look at the token before writing anything.
  common::async::CancellationToken fired;
  fired.cancel();
  auto early_key = run(dispatch_key_chord(page, fired, *parse_key_chord("Enter")));
  ASSERT_FALSE(early_key);
  EXPECT_EQ(early_key.error().kind(), BrowserControllerErrorKind::Cancelled);
  auto early_mouse = run(dispatch_mouse_input(
      page, fired,
      MouseInput{.type = "mouseMoved", .x = 1, .y = 1, .button = std::nullopt, .click_count = 0, .delta_x = 0,
                 .delta_y = 0}));
  ASSERT_FALSE(early_mouse);
  EXPECT_EQ(early_mouse.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_TRUE(input_commands().empty());  // nothing was sent

  // The key-down is never answered; the token fires while it waits.
  common::async::CancellationToken cancel;
  // Spawned with a future instead of going through `run`, because the test's own thread has to go
  // on and fire the token while the chord is still waiting.
  auto pending = boost::asio::co_spawn(runtime.make_strand(),
                                       dispatch_key_chord(page, cancel, *parse_key_chord("Enter")),
                                       boost::asio::use_future);
  // Waits until the fake has read the key-down. Firing the token sooner could stop the chord
  // before it sends anything, which would only repeat the early case above.
  ASSERT_TRUE(testing::within(common::async::testing::kWaitBound, [&] { return input_commands().size() == 1; }));
  // Still pending after 50 milliseconds, so the result that follows comes from the token and not
  // from an answer.
  EXPECT_NE(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  cancel.cancel();
  // The bounded wait comes before get(), which would otherwise block for good if cancelling did
  // not wake the chord.
  ASSERT_EQ(pending.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  auto waited = pending.get();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_EQ(input_commands().size(), 1u);  // no key-up followed
}

}  // namespace
}  // namespace brackmoor::browser
