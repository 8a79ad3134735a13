// The live view's input to the selected page on Debian's Chromium behind
// the proxy (tests/browser/pages/act-live.html logs every pointer, wheel
// and key event): points clamped into the stored live-view size, clicks
// of one and two, the right button, wheel turns, text and key chords, the
// checks made before the lock, element references used up by all but a
// pointer move, and an input whose page went behind the registry's back.
#include "browser-controller/pages/live_input.h"

#include "browser-controller/pages/element_actions.h"
#include "browser-controller/pages/observation.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "browser-controller/pages/wait_steps.h"

#include <gtest/gtest.h>

#include <limits>


namespace brackmoor::browser::testing {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::testing::kWaitBound;

using InputResult = std::expected<void, BrowserControllerError>;

class LiveInputChromiumTest : public ChromiumPagesFixture {
 protected:
  InputResult send(SurfaceInput input, CancellationToken token = {}) {
    return run(dispatch_surface_input(controller(), std::move(input), std::move(token)));
  }
  void send_ok(SurfaceInput input) {
    InputResult sent = send(std::move(input));
    if (!sent) throw std::runtime_error("input: " + sent.error().text());
  }
  PageObservation observe() {
    auto observed = run(observe_page(controller(), {}));
    if (!observed) throw std::runtime_error("observe: " + observed.error().text());
    return std::move(*observed);
  }
  /// The page's log so far, one line an event, emptied.
  std::string take_log() {
    return text(selected().page, "(() => { const taken = window.log.join('\\n'); window.log = []; return taken; })()");
  }

  void moves_and_clicks_inside_the_live_view();
  void turns_the_wheel_within_bounds();
  void types_text_and_key_chords();
  void refuses_before_the_lock();
  void needs_a_selected_page();
  void uses_up_references_though_the_page_went();
};

TEST_F(LiveInputChromiumTest, ForwardsTheUsersInputToTheSelectedPage) {
  open("/act-live.html");
  auto sized = run(set_page_viewport(controller(), 800, 600, {}));
  ASSERT_TRUE(sized) << sized.error().text();
  {
    SCOPED_TRACE("moves and clicks");
    moves_and_clicks_inside_the_live_view();
  }
  {
    SCOPED_TRACE("the wheel");
    turns_the_wheel_within_bounds();
  }
  {
    SCOPED_TRACE("text and keys");
    types_text_and_key_chords();
  }
  {
    SCOPED_TRACE("checks before the lock");
    refuses_before_the_lock();
  }
  {
    SCOPED_TRACE("no selected page");
    needs_a_selected_page();
  }
  SCOPED_TRACE("a page gone behind the registry's back");
  uses_up_references_though_the_page_went();
}

void LiveInputChromiumTest::moves_and_clicks_inside_the_live_view() {
  // A pointer that only moves leaves a model's references as they were.
  const PageObservation observed = observe();
  send_ok(SurfaceMove{.x = 10, .y = 210});
  EXPECT_EQ(take_log(), "mousemove|0|0|0|10|210");
  EXPECT_EQ(selected().revision, observed.revision);
  const std::string press = observed.data.elements.at(1).reference;
  ASSERT_EQ(observed.data.elements.at(1).name, "press");
  InputResult clicked = run(click_element(controller(), observed.tab_id, observed.revision, press, {}));
  ASSERT_TRUE(clicked) << clicked.error().text();
  (void)take_log();

  // A click is clamped into the 800 by 600 live view and uses the references up.
  const PageObservation before_click = observe();
  send_ok(SurfaceClick{.x = -10, .y = 99'999, .button = MouseButton::Left, .click_count = 1});
  EXPECT_EQ(take_log(), "mousemove|0|0|0|0|599\nmousedown|0|1|1|0|599\nmouseup|0|0|1|0|599\nclick|1");
  EXPECT_EQ(selected().revision, before_click.revision + 1);
  EXPECT_TRUE(selected().references.empty());
  InputResult stale = run(click_element(controller(), before_click.tab_id, before_click.revision,
                                         before_click.data.elements.at(1).reference, {}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), BrowserControllerErrorKind::StaleReference);

  // Click counts are one or two; the right button opens no menu here.
  struct Case {
    SurfaceClick click;
    const char* log;
  };
  const Case cases[] = {
      {.click = {.x = 400, .y = 300, .button = MouseButton::Left, .click_count = 0},
       .log = "mousemove|0|0|0|400|300\nmousedown|0|1|1|400|300\nmouseup|0|0|1|400|300\nclick|1"},
      {.click = {.x = 401, .y = 301, .button = MouseButton::Left, .click_count = 5},
       .log = "mousemove|0|0|0|401|301\nmousedown|0|1|1|401|301\nmouseup|0|0|1|401|301\nclick|1\n"
              "mousedown|0|1|2|401|301\nmouseup|0|0|2|401|301\nclick|2"},
      {.click = {.x = 402, .y = 302, .button = MouseButton::Right, .click_count = 1},
       .log = "mousemove|0|0|0|402|302\nmousedown|2|2|1|402|302\ncontextmenu\nmouseup|2|0|1|402|302"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.log);
    send_ok(each.click);
    EXPECT_EQ(take_log(), each.log);
  }

  // The live view's size is read anew for each input.
  auto resized = run(set_page_viewport(controller(), 1'000, 700, {}));
  ASSERT_TRUE(resized) << resized.error().text();
  send_ok(SurfaceMove{.x = 1e9, .y = std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(take_log(), "mousemove|0|0|0|999|0");
}

void LiveInputChromiumTest::turns_the_wheel_within_bounds() {
  const std::uint64_t revision = selected().revision;
  send_ok(SurfaceScroll{.x = 9'000, .y = 300, .delta_x = 0, .delta_y = 1e6});
  EXPECT_EQ(selected().revision, revision + 1);
  // A wheel turn reaches the page on its own time.
  EXPECT_TRUE(within(kWaitBound, [&] { return text(selected().page, "window.log.join()") != ""; }));
  EXPECT_EQ(take_log(), "wheel|0|3000");
  EXPECT_TRUE(within(kWaitBound, [&] { return text(selected().page, "String(window.scrollY)") == "3000"; }));
  send_ok(SurfaceScroll{.x = 10, .y = 10, .delta_x = 0, .delta_y = -1e6});
  EXPECT_TRUE(within(kWaitBound, [&] { return text(selected().page, "String(window.scrollY)") == "0"; }));
  (void)take_log();
}

void LiveInputChromiumTest::types_text_and_key_chords() {
  // Text goes where the user's click put the focus.
  send_ok(SurfaceClick{.x = 10, .y = 110, .button = MouseButton::Left, .click_count = 1});
  std::uint64_t revision = selected().revision;
  send_ok(SurfaceText{.text = "héllo"});
  EXPECT_EQ(text(selected().page, "document.getElementById('editor').textContent"), "héllo");
  EXPECT_EQ(selected().revision, revision + 1);

  // 20,000 characters, one of them two bytes long, are sent whole.
  send_ok(SurfaceClick{.x = 10, .y = 10, .button = MouseButton::Left, .click_count = 1});
  send_ok(SurfaceText{.text = std::string(19'999, 'x') + "é"});
  EXPECT_EQ(text(selected().page, "String(document.getElementById('notes').value.length)"), "20000");
  (void)take_log();

  revision = selected().revision;
  send_ok(SurfaceKey{.chord = "Enter"});
  send_ok(SurfaceKey{.chord = "Control+a"});
  send_ok(SurfaceKey{.chord = "Backspace"});
  EXPECT_EQ(selected().revision, revision + 3);
  EXPECT_EQ(text(selected().page, "document.getElementById('notes').value"), "");
  EXPECT_EQ(take_log(), "keydown|Enter|13\nkeyup|Enter|13\nkeydown|a|65\nkeyup|a|65\nkeydown|Backspace|8\n"
                        "keyup|Backspace|8");
}

void LiveInputChromiumTest::refuses_before_the_lock() {
  const std::uint64_t revision = selected().revision;
  struct Case {
    SurfaceInput input;
    const char* text;
  };
  const std::vector<Case> cases{
      {.input = SurfaceText{.text = ""}, .text = "browser operation failed: browser text input is empty or too long"},
      {.input = SurfaceText{.text = std::string(20'001, 'x')},
       .text = "browser operation failed: browser text input is empty or too long"},
      {.input = SurfaceKey{.chord = "Hyper+q"}, .text = "browser operation failed: unsupported browser key"},
      {.input = SurfaceKey{.chord = "enter"}, .text = "browser operation failed: unsupported browser key"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.text);
    InputResult refused = without_the_state_lock(
        [&](CancellationToken token) { return dispatch_surface_input(controller(), each.input, token); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), each.text);
  }
  EXPECT_EQ(selected().revision, revision);
  EXPECT_EQ(text(selected().page, "document.getElementById('notes').value"), "");
  EXPECT_EQ(take_log(), "");
}

void LiveInputChromiumTest::needs_a_selected_page() {
  const std::string selected_id = state().selected_page_id;
  state().selected_page_id = "no-such-page";  // no operation runs meanwhile
  InputResult refused = send(SurfaceMove{.x = 1, .y = 1});
  state().selected_page_id = selected_id;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "browser operation failed: no selected page is available");
}

void LiveInputChromiumTest::uses_up_references_though_the_page_went() {
  const PageObservation observed = observe();
  const DevToolsSession page = selected().page;
  // The live input does not bring the registry up to date first: the entry
  // stays while its page is gone.
  run(close_target_quietly(owned().browser, page.target_id()));
  ASSERT_TRUE(within(kWaitBound, [&] { return page.is_detached(); }));
  InputResult failed = send(SurfaceClick{.x = 5, .y = 5, .button = MouseButton::Left, .click_count = 2});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BrowserControllerErrorKind::Operation);
  EXPECT_EQ(failed.error().text(), "browser operation failed: DevTools session detached");
  EXPECT_EQ(entry(observed.tab_id).revision, observed.revision + 1);
  // The next operation that refreshes lets the page go.
  const PageObservation next = observe();
  EXPECT_NE(next.tab_id, observed.tab_id);
  EXPECT_EQ(find_page_entry(state(), observed.tab_id), nullptr);
}

}  // namespace
}  // namespace brackmoor::browser::testing
