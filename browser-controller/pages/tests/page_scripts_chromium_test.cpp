// The page scripts run in Debian's Chromium against real pages, their
// output read by the strict readers; the key and mouse senders act on the
// same browser, so that one Chromium serves every check.
#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser-controller/pages/key_chords.h"
#include "browser-controller/pages/page_scripts.h"
#include "browser-controller/pages/result_records.h"
#include "common/text/base64.h"

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace bj = boost::json;

using testing::LaunchFixture;
using testing::LaunchResult;

// Keeps one browser session for the whole test. The helpers that return values throw on failure,
// since gtest's ASSERT macros only work in functions returning void; the exception then fails the
// test.
class ChromiumPageTest : public LaunchFixture {
 protected:
  // The check for Chromium comes first, so a machine without it skips before taking the lock or
  // launching. After a skip or a fatal failure here gtest leaves out the test body but still calls
  // TearDown.
  void SetUp() override {
    if (!testing::chromium_installed()) GTEST_SKIP() << "Debian's chromium is not installed";
    // Taken before the launch and held until the fixture is destroyed, so it covers the browser's
    // whole life, its closing in TearDown included.
    chromium_lock_ = testing::take_chromium_tests_lock();
    ASSERT_TRUE(chromium_lock_) << testing::kChromiumTestsLock;
    auto launch = start_launch(common::testing::source_file("tests/browser/chromium-test.sh"));
    LaunchResult launched = finish(launch);
    ASSERT_TRUE(launched) << text_of(launched);
    controller_.emplace(std::move(*launched));
    // Read from controller_, because launched has been moved from by now. With no page at all,
    // at(0) throws and the test fails here.
    page_ = controller_->pages->state.pages.at(0).page;
  }

  void TearDown() override {
    // Empty when SetUp skipped or failed before the launch was complete; there is nothing to close
    // then.
    if (controller_) {
      auto closed = run(close_browser_session(std::move(*controller_)));
      // An EXPECT, so that a failed close is reported and the reset below still runs.
      EXPECT_TRUE(closed) << closed.error().text();
      controller_.reset();
    }
  }

  /// A new document made of `html`.
  void load(const std::string& html) {
    // Base64 lets the HTML hold quotes, line breaks and '#' without any URL escaping. The URL
    // names no charset, so the pages are kept to ASCII and scripts add other characters through
    // escapes.
    auto loaded = run(page_.navigate("data:text/html;base64," + common::text::base64_encode(html)));
    if (!loaded) throw std::runtime_error("no page: " + loaded.error().text() + " for " + html.substr(0, 60));
  }

  /// The evaluation's result (the command's "result" object).
  bj::value evaluate(const std::string& expression) {
    auto result = run(page_.evaluate(expression));
    if (!result) throw std::runtime_error("evaluation failed: " + result.error().text() + " in " + expression.substr(0, 80));
    return std::move(*result);
  }

  /// The value of a script that gives a string.
  std::string text(const std::string& expression) {
    // The string is reached through a pointer, so the evaluation stays in this local until the
    // string has been copied out.
    const bj::value result = evaluate(expression);
    auto value = evaluated_value(result);
    // A number is refused too, which is why callers wrap one in String(...) or join it to a
    // string, as in window.scrollX + ','.
    if (!value || !(*value)->is_string()) throw std::runtime_error("no text from " + expression);
    return std::string((*value)->get_string());
  }

  // Runs the observation script with the references r1 to rN, N being `references`. What the
  // script leaves in the page is found again through page_state_key(page_id), so a later act()
  // must name the same page_id and revision.
  ObservationData observe(const std::string& page_id, std::uint64_t revision, std::size_t references) {
    ObservationConfig config{.page_id = page_id, .revision = revision, .references = {}};
    // Counts from 1: four references are r1, r2, r3 and r4, in the order in which they are to be
    // handed out.
    for (std::size_t i = 1; i <= references; ++i) config.references.push_back("r" + std::to_string(i));
    auto read = read_observation_result(
        evaluate(build_observation_script(observation_config_json(config), page_state_key(page_id))));
    if (!read) throw std::runtime_error("observation: " + read.error().text());
    return std::move(*read);
  }

  // A refusal such as "stale" or "covered" is an ordinary result in `status`; only a failed
  // evaluation or an unreadable result throws.
  ActionData act(const ActionConfig& config) {
    auto read =
        read_action_result(evaluate(build_action_script(action_config_json(config), page_state_key(config.page_id))));
    if (!read) throw std::runtime_error("action: " + read.error().text());
    return std::move(*read);
  }

  // These steps are void members so that they can use ASSERT. A failed ASSERT ends its own step
  // only, and the next one still has a sound start because each step loads its own document first.
  // An exception from a helper ends the whole test.
  void observations();
  void texts_from_hostile_pages();
  void actions();
  void page_scroll();
  void key_chords();
  void mouse_input();

  // Declared before controller_, hence destroyed after it: members go in reverse order, and the
  // lock must outlast the browser.
  common::os::UniqueFd chromium_lock_;
  std::optional<BrowserController> controller_;
  // Null until SetUp assigns the first page of the launched session.
  DevToolsSession page_{nullptr};
};

// One test on purpose of a single launch: SetUp runs per test, so separate tests would each start
// a browser. The blocks end one step's trace before the next begins, so a failure names the right
// step.
TEST_F(ChromiumPageTest, ScriptsAndInputEventsWorkOnRealPages) {
  {
    SCOPED_TRACE("observations");
    observations();
  }
  {
    SCOPED_TRACE("texts no JSON reader would take");
    texts_from_hostile_pages();
  }
  {
    SCOPED_TRACE("actions");
    actions();
  }
  {
    SCOPED_TRACE("page scroll");
    page_scroll();
  }
  {
    SCOPED_TRACE("key chords");
    key_chords();
  }
  // The last trace may live to the end of the test, so it needs no block.
  SCOPED_TRACE("mouse input");
  mouse_input();
}

// Builds an expected row. The defaults stand for an enabled control with no value, so a row spells
// out only what differs, and the comparison still covers the fields left at their defaults.
ActionableElement listed(std::string reference, std::string role, std::string name, std::string value = {},
                         bool disabled = false) {
  return ActionableElement{.reference = std::move(reference),
                           .role = std::move(role),
                           .name = std::move(name),
                           .value = std::move(value),
                           .disabled = disabled};
}

void ChromiumPageTest::observations() {
  // Controls that must be left out stand among those that must be listed, so one that used up a
  // reference would shift the numbers after it. The display:none button sits between B1 and B2,
  // yet B2 is r2.
  load(R"(<!doctype html><title>Page title</title><body>
<button>B1</button><button style="display:none">Hidden</button><button>B2</button>
<input type="file"><input type="hidden" name="h"><input type="password" value="secret" aria-label="Password">
<span id="l1">First</span><span id="l2">Second</span><input aria-labelledby="  l1   l2 " value="v">
<button title="Titled"></button>
<a href="#x">Link text</a><a>no href</a>
<label for="cb">Check me</label><input type="checkbox" id="cb">
<input type="radio" name="choice" value="yes">
<select aria-label="Pick"><option value="one">One</option><option value="two" selected>Two</option></select>
<textarea placeholder="Write here"></textarea>
<button disabled>Off</button><button aria-disabled="true">AriaOff</button>
<input type="submit" value="Send"><input type="email" name="mail">
<div style="visibility:hidden"><button>Invisible</button></div>
<button style="opacity:0">Transparent</button><button style="width:0;height:0;padding:0;border:0"></button>
</body>)");
  // Twenty references for fourteen listed controls: the six left over produce no rows.
  ObservationData observed = observe("page-a", 1, 20);
  EXPECT_EQ(observed.title, "Page title");
  EXPECT_TRUE(observed.url.starts_with("data:text/html;base64,"));
  EXPECT_TRUE(observed.text.starts_with("B1")) << observed.text;
  EXPECT_NE(observed.text.find("Link text"), std::string::npos) << observed.text;
  // Nothing has changed in the document since this first observation, so the count starts at zero.
  EXPECT_EQ(observed.mutation_revision, 0u);
  // The rows show where names come from: aria-label, the aria-labelledby ids with stray spaces
  // ignored ("First Second"), title, label, placeholder, the name attribute or the control's own
  // text. The password field is listed without its value, the checkbox has the HTML default "on",
  // and the submit button's caption is its value, leaving the name empty.
  EXPECT_EQ(observed.elements, (std::vector<ActionableElement>{
                                   listed("r1", "button", "B1"),
                                   listed("r2", "button", "B2"),
                                   listed("r3", "textbox", "Password"),
                                   listed("r4", "textbox", "First Second", "v"),
                                   listed("r5", "button", "Titled"),
                                   listed("r6", "link", "Link text"),
                                   listed("r7", "checkbox", "Check me", "on"),
                                   listed("r8", "radio", "choice", "yes"),
                                   listed("r9", "combobox", "Pick", "two"),
                                   listed("r10", "textbox", "Write here"),
                                   listed("r11", "button", "Off", "", true),
                                   listed("r12", "button", "AriaOff", "", true),
                                   listed("r13", "button", "", "Send"),
                                   listed("r14", "textbox", "mail"),
                               }));

  // Fewer references than controls: the first ones get them, in the given order.
  load("<body>" + std::string("<button>one</button><button>two</button><button>three</button>") +
       "<button>four</button><button>five</button><button>six</button></body>");
  ObservationData four = observe("page-a", 2, 4);
  ASSERT_EQ(four.elements.size(), 4u);
  EXPECT_EQ(four.elements[0], listed("r1", "button", "one"));
  EXPECT_EQ(four.elements[3], listed("r4", "button", "four"));

  // The controller's hundred references over 150 buttons, an invisible one first.
  std::string many = R"(<body><button style="display:none">hidden</button>)";
  for (int i = 1; i <= 150; ++i) many += "<button>b" + std::to_string(i) + "</button>";
  load(many + "</body>");
  ObservationData hundred = observe("page-a", 3, kObservationReferenceCount);
  // The list ends at the references, not at the buttons: the hidden button takes none, so b1 is r1
  // and b100 is r100, and b101 to b150 are left out.
  ASSERT_EQ(hundred.elements.size(), 100u);
  EXPECT_EQ(hundred.elements.front(), listed("r1", "button", "b1"));
  EXPECT_EQ(hundred.elements.back(), listed("r100", "button", "b100"));
  EXPECT_TRUE(apply_observation_limits(hundred));

  // The candidates examined stop at 4,096, the invisible ones counted.
  for (const int invisible : {4'095, 4'096}) {
    std::string crowded = "<body>";
    for (int i = 0; i < invisible; ++i) crowded += R"(<button style="display:none"></button>)";
    load(crowded + "<button>late</button></body>");
    // Behind 4,095 invisible buttons "late" is candidate 4,096 and is still listed; behind 4,096
    // it is candidate 4,097 and the list is empty, though all ten references are free.
    EXPECT_EQ(observe("page-a", 4, 10).elements.size(), invisible == 4'095 ? 1u : 0u) << invisible;
  }

  // A document without a body has no text; the names are cut to 256 units.
  load("<body><button>" + std::string(300, 'n') + "</button></body>");
  ObservationData long_name = observe("page-a", 5, 5);
  ASSERT_EQ(long_name.elements.size(), 1u);
  EXPECT_EQ(long_name.elements[0].name, std::string(256, 'n'));
  (void)evaluate("document.documentElement.removeChild(document.body)");
  // document.body is null now, and the script must still give a readable result instead of
  // throwing.
  ObservationData bodiless = observe("page-a", 6, 5);
  EXPECT_EQ(bodiless.text, "");
  EXPECT_TRUE(bodiless.elements.empty());

  // Runs on the same bodiless document, so the metadata script must not depend on a body either.
  auto metadata = read_metadata_result(evaluate(metadata_script()));
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_TRUE(metadata->url.starts_with("data:text/html;base64,"));
}

void ChromiumPageTest::texts_from_hostile_pages() {
  // The browser writes a lone surrogate into its message as an escape that
  // no JSON reader takes; the scripts never leave one in what they return.
  load(R"(<body><button id="b">x</button></body>)");
  (void)evaluate(R"(document.title = "t".repeat(255) + "\u{1F600}tail";
                    document.getElementById("b").textContent = "\uD800lone" + "n".repeat(250) + "\u{1F600}";
                    document.getElementById("b").setAttribute("aria-label", "a\uDC00b"); undefined)");
  // Lengths are in UTF-16 units, where the emoji takes two. After 255 t's its first half would be
  // unit 256, so a plain cut at 256 would itself create a lone surrogate.
  ObservationData observed = observe("page-b", 1, 3);
  EXPECT_EQ(observed.title, std::string(255, 't'));  // the pair at the cut is left out whole
  ASSERT_EQ(observed.elements.size(), 1u);
  // The lone low surrogate in the aria-label becomes U+FFFD; the characters around it stay.
  EXPECT_EQ(observed.elements[0].name, "a\uFFFDb");
  EXPECT_TRUE(observed.text.starts_with("\uFFFDlone")) << observed.text;
  // The text is 1 + 4 + 250 + 2 = 257 units and still ends in the whole emoji, so the 256-unit cut
  // of names and titles does not apply to it.
  EXPECT_TRUE(observed.text.ends_with("n\U0001F600")) << observed.text;

  (void)evaluate(R"(document.title = "\uDBFF" + "m".repeat(254) + "\u{1F600}"; undefined)");
  // The metadata script has to repair titles by itself. Here the lone surrogate and 254 m's make
  // 255 units, so the emoji again straddles the cut and is dropped, while the first unit becomes
  // U+FFFD.
  auto metadata = read_metadata_result(evaluate(metadata_script()));
  ASSERT_TRUE(metadata) << metadata.error().text();
  EXPECT_EQ(metadata->title, "\uFFFD" + std::string(254, 'm'));
  // The connection to the browser must have outlived these messages, as the later steps use it
  // too.
  EXPECT_FALSE(controller_->owned->browser->client.ended());
}

void ChromiumPageTest::actions() {
  // Each control is named by its aria-label, the same as its id.
  load(R"(<!doctype html><head><style>* { box-sizing: border-box; }</style></head><body style="margin:0">
<button id="go" aria-label="go" style="position:absolute;left:10px;top:10px;width:100px;height:40px">Go</button>
<input id="name" aria-label="name" value="old" style="position:absolute;left:10px;top:60px">
<input id="ro" aria-label="ro" readonly value="fixed" style="position:absolute;left:10px;top:90px">
<input type="checkbox" id="cb" aria-label="cb" style="position:absolute;left:10px;top:120px">
<select id="sel" aria-label="sel" style="position:absolute;left:10px;top:150px">
  <option value="a">A</option><option value="b" disabled>B</option><option value="c">C</option></select>
<div inert><button id="inert" aria-label="inert" style="position:absolute;left:10px;top:180px">Inert</button></div>
<button id="covered" aria-label="covered" style="position:absolute;left:10px;top:210px;width:80px;height:30px">
  Covered</button>
<div style="position:fixed;left:0;top:200px;width:200px;height:50px;background:red"></div>
<button id="nopointer" aria-label="nopointer" style="position:absolute;left:300px;top:10px;pointer-events:none">
  NoPointer</button>
<button id="dis" aria-label="dis" aria-disabled="true" style="position:absolute;left:300px;top:40px">Dis</button>
<textarea id="ta" aria-label="ta" style="position:absolute;left:300px;top:80px;height:40px">)" +
       std::string(60, '\n') + R"(</textarea>
<button id="low" aria-label="low" style="position:absolute;left:300px;top:calc(100vh - 10px);height:40px">Low</button>
<button id="half" aria-label="half" style="position:absolute;left:300px;top:calc(100vh - 30px);height:40px">
  Half</button>
</body>)");
  (void)evaluate(R"(window.events = [];
    const sel = document.getElementById("sel");
    for (const type of ["input", "change"]) sel.addEventListener(type, () => window.events.push(type));)");
  // The actions below refer to this observation: page-c, revision 7 and its mutation count. The
  // listeners are in place beforehand, so that the select's events are recorded from the start.
  const ObservationData observed = observe("page-c", 7, 20);
  std::map<std::string, std::string> reference_of;
  for (const ActionableElement& element : observed.elements) reference_of[element.name] = element.reference;
  // All twelve controls are listed, the inert, covered, disabled and partly off-screen ones
  // included. Observing does not rule them out; the action script refuses them when they are used.
  ASSERT_EQ(reference_of.size(), 12u);
  // Makes a config that matches the observation, for a test to spoil in one field. A name that was
  // not observed is passed on as the reference itself, which is how "no-such-reference" reaches
  // the script.
  const auto config = [&](const std::string& name, std::string action, std::string value = {}) {
    return ActionConfig{.page_id = "page-c",
                        .revision = 7,
                        .mutation_revision = observed.mutation_revision,
                        .reference = reference_of.count(name) != 0 ? reference_of[name] : name,
                        .action = std::move(action),
                        .value = std::move(value),
                        .delta_x = 0,
                        .delta_y = 0};
  };
  const auto status = [&](const std::string& name, std::string action, std::string value = {}) {
    return act(config(name, std::move(action), std::move(value))).status;
  };

  // The script returns the centre of the button: 10 + 100 / 2 = 60 and 10 + 40 / 2 = 30. The
  // border-box rule and the zero margin in the page keep these numbers exact.
  const ActionData click = act(config("go", "click"));
  EXPECT_EQ(click, (ActionData{.status = "click-ready", .x = 60.0, .y = 30.0, .key_text = std::nullopt}));
  EXPECT_EQ(status("go", "press"), "press-ready");
  // A press moves the focus to the control, so that the key sent next lands there.
  EXPECT_EQ(text("document.activeElement.id"), "go");
  // A fill focuses the field and hands the text back in key_text; it gives no point, since no
  // mouse is involved.
  EXPECT_EQ(act(config("name", "fill", "new")),
            (ActionData{.status = "fill-ready", .x = std::nullopt, .y = std::nullopt, .key_text = "new"}));
  EXPECT_EQ(text("document.activeElement.id"), "name");
  EXPECT_EQ(act(config("name", "type", "other")).key_text, "other");  // any other action fills
  EXPECT_EQ(status("ro", "fill", "x"), "readonly");
  EXPECT_EQ(status("cb", "fill", "x"), "not_fillable");
  EXPECT_EQ(status("go", "fill", "x"), "not_fillable");
  EXPECT_EQ(status("sel", "fill", "b"), "not_fillable");  // only a disabled option has it
  // The refused fill must leave no trace: the value is still "a" and the list of events joins to
  // an empty string.
  EXPECT_EQ(text("document.getElementById('sel').value + window.events.join()"), "a");
  EXPECT_EQ(status("sel", "fill", "c"), "ok");
  // A select is filled by the script itself, hence "ok" and not "fill-ready", and the page sees
  // input before change, once each.
  EXPECT_EQ(text("document.getElementById('sel').value + ':' + window.events.join()"), "c:input,change");
  EXPECT_EQ(status("inert", "click"), "inert");
  // The button's centre is at (50, 225), inside the fixed box that spans 0 to 200 across and 200
  // to 250 down.
  EXPECT_EQ(status("covered", "click"), "covered");
  EXPECT_EQ(status("covered", "press"), "covered");
  EXPECT_EQ(status("nopointer", "scroll"), "not_visible");
  EXPECT_EQ(status("dis", "click"), "disabled");
  // With its top 10px above the viewport's bottom edge and a height of 40px, the centre lies 10px
  // below that edge. For "half" the top is 30px above it, which puts the centre 10px inside.
  EXPECT_EQ(status("low", "press"), "not_visible");  // its centre is below the viewport
  EXPECT_EQ(status("half", "click"), "click-ready");  // half out, its centre still in
  ActionConfig scroll = config("ta", "scroll");
  // The sixty line breaks make the textarea's content far taller than its 40px box, so it can
  // scroll the full 200 itself.
  scroll.delta_y = 200;
  EXPECT_EQ(act(scroll).status, "scrolled");
  EXPECT_EQ(text("String(document.getElementById('ta').scrollTop)"), "200");
  // The page, revision and mutation count all match here, so the answer is "unknown" and not
  // "stale".
  EXPECT_EQ(status("no-such-reference", "click"), "unknown");

  // Each of the next three configs differs from a valid one in a single field, so each field alone
  // must be enough to make the action stale.
  ActionConfig other_revision = config("go", "click");
  other_revision.revision = 6;
  EXPECT_EQ(act(other_revision).status, "stale");
  ActionConfig other_page = config("go", "click");
  other_page.page_id = "page-d";
  other_page.reference = reference_of.at("go");
  EXPECT_EQ(act(other_page).status, "stale");
  ActionConfig other_mutation = config("go", "click");
  other_mutation.mutation_revision += 1;
  EXPECT_EQ(act(other_mutation).status, "stale");

  // An attribute outside the observed ones changes nothing; a class does.
  (void)evaluate("document.getElementById('go').setAttribute('data-note', 'x')");
  EXPECT_EQ(status("go", "click"), "click-ready");
  (void)evaluate("document.getElementById('go').classList.toggle('pressed')");
  // The config still carries the mutation count of the first observation, and the page's own count
  // has moved on.
  EXPECT_EQ(status("go", "click"), "stale");
  // Observed again, the page counts that change and the action holds again.
  const ObservationData again = observe("page-c", 8, 20);
  // Exactly one more: the class change counted, data-note did not, and observing again does not
  // reset the count.
  EXPECT_EQ(again.mutation_revision, observed.mutation_revision + 1);
  // The reference from the first observation still fits, since the controls and their order are
  // unchanged; only the revision and the mutation count need renewing.
  ActionConfig current = config("go", "click");
  current.revision = 8;
  current.mutation_revision = again.mutation_revision;
  EXPECT_EQ(act(current).status, "click-ready");
  current.revision = 7;  // the earlier observation's reference
  EXPECT_EQ(act(current).status, "stale");

  // A new document has no state: stale until it is observed.
  load("<body><button>Go</button></body>");
  // Back to the revision that was accepted a moment ago, so that the new document is the only
  // reason left for "stale".
  current.revision = 8;
  EXPECT_EQ(act(current).status, "stale");
}

// The page is 20,000px each way, so the limits seen here come from the script and not from the end
// of the page.
void ChromiumPageTest::page_scroll() {
  load(R"(<body style="margin:0"><div style="height:20000px;width:20000px">tall</div></body>)");
  (void)evaluate(build_scroll_script(0, 120));
  EXPECT_EQ(text("String(window.scrollY)"), "120");
  (void)evaluate(build_scroll_script(50, 1e9));
  // Scrolling adds to the current position, and one call moves an axis by at most 3,000: 120 +
  // 3,000 = 3,120, while the 50 passes unchanged.
  EXPECT_EQ(text("window.scrollX + ',' + window.scrollY"), "50,3120");
  (void)evaluate(build_scroll_script(std::nan(""), -1e-7));
  // A NaN delta leaves its axis where it was. The tiny negative one may leave a fraction just
  // below 3,120, hence the rounding.
  EXPECT_EQ(text("window.scrollX + ',' + Math.round(window.scrollY)"), "50,3120");
}

// Logs each event as fields joined by '|'. Modifiers are added up as Alt 1, Control 2, Meta 4 and
// Shift 8. The button covers x 10 to 90 and y 100 to 130, and the 5,000px block gives the wheel
// room to scroll. Cancelling contextmenu keeps the browser's own menu from opening.
constexpr const char* kInputPage = R"(<!doctype html><body style="margin:0">
<textarea id="t"></textarea>
<button id="b" style="position:absolute;left:10px;top:100px;width:80px;height:30px">B</button>
<div style="height:5000px"></div>
<script>
  window.log = [];
  const t = document.getElementById("t");
  for (const type of ["keydown", "keyup"]) {
    t.addEventListener(type, (e) => log.push([e.type, e.key, e.code, e.keyCode,
        (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0)].join("|")));
  }
  const b = document.getElementById("b");
  for (const type of ["mousedown", "mouseup"]) {
    b.addEventListener(type, (e) => log.push([e.type, e.button, e.buttons, e.detail, e.clientX, e.clientY].join("|")));
  }
  b.addEventListener("click", (e) => log.push("click|" + e.detail));
  b.addEventListener("contextmenu", (e) => { e.preventDefault(); log.push("contextmenu"); });
  window.addEventListener("wheel", (e) => log.push(["wheel", e.deltaX, e.deltaY].join("|")));
</script></body>)";

// The page's log so far, emptied.
constexpr const char* kTakeLog = "(() => { const taken = window.log.join('\\n'); window.log = []; return taken; })()";

void ChromiumPageTest::key_chords() {
  load(kInputPage);
  (void)evaluate("document.getElementById('t').focus()");
  // Parses and sends one chord to whatever has the focus, here the textarea. A failed ASSERT
  // leaves only this lambda, so the presses after it still run.
  const auto press = [&](std::string_view text) {
    auto chord = parse_key_chord(text);
    ASSERT_TRUE(chord) << text;
    auto sent = run(dispatch_key_chord(page_, {}, *chord));
    ASSERT_TRUE(sent) << sent.error().text();
  };
  const auto log = [&] { return text(kTakeLog); };
  press("Shift+a");
  // Shift travels as a flag on the A key's events and has no keydown of its own; the key reads "A"
  // and the flag logs as 8.
  EXPECT_EQ(log(), "keydown|A|KeyA|65|8\nkeyup|A|KeyA|65|8");
  press("Enter");
  press("Alt+Enter");  // no text: nothing typed
  press("é");
  press("7");
  EXPECT_EQ(text("document.getElementById('t').value"), "A\né7");
  // The é belongs to no key in the sender's terms: its code is empty and its keyCode 0, yet the
  // character is typed. Alt+Enter shows up with flag 1 although it added nothing to the value.
  EXPECT_EQ(log(), "keydown|Enter|Enter|13|0\nkeyup|Enter|Enter|13|0\nkeydown|Enter|Enter|13|1\n"
                   "keyup|Enter|Enter|13|1\nkeydown|é||0|0\nkeyup|é||0|0\nkeydown|7|Digit7|55|0\nkeyup|7|Digit7|55|0");
  press("Control+a");  // its command selects everything
  press("Backspace");
  // One Backspace empties all four characters, which it can do only if Control+a really selected
  // them.
  EXPECT_EQ(text("document.getElementById('t').value"), "");
  EXPECT_EQ(log(), "keydown|a|KeyA|65|2\nkeyup|a|KeyA|65|2\nkeydown|Backspace|Backspace|8|0\n"
                   "keyup|Backspace|Backspace|8|0");
}

void ChromiumPageTest::mouse_input() {
  load(kInputPage);
  const auto send = [&](MouseInput input) {
    auto sent = run(dispatch_mouse_input(page_, {}, std::move(input)));
    ASSERT_TRUE(sent) << sent.error().text();
  };
  const auto log = [&] { return text(kTakeLog); };
  // The point is the button's centre: 10 + 80 / 2 = 50 and 100 + 30 / 2 = 115. A click_count of 2
  // becomes two press and release pairs.
  for (const MouseInput& input : surface_mouse_inputs(
           SurfaceClick{.x = 50, .y = 115, .button = MouseButton::Left, .click_count = 2}, std::nullopt)) {
    send(input);
  }
  // The count rises from pair to pair, 1 and then 2, which is how the page tells a double click.
  // `buttons` is 1 while the button is down and 0 once it is released.
  EXPECT_EQ(log(), "mousedown|0|1|1|50|115\nmouseup|0|0|1|50|115\nclick|1\n"
                   "mousedown|0|1|2|50|115\nmouseup|0|0|2|50|115\nclick|2");
  for (const MouseInput& input : surface_mouse_inputs(
           SurfaceClick{.x = 20, .y = 105, .button = MouseButton::Right, .click_count = 1}, std::nullopt)) {
    send(input);
  }
  // The right button is 2 both as `button` and in the `buttons` mask. The menu event comes on the
  // press, before the release, and no click event follows.
  EXPECT_EQ(log(), "mousedown|2|2|1|20|105\ncontextmenu\nmouseup|2|0|1|20|105");
  // The point (50, 300) is below both controls, so the wheel turns over the page itself.
  for (const MouseInput& input : surface_mouse_inputs(
           SurfaceScroll{.x = 50, .y = 300, .delta_x = 0, .delta_y = 1e6}, std::nullopt)) {
    send(input);
  }
  // A wheel turn reaches the page on its own time.
  EXPECT_TRUE(testing::within(common::async::testing::kWaitBound,
                              [&] { return text("window.log.join()") != ""; }));
  // The wait above reads the log without emptying it, so the entry is still here to take. The
  // delta of 1e6 arrives capped at 3,000.
  EXPECT_EQ(log(), "wheel|0|3000");
  // Waited for separately, because the scroll position may change only after the wheel event has
  // been logged.
  EXPECT_TRUE(testing::within(common::async::testing::kWaitBound,
                              [&] { return text("String(window.scrollY)") == "3000"; }));
}

}  // namespace
}  // namespace brackmoor::browser
