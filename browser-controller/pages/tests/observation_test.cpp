// Observing the selected page: on Debian's Chromium behind the proxy, pages
// of the loopback origin (tests/browser/pages/act-*.html) with controls in
// every state, more controls than an observation lists, and pages that
// tamper with what the script builds; the fake browser for evaluations
// that give nothing or fail.
#include "browser-controller/pages/observation.h"

#include "browser-controller/pages/element_actions.h"
#include "browser-controller/pages/page_scripts.h"
#include "browser-controller/pages/tests/chromium_pages_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace brackmoor::browser::testing {
namespace {

namespace bj = boost::json;
using common::async::CancellationToken;

ActionableElement control(std::string role, std::string name, std::string value = {}, bool disabled = false) {
  return ActionableElement{.reference = {},
                           .role = std::move(role),
                           .name = std::move(name),
                           .value = std::move(value),
                           .disabled = disabled};
}

/// The elements with their references left out.
std::vector<ActionableElement> without_references(std::vector<ActionableElement> elements) {
  for (ActionableElement& element : elements) element.reference.clear();
  return elements;
}

bool is_uuid_v4(const std::string& text) {
  return text.size() == 36 && text.find_first_not_of("0123456789abcdef-") == std::string::npos && text[8] == '-' &&
         text[13] == '-' && text[14] == '4' && text[18] == '-' && text[23] == '-';
}

class ObservationChromiumTest : public ChromiumPagesFixture {
 protected:
  PageObservation observe(CancellationToken token = {}) {
    auto observed = run(observe_page(controller(), std::move(token)));
    if (!observed) throw std::runtime_error("observe: " + observed.error().text());
    return std::move(*observed);
  }
  std::expected<PageObservation, BrowserControllerError> try_observe(CancellationToken token = {}) {
    return run(observe_page(controller(), std::move(token)));
  }
  /// The page-side state's `field` on the page, as text ("undefined" without one).
  std::string page_state(const std::string& page_id, const std::string& field) {
    return text(entry(page_id).page,
                "String(window[" + json_string_literal(page_state_key(page_id)) + "]?." + field + ")");
  }

  void lists_the_controls_a_page_shows();
  void hands_out_new_references_each_time();
  void lists_a_hundred_controls_at_most();
  void refuses_what_a_tampering_page_builds();
  void cuts_the_texts_it_keeps();
  void gives_up_on_a_fired_token();
};

TEST_F(ObservationChromiumTest, ObservesRealPages) {
  {
    SCOPED_TRACE("controls in every state");
    lists_the_controls_a_page_shows();
  }
  {
    SCOPED_TRACE("observed again");
    hands_out_new_references_each_time();
  }
  {
    SCOPED_TRACE("101 buttons");
    lists_a_hundred_controls_at_most();
  }
  {
    SCOPED_TRACE("pages that tamper");
    refuses_what_a_tampering_page_builds();
  }
  {
    SCOPED_TRACE("the cuts");
    cuts_the_texts_it_keeps();
  }
  SCOPED_TRACE("a fired token");
  gives_up_on_a_fired_token();
}

void ObservationChromiumTest::lists_the_controls_a_page_shows() {
  const std::string id = open("/act-controls.html");
  const std::uint64_t before = entry(id).revision;
  const PageObservation observed = observe();
  EXPECT_EQ(observed.tab_id, id);
  EXPECT_EQ(observed.page_id, id);
  EXPECT_EQ(observed.revision, before + 1);
  EXPECT_EQ(observed.data.title, "controls");
  EXPECT_EQ(observed.data.url, origin->url("/act-controls.html"));
  EXPECT_NE(observed.data.text.find("Shown"), std::string::npos) << observed.data.text;
  EXPECT_EQ(observed.data.text.find("Hidden"), std::string::npos) << observed.data.text;
  // Hidden controls and file inputs are left out; covered, inert, read-only
  // and disabled ones are listed, the page-side checks of an action refuse
  // them later.
  EXPECT_EQ(without_references(observed.data.elements),
            (std::vector<ActionableElement>{
                control("button", "shown"),
                control("button", "covered"),
                control("button", "inert"),
                control("textbox", "readonly", "fixed"),
                control("button", "disabled", "", true),
                control("button", "aria-off", "", true),
                control("button", "no-pointer"),
                control("checkbox", "check", "on"),
                control("textbox", "password"),
                control("button", "below"),
            }));

  const PageEntry& page = entry(id);
  EXPECT_EQ(page.revision, observed.revision);
  EXPECT_EQ(page.mutation_revision, observed.data.mutation_revision);
  std::set<std::string> references;
  for (const ActionableElement& element : observed.data.elements) {
    EXPECT_TRUE(is_uuid_v4(element.reference)) << element.reference;
    references.insert(element.reference);
  }
  EXPECT_EQ(references.size(), observed.data.elements.size());
  EXPECT_EQ(page.references, references);
  // The page-side state sits under the page's own key.
  EXPECT_EQ(page_state(id, "pageId"), id);
  EXPECT_EQ(page_state(id, "expectedRevision"), std::to_string(observed.revision));
}

void ObservationChromiumTest::hands_out_new_references_each_time() {
  const std::string id = state().selected_page_id;
  const PageObservation first = observe();
  (void)evaluate(entry(id).page, "document.body.append(document.createElement('hr')); 0");
  const PageObservation second = observe();
  EXPECT_EQ(second.revision, first.revision + 1);
  EXPECT_EQ(second.data.mutation_revision, first.data.mutation_revision + 1);  // the page changed between them
  ASSERT_EQ(second.data.elements.size(), first.data.elements.size());
  for (const ActionableElement& old : first.data.elements) {
    EXPECT_FALSE(entry(id).references.contains(old.reference)) << old.reference;
  }
  // The first observation's references are stale for an action.
  auto clicked = run(click_element(controller(), id, first.revision, first.data.elements[0].reference, {}));
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().kind(), BrowserControllerErrorKind::StaleReference);
  EXPECT_EQ(entry(id).revision, second.revision);  // refused before the page was asked
}

void ObservationChromiumTest::lists_a_hundred_controls_at_most() {
  open("/act-buttons.html");
  const PageObservation observed = observe();
  ASSERT_EQ(observed.data.elements.size(), 100u);
  EXPECT_EQ(observed.data.elements.front().name, "b1");
  EXPECT_EQ(observed.data.elements.back().name, "b100");
  EXPECT_EQ(entry(observed.tab_id).references.size(), 100u);
}

void ObservationChromiumTest::refuses_what_a_tampering_page_builds() {
  // A page whose arrays take a text for each control: the reader's message.
  const std::string pushed = open("/act-push.html");
  const std::uint64_t before = entry(pushed).revision;
  auto refused = try_observe();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BrowserControllerErrorKind::Operation);
  EXPECT_EQ(refused.error().text(),
            "browser operation failed: invalid type: string \"not a control\", expected struct ActionableElement");
  EXPECT_EQ(entry(pushed).revision, before);
  EXPECT_TRUE(entry(pushed).references.empty());

  // A page without JSON of its own: the value comes back all the same.
  open("/act-stringify.html");
  const PageObservation plain = observe();
  EXPECT_EQ(without_references(plain.data.elements), (std::vector<ActionableElement>{control("button", "one")}));

  // A page whose arrays grow three at a time lists more controls than it
  // was offered references: refused, the revision and references kept, and
  // the earlier references no longer hold in the page.
  const std::string many = open("/act-many.html");
  const PageObservation earlier = observe();
  ASSERT_EQ(earlier.data.elements.size(), 40u);
  (void)evaluate(entry(many).page, "crowd(); 0");
  auto crowded = try_observe();
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error().text(), "browser operation failed: observation exceeded its element limit");
  EXPECT_EQ(entry(many).revision, earlier.revision);
  EXPECT_EQ(entry(many).references.size(), 40u);
  auto clicked = run(click_element(controller(), many, earlier.revision, earlier.data.elements[0].reference, {}));
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error().kind(), BrowserControllerErrorKind::StaleReference);
  EXPECT_EQ(entry(many).revision, earlier.revision + 1);  // the page-side check refused it

  // A page that hands a reference back twice (or one never offered) gets
  // none of its own making: refused, the revision and references kept.
  const std::string twice = open("/act-twice.html");
  const PageObservation single = observe();
  ASSERT_EQ(single.data.elements.size(), 10u);
  (void)evaluate(entry(twice).page, "twice(); 0");
  auto doubled = try_observe();
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error().text(), "browser operation failed: observation returned a reference it was not offered");
  EXPECT_EQ(entry(twice).revision, single.revision);
  EXPECT_EQ(entry(twice).references.size(), 10u);
}

void ObservationChromiumTest::cuts_the_texts_it_keeps() {
  const std::string id = open("/act-stringify.html");
  // 200 characters of three bytes each pass the page's own cut; the
  // controller keeps 85 of them (255 bytes). The text keeps 16,384 bytes.
  (void)evaluate(entry(id).page,
                 "document.title = '\\u20ac'.repeat(200); document.body.textContent = 'é'.repeat(9000); 0");
  const PageObservation observed = observe();
  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\u20ac";
  EXPECT_EQ(observed.data.title, euros);
  std::string accents;
  for (int i = 0; i < 8'192; ++i) accents += "é";
  EXPECT_EQ(observed.data.text, accents);
}

void ObservationChromiumTest::gives_up_on_a_fired_token() {
  const std::string id = state().selected_page_id;
  const std::uint64_t revision = entry(id).revision;
  const std::string expected = page_state(id, "expectedRevision");
  CancellationToken fired;
  fired.cancel();
  auto cancelled = try_observe(fired);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_EQ(entry(id).revision, revision);
  EXPECT_EQ(page_state(id, "expectedRevision"), expected);  // nothing ran in the page
}

/// The fake browser, whose Runtime.evaluate gives undefined (or fails).
class ObservationFakeTest : public LaunchFixture {
 protected:
  void launch(const std::vector<std::string>& fake_args) {
    auto started = start_launch(fake_browser(fake_args));
    launched_ = std::make_unique<LaunchResult>(finish(started));
    ASSERT_TRUE(*launched_) << text_of(*launched_);
  }
  BrowserController& controller() { return **launched_; }
  const PageEntry& first_page() { return controller().pages->state.pages.at(0); }

  std::unique_ptr<LaunchResult> launched_;
};

TEST_F(ObservationFakeTest, AnEvaluationWithoutAValueOrThatFailsLeavesThePageAsItWas) {
  struct Case {
    std::vector<std::string> fake_args;
    std::string text;
  };
  const std::vector<Case> cases{
      {.fake_args = {}, .text = "browser operation failed: No value found"},
      {.fake_args = {"--fake-fail=Runtime.evaluate"}, .text = "browser operation failed: fake failure"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.text);
    launch(each.fake_args);
    const std::uint64_t revision = first_page().revision;
    auto observed = run(observe_page(controller(), {}));
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().kind(), BrowserControllerErrorKind::Operation);
    EXPECT_EQ(observed.error().text(), each.text);
    EXPECT_EQ(first_page().revision, revision);
    EXPECT_TRUE(fake_got("Runtime.evaluate"));
    auto closed = run(close_browser_session(std::move(controller())));
    EXPECT_TRUE(closed) << closed.error().text();
  }
}

TEST_F(ObservationFakeTest, TheControllersOwnCancellationEndsAnObservation) {
  launch({});
  controller_cancellation(controller()).cancel();
  auto observed = run(observe_page(controller(), {}));
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error().kind(), BrowserControllerErrorKind::Cancelled);
  EXPECT_FALSE(fake_got("Runtime.evaluate"));
}

}  // namespace
}  // namespace brackmoor::browser::testing
