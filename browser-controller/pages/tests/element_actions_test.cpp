// Element actions on Debian's Chromium behind the proxy, on pages of the
// loopback origin (tests/browser/pages/act-*.html): clicks that reach the
// page as a real user's would, fills typed into text fields, presses and
// scrolls, the page's refusals of controls it cannot act on, references
// used up by every attempt, pages that change or leave under a reference,
// and actions while the target watch takes the page away. The reference
// check itself without a browser.
#include "browser-controller/pages/element_actions.h"

#include "browser-controller/pages/observation.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"
#include "browser-controller/pages/wait_steps.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace brackmoor::browser::testing {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::testing::kWaitBound;

using ActionResult = std::expected<void, BrowserControllerError>;

PageEntry entry_with(std::string id, std::uint64_t revision, std::set<std::string> references) {
  return PageEntry{.id = std::move(id),
                   .target_id = "target",
                   .references = std::move(references),
                   .revision = revision,
                   .mutation_revision = 0,
                   .navigation_pending = false,
                   .title = {},
                   .url = {},
                   .page = DevToolsSession(nullptr)};
}

TEST(ReferenceCheck, HoldsOnlyForTheSelectedPagesCurrentRevisionAndReferences) {
  ControllerState state;
  state.pages.push_back(entry_with("page-a", 4, {"r1", "r2"}));
  state.pages.push_back(entry_with("page-b", 4, {"r3"}));
  state.selected_page_id = "page-a";
  struct Case {
    const char* page_id;
    std::uint64_t revision;
    const char* reference;
    bool stale;
  };
  const Case cases[] = {
      {"page-a", 4, "r1", false},  {"page-a", 4, "r2", false}, {"page-a", 3, "r1", true},
      {"page-a", 5, "r1", true},   {"page-a", 4, "r3", true},  {"page-b", 4, "r3", true},  // not selected
      {"PAGE-A", 4, "r1", true},   {"page-a", 4, "R1", true},  {"page-a", 4, "", true},
      {"page-a ", 4, "r1", true},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(is_reference_stale(state, each.page_id, each.revision, each.reference), each.stale)
        << each.page_id << " " << each.revision << " " << each.reference;
  }
  state.selected_page_id = "page-c";  // selected, but no entry has it
  EXPECT_TRUE(is_reference_stale(state, "page-c", 4, "r1"));
}

TEST(ActionStatus, EachStatusOfThePageScriptLeadsToItsStepForEachAction) {
  const std::optional<double> none;
  const auto verdict = [](std::string status, std::optional<double> x, std::optional<double> y,
                          std::optional<std::string> key_text) {
    return ActionData{.status = std::move(status), .x = x, .y = y, .key_text = std::move(key_text)};
  };
  const ActionOutcome done{.step = ActionStep::Done, .refusal = {}};
  const ActionOutcome click{.step = ActionStep::Click, .refusal = {}};
  const ActionOutcome type{.step = ActionStep::Type, .refusal = {}};
  const ActionOutcome stale{.step = ActionStep::Stale, .refusal = {}};
  const auto refused = [](std::string_view text) { return ActionOutcome{.step = ActionStep::Refused, .refusal = text}; };
  struct Row {
    ActionData verdict;
    // For click, fill, press and scroll.
    std::array<ActionOutcome, 4> outcomes;
  };
  const std::vector<Row> rows{
      {verdict("click-ready", 10.0, 20.5, std::nullopt), {click, stale, stale, stale}},
      {verdict("click-ready", 10.0, none, std::nullopt), {stale, stale, stale, stale}},
      {verdict("click-ready", none, 20.5, std::nullopt), {stale, stale, stale, stale}},
      {verdict("fill-ready", none, none, "héllo"), {stale, type, stale, stale}},
      {verdict("fill-ready", none, none, ""), {stale, type, stale, stale}},
      {verdict("fill-ready", none, none, std::nullopt), {stale, stale, stale, stale}},
      {verdict("ok", none, none, std::nullopt), {done, done, done, done}},
      {verdict("press-ready", none, none, std::nullopt), {stale, stale, done, stale}},
      {verdict("scrolled", none, none, std::nullopt), {stale, stale, stale, done}},
      {verdict("not_visible", 1.0, 1.0, std::nullopt), {refused("control is not visible"), refused("control is not visible"),
                                                       refused("control is not visible"), refused("control is not visible")}},
      {verdict("covered", none, none, std::nullopt),
       {refused("control is obscured by another element"), refused("control is obscured by another element"),
        refused("control is obscured by another element"), refused("control is obscured by another element")}},
      {verdict("disabled", none, none, std::nullopt), {refused("control is disabled"), refused("control is disabled"),
                                                       refused("control is disabled"), refused("control is disabled")}},
      {verdict("inert", none, none, std::nullopt), {refused("control is inert"), refused("control is inert"),
                                                    refused("control is inert"), refused("control is inert")}},
      {verdict("readonly", none, none, "x"), {refused("control is readonly"), refused("control is readonly"),
                                              refused("control is readonly"), refused("control is readonly")}},
      {verdict("not_fillable", none, none, std::nullopt),
       {refused("control cannot be filled"), refused("control cannot be filled"), refused("control cannot be filled"),
        refused("control cannot be filled")}},
      {verdict("stale", 1.0, 1.0, "x"), {stale, stale, stale, stale}},
      {verdict("unknown", none, none, std::nullopt), {stale, stale, stale, stale}},
      {verdict("OK", none, none, std::nullopt), {stale, stale, stale, stale}},
      {verdict("", none, none, std::nullopt), {stale, stale, stale, stale}},
  };
  const std::array<std::string_view, 4> actions{"click", "fill", "press", "scroll"};
  for (const Row& row : rows) {
    for (std::size_t at = 0; at < actions.size(); ++at) {
      const ActionOutcome outcome = outcome_of_status(row.verdict, actions[at]);
      EXPECT_EQ(outcome.step, row.outcomes[at].step) << row.verdict.status << " for " << actions[at];
      EXPECT_EQ(outcome.refusal, row.outcomes[at].refusal) << row.verdict.status << " for " << actions[at];
    }
  }
}

class ElementActionsChromiumTest : public ChromiumPagesFixture {
 protected:
  PageObservation observe() {
    auto observed = run(observe_page(controller(), {}));
    if (!observed) throw std::runtime_error("observe: " + observed.error().text());
    return std::move(*observed);
  }
  /// The reference of the control named `name` in `observed`.
  static std::string reference(const PageObservation& observed, const std::string& name) {
    for (const ActionableElement& element : observed.data.elements) {
      if (element.name == name) return element.reference;
    }
    throw std::runtime_error("no control named " + name);
  }
  ActionResult click(const PageObservation& observed, const std::string& name) {
    return run(click_element(controller(), observed.tab_id, observed.revision, reference(observed, name), {}));
  }
  ActionResult fill(const PageObservation& observed, const std::string& name, std::string value) {
    return run(
        fill_element(controller(), observed.tab_id, observed.revision, reference(observed, name), std::move(value), {}));
  }
  ActionResult press(const PageObservation& observed, const std::string& name, std::string key) {
    return run(
        press_element(controller(), observed.tab_id, observed.revision, reference(observed, name), std::move(key), {}));
  }
  ActionResult scroll(const PageObservation& observed, std::optional<std::string> name, double dx, double dy) {
    std::optional<std::string> ref;
    if (name) ref = reference(observed, *name);
    return run(scroll_element(controller(), observed.tab_id, observed.revision, std::move(ref), dx, dy, {}));
  }
  std::uint64_t revision_of(const PageObservation& observed) { return entry(observed.tab_id).revision; }
  /// The page's log so far, one line an event, emptied.
  std::string take_log(const PageObservation& observed) {
    return text(entry(observed.tab_id).page,
                "(() => { const taken = window.log.join('\\n'); window.log = []; return taken; })()");
  }

  void clicks_like_a_user_once_per_observation();
  void refuses_controls_the_page_cannot_act_on();
  void types_fills_into_text_fields();
  void scrolls_a_control_and_the_page_within_bounds();
  void presses_key_chords_on_a_control();
  void finds_a_page_that_left_stale();
  void survives_the_watch_taking_the_page_away();
};

TEST_F(ElementActionsChromiumTest, ActsOnRealPages) {
  {
    SCOPED_TRACE("a click");
    clicks_like_a_user_once_per_observation();
  }
  {
    SCOPED_TRACE("the page's refusals");
    refuses_controls_the_page_cannot_act_on();
  }
  {
    SCOPED_TRACE("fills");
    types_fills_into_text_fields();
  }
  {
    SCOPED_TRACE("scrolls");
    scrolls_a_control_and_the_page_within_bounds();
  }
  {
    SCOPED_TRACE("key presses");
    presses_key_chords_on_a_control();
  }
  {
    SCOPED_TRACE("a page that leaves");
    finds_a_page_that_left_stale();
  }
  SCOPED_TRACE("the page taken away");
  survives_the_watch_taking_the_page_away();
}

void ElementActionsChromiumTest::clicks_like_a_user_once_per_observation() {
  open("/act-title.html");
  const PageObservation observed = observe();
  ActionResult clicked = click(observed, "rename");
  ASSERT_TRUE(clicked) << clicked.error().text();
  const DevToolsSession page = entry(observed.tab_id).page;
  EXPECT_EQ(text(page, "document.title"), "renamed 1");
  // A move to the button's centre, one press and release: one click.
  EXPECT_EQ(take_log(observed), "mousemove|0|0|0|70|50|0\nmousedown|0|1|1|70|50|0\nmouseup|0|0|1|70|50|0\nclick|1");
  // Used up by the attempt, and again by its success.
  EXPECT_EQ(revision_of(observed), observed.revision + 2);
  EXPECT_TRUE(entry(observed.tab_id).references.empty());

  // The same click again is stale and never reaches the page.
  ActionResult again = click(observed, "rename");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), BrowserControllerErrorKind::StaleReference);
  EXPECT_EQ(again.error().text(), "page changed or reference is no longer available; take a new observation");
  EXPECT_EQ(text(page, "document.title"), "renamed 1");
  EXPECT_EQ(take_log(observed), "");
  EXPECT_EQ(revision_of(observed), observed.revision + 2);

  // A reference of another page, or another revision, is stale too.
  const PageObservation current = observe();
  const std::string rename = reference(current, "rename");
  for (const auto& [page_id, revision] : std::vector<std::pair<std::string, std::uint64_t>>{
           {state().pages.front().id, current.revision}, {current.tab_id, current.revision - 1}}) {
    ActionResult stale = run(click_element(controller(), page_id, revision, rename, {}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), BrowserControllerErrorKind::StaleReference);
  }
  EXPECT_EQ(revision_of(current), current.revision);
  ActionResult clicked_again = click(current, "rename");
  ASSERT_TRUE(clicked_again) << clicked_again.error().text();
  EXPECT_EQ(text(page, "document.title"), "renamed 2");

  // A change of the document after the observation: refused by the page.
  const PageObservation before_change = observe();
  (void)evaluate(page, "document.body.append(document.createElement('hr')); 0");
  ActionResult changed = click(before_change, "rename");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), BrowserControllerErrorKind::StaleReference);
  EXPECT_EQ(revision_of(before_change), before_change.revision + 1);
  EXPECT_EQ(text(page, "document.title"), "renamed 2");
}

void ElementActionsChromiumTest::refuses_controls_the_page_cannot_act_on() {
  open("/act-controls.html");
  struct Case {
    const char* control;
    const char* action;
    const char* refusal;
  };
  const Case cases[] = {
      {"covered", "click", "control is obscured by another element"},
      {"covered", "press", "control is obscured by another element"},
      {"inert", "click", "control is inert"},
      {"readonly", "fill", "control is readonly"},
      {"disabled", "click", "control is disabled"},
      {"aria-off", "fill", "control is disabled"},
      {"no-pointer", "click", "control is not visible"},
      {"no-pointer", "scroll", "control is not visible"},
      {"below", "click", "control is not visible"},  // its centre lies below the viewport
      {"check", "fill", "control cannot be filled"},
      {"shown", "fill", "control cannot be filled"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(each.action) + " " + each.control);
    const PageObservation observed = observe();
    const std::string action = each.action;
    ActionResult refused = action == "click"   ? click(observed, each.control)
                           : action == "fill"  ? fill(observed, each.control, "x")
                           : action == "press" ? press(observed, each.control, "Enter")
                                               : scroll(observed, each.control, 0, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), BrowserControllerErrorKind::Operation);
    EXPECT_EQ(refused.error().text(), std::string("browser operation failed: ") + each.refusal);
    EXPECT_EQ(revision_of(observed), observed.revision + 1);
    // The attempt used the observation up.
    ActionResult retried = click(observed, each.control);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind(), BrowserControllerErrorKind::StaleReference);
  }
}

void ElementActionsChromiumTest::types_fills_into_text_fields() {
  open("/act-fill.html");
  const PageObservation observed = observe();
  const DevToolsSession page = entry(observed.tab_id).page;
  // A contenteditable region is no control an observation lists.
  for (const ActionableElement& element : observed.data.elements) EXPECT_NE(element.name, "editor");

  ActionResult filled = fill(observed, "name", "héllo");
  ASSERT_TRUE(filled) << filled.error().text();
  EXPECT_EQ(text(page, "document.getElementById('name').value"), "héllo");
  // Everything selected with Control+A, then the value inserted in one piece.
  EXPECT_EQ(take_log(observed), "keydown|a|ctrl\nkeyup|a|\nbeforeinput|insertText|héllo");
  EXPECT_EQ(revision_of(observed), observed.revision + 2);

  const PageObservation notes = observe();
  ActionResult into_notes = fill(notes, "notes", "héllo");
  ASSERT_TRUE(into_notes) << into_notes.error().text();
  EXPECT_EQ(text(page, "document.getElementById('notes').value"), "héllo");

  // An empty value: the text selected and deleted with Backspace.
  const PageObservation emptied = observe();
  ActionResult cleared = fill(emptied, "name", "");
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(text(page, "document.getElementById('name').value"), "");
  EXPECT_EQ(take_log(emptied),
            "keydown|a|ctrl\nkeyup|a|\nkeydown|Backspace|\nbeforeinput|deleteContentBackward|\nkeyup|Backspace|");

  // A select takes the option in the page itself: no key events, and the
  // observation is used up once only.
  const PageObservation chosen = observe();
  ActionResult picked = fill(chosen, "size", "l");
  ASSERT_TRUE(picked) << picked.error().text();
  EXPECT_EQ(text(page, "document.getElementById('size').value"), "l");
  EXPECT_EQ(take_log(chosen), "input|l\nchange|l");
  EXPECT_EQ(revision_of(chosen), chosen.revision + 1);
  const PageObservation disabled_option = observe();
  ActionResult medium = fill(disabled_option, "size", "m");
  ASSERT_FALSE(medium);
  EXPECT_EQ(medium.error().text(), "browser operation failed: control cannot be filled");

  // 4,096 bytes are typed whole; 4,097 are refused before the lock.
  const std::string largest(kMaxFillBytes - 2, 'x');
  const PageObservation large = observe();
  ActionResult typed = fill(large, "notes", largest + "é");
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(evaluate(page, "new TextEncoder().encode(document.getElementById('notes').value).length"),
            bj::value(4'096));
  const PageObservation over = observe();
  ActionResult refused = without_the_state_lock([&](CancellationToken token) {
    return fill_element(controller(), over.tab_id, over.revision, reference(over, "notes"), largest + "éx", token);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "browser operation failed: fill value exceeds its size limit");
  EXPECT_EQ(revision_of(over), over.revision);  // the observation still holds
  EXPECT_EQ(text(page, "String(document.getElementById('notes').value.length)"), "4095");
}

void ElementActionsChromiumTest::scrolls_a_control_and_the_page_within_bounds() {
  open("/act-scroll.html");
  const DevToolsSession page = entry(state().selected_page_id).page;
  const auto position = [&] { return text(page, "window.scrollX + ',' + window.scrollY"); };

  const PageObservation observed = observe();
  ActionResult scrolled = scroll(observed, "lines", 0, 1e9);
  ASSERT_TRUE(scrolled) << scrolled.error().text();
  EXPECT_EQ(text(page, "String(document.getElementById('lines').scrollTop)"), "3000");
  EXPECT_EQ(revision_of(observed), observed.revision + 2);
  EXPECT_EQ(position(), "0,0");  // the control scrolled, not the page

  struct Case {
    double dx;
    double dy;
    const char* position;
  };
  const Case cases[] = {
      {0, 120, "0,120"},
      {50, 1e9, "50,3120"},
      {-std::numeric_limits<double>::infinity(), std::nan(""), "50,3120"},
      {-3'000.5, -1e12, "0,120"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.position);
    const PageObservation current = observe();
    ActionResult moved = scroll(current, std::nullopt, each.dx, each.dy);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(position(), each.position);
    EXPECT_EQ(revision_of(current), current.revision + 1);
  }

  // No reference, but the page and revision must still be the current ones.
  const PageObservation current = observe();
  for (const auto& [page_id, revision] : std::vector<std::pair<std::string, std::uint64_t>>{
           {state().pages.front().id, current.revision}, {current.tab_id, current.revision + 1}}) {
    ActionResult stale = run(scroll_element(controller(), page_id, revision, std::nullopt, 0, 500, {}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), BrowserControllerErrorKind::StaleReference);
  }
  EXPECT_EQ(position(), "0,120");
  EXPECT_EQ(revision_of(current), current.revision);
}

void ElementActionsChromiumTest::presses_key_chords_on_a_control() {
  open("/act-keys.html");
  const PageObservation observed = observe();
  const DevToolsSession page = entry(observed.tab_id).page;
  for (const char* refused : {"Hyper+q", "control+a", "Control+", ""}) {
    SCOPED_TRACE(refused);
    ActionResult unsupported = without_the_state_lock([&](CancellationToken token) {
      return press_element(controller(), observed.tab_id, observed.revision, reference(observed, "query"), refused,
                           token);
    });
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().text(), "browser operation failed: unsupported browser key");
  }
  EXPECT_EQ(revision_of(observed), observed.revision);

  ActionResult typed = press(observed, "query", "Shift+h");
  ASSERT_TRUE(typed) << typed.error().text();
  // The attempt, the focus the page gave, and the chord: three times used up.
  EXPECT_EQ(revision_of(observed), observed.revision + 3);
  EXPECT_EQ(text(page, "document.activeElement.id"), "query");
  const PageObservation again = observe();
  ActionResult entered = press(again, "query", "Enter");
  ASSERT_TRUE(entered) << entered.error().text();
  EXPECT_EQ(take_log(again), "keydown|H|KeyH|72\nkeyup|H|KeyH|72\nkeydown|Enter|Enter|13\nsubmit|H\nkeyup|Enter|Enter|13");
}

void ElementActionsChromiumTest::finds_a_page_that_left_stale() {
  // The page went to another address: the registry notices and the
  // reference is stale before the page is asked.
  const std::string away = open("/act-away.html");
  const PageObservation before_leaving = observe();
  const DevToolsSession page = entry(away).page;
  (void)evaluate(page, "postMessage('away', '*'); 0");
  ASSERT_TRUE(within(kWaitBound, [&] {
    return text(page, "location.pathname + document.readyState") == "/act-title.htmlcomplete";
  }));
  ActionResult left = click(before_leaving, "stay");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind(), BrowserControllerErrorKind::StaleReference);
  EXPECT_EQ(text(page, "document.title"), "untitled");

  // The page loaded itself again at the same address: its new document has
  // no state of ours, and the page-side check refuses the reference.
  open("/act-away.html");
  const PageObservation before_reload = observe();
  const DevToolsSession reloading = entry(before_reload.tab_id).page;
  (void)evaluate(reloading, "window.before = true; postMessage('reload', '*'); 0");
  ASSERT_TRUE(within(kWaitBound, [&] {
    return evaluate(reloading, "window.before === undefined && document.readyState === 'complete'") == bj::value(true);
  }));
  ActionResult reloaded = click(before_reload, "stay");
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().kind(), BrowserControllerErrorKind::StaleReference);
  EXPECT_EQ(revision_of(before_reload), before_reload.revision + 1);  // it reached the page script
}

void ElementActionsChromiumTest::survives_the_watch_taking_the_page_away() {
  const std::string doomed = open("/act-title.html");
  const std::string target = entry(doomed).target_id;
  std::atomic<int> rounds{0};
  std::atomic<bool> gone{false};
  std::string unexpected;
  // Observations and clicks one after another while the page is closed
  // from outside the controller.
  std::thread actions([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto observed = run(observe_page(controller(), {}));
      if (observed && observed->tab_id != doomed) {
        gone = true;
        return;
      }
      if (observed) {
        ActionResult clicked = run(click_element(controller(), observed->tab_id, observed->revision,
                                                 observed->data.elements.at(0).reference, {}));
        if (!clicked && clicked.error().kind() != BrowserControllerErrorKind::StaleReference &&
            clicked.error().kind() != BrowserControllerErrorKind::Operation) {
          unexpected = clicked.error().text();
          return;
        }
      } else if (observed.error().kind() != BrowserControllerErrorKind::Operation) {
        unexpected = observed.error().text();
        return;
      }
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() < 2 && unexpected.empty() && !gone) std::this_thread::sleep_for(5ms);
  run(close_target_quietly(owned().browser, target));
  actions.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected;
  EXPECT_TRUE(gone);
  EXPECT_EQ(find_page_entry(state(), doomed), nullptr);
  EXPECT_TRUE(within(kWaitBound, [&] {
    for (;;) {
      if (auto permit = owned().known_targets->lock.try_acquire()) return !owned().known_targets->ids.contains(target);
      std::this_thread::sleep_for(1ms);
    }
  }));
  // The page selected now takes actions as before.
  const PageObservation now = observe();
  EXPECT_NE(now.tab_id, doomed);
  EXPECT_EQ(now.tab_id, state().selected_page_id);
}

}  // namespace
}  // namespace brackmoor::browser::testing
