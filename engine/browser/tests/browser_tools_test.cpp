// The models' shared-browser tools over a real core: their definitions, the
// checks of a call in their order (sessions built by hand over a browser
// that is already closed, so that a call that passes every check ends at
// the controller), the question put to the user, and one Debian Chromium
// behind the service's own start for the actions themselves.
#include "engine/browser/browser_tools.h"

#include "app-core/core/locked_steps.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser-controller/pages/controller_state.h"
#include "common/json/json.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/tests/support/shared_browser_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace browser_tools_test {

namespace bj = boost::json;
using common::CoreError;
using common::CoreErrorKind;
using core::testing::parse;

// Spelled out here rather than taken from a header, as are the next two lines of text and id. The
// refusals are compared with error().display() in full, so a change of wording in the app fails
// these tests.
constexpr const char* kLockedText = "Wrenhollow is locked. Unlock it to continue.";
constexpr const char* kNoChatText = "Choose a valid project chat first.";
// The one id that store_snapshot stores and that the arguments built below name. A call matches
// only while the stored snapshot carries this same text; "old" and "a-newer-snapshot" stand for a
// mismatch.
constexpr const char* kSnapshotId = "5b0c3b8e-2f2a-4c55-9d0e-5a1f2b3c4d5e";

/// The values of the window events a link queued. The fixture's own desktop
/// keeps only the state events; a navigation's notice is another kind.
class WindowEvents {
 public:
  // The queue's sending half goes into the link and the receiving half stays here, so whatever a
  // service sends through `link` can be read back by take(). The receiver exists only once the
  // queue is made, which is why the member is an optional filled in the body.
  WindowEvents() {
    auto [sender, receiver] = common::async::make_bounded_queue<OutgoingFrame>(kOutgoingFrames);
    link = std::make_shared<DesktopLink>(std::move(sender));
    frames_.emplace(std::move(receiver));
  }
  /// Every event queued since the last call, in order.
  std::vector<bj::object> take() {
    // try_pop does not wait, so this returns what is queued at the moment of the call and an empty
    // vector when nothing is. A test that expects an event must therefore call it after the
    // operation has ended.
    std::vector<bj::object> values;
    while (auto frame = frames_->try_pop()) {
      // A frame is sealed before its parts are read. The parts are string views that own no text,
      // so `view`, which frame_parts is given to fill, has to outlive the loop that joins them
      // into one JSON line.
      seal_frame(*frame);
      std::shared_ptr<const PendingView::Text> view;
      std::string line;
      for (std::string_view part : frame_parts(*frame, view)) line += part;
      // Keeps only the "value" member of the frame's envelope. A frame without an object there
      // makes at() or as_object() throw, which fails the test instead of passing over the frame.
      values.push_back(parse(line).as_object().at("value").as_object());
    }
    return values;
  }
  DesktopLinkPtr link;

 private:
  std::optional<common::async::QueueReceiver<OutgoingFrame>> frames_;
};

/// The project chats "c1" to "c13" of "/srv/site", "c1" in front, and a
/// service that sends its events to `window`.
class BrowserToolsTest : public testing::SharedBrowserTest {
 protected:
  // "c1" is put in front here, so an action for "c1" passes the check of the chat in front and one
  // for "c2" is refused with kSwitchToChatText unless a test changes the front chat.
  BrowserToolsTest() {
    make_active("c1");
    service = make_service();
  }

  /// Keeps the made service's parts but sends its events to `window`.
  std::shared_ptr<BrowserService> make_service() {
    // The base fixture's function of the same name is hidden by this one and called by its
    // qualified name. Its service only supplies the parts: they are copied, the link is exchanged
    // for the recording one, and a second service is created from them.
    BrowserServiceParts parts = SharedBrowserTest::make_service()->parts;
    parts.link = window.link;
    auto made = BrowserService::create(std::move(parts), false);
    // Recorded so that shut_down_services() reaches it. The table test makes a new service for
    // each case and overwrites `service`, and this list is then what still leads to the earlier
    // ones.
    made_here_.push_back(made);
    return made;
  }

  // Runs before the base class is destroyed, while the fixture's runtime that run() needs still
  // exists. A subclass may have shut the services down already, and then there is nothing left to
  // do.
  ~BrowserToolsTest() override { shut_down_services(); }

  /// Closes the services made here, and their browsers.
  void shut_down_services() {
    for (const auto& each : made_here_) run(shut_down_browser_service(each));
    // Emptying the list makes a second call do nothing, so TearDown and the destructor may both
    // call this.
    made_here_.clear();
  }

  /// A session of the test's service for `chat` over a browser that is closed already.
  std::shared_ptr<SharedBrowserSession> closed_session(const std::string& chat) {
    // Reads `service` at the time of the call, so a session made after `service` was replaced
    // belongs to the new one.
    return SharedBrowserTest::closed_session(*service, chat);
  }

  // Puts back the same snapshot whatever was stored before, so a test can undo a spent or altered
  // one by calling it again. With three references "e1" to "e3" are valid and "e4" is the first
  // that is not. "page-1" and revision 4 are the values a checked request must carry.
  static void store_snapshot(SharedBrowserSession& session) {
    *session.snapshot.lock() = StoredSnapshot{
        .snapshot_id = kSnapshotId, .page_id = "page-1", .references = {"r-one", "r-two", "r-three"}, .revision = 4};
  }

  static bool has_snapshot(SharedBrowserSession& session) { return session.snapshot.lock()->has_value(); }

  /// A call's context for `chat` at `access`.
  core::ToolCallContext context(std::string chat = "c1", std::string access = "full", bool internal = false) {
    // Each context shares the fixture's one recorder and one approval script. What they recorded
    // adds up over the calls of a test, so a test that counts clears `requests` or `events` first.
    core::ToolCallContext call = testing::browser_tool_context(std::move(chat), std::move(access), internal);
    call.emit_event = emitter;
    call.request_approval = approvals;
    return call;
  }

  // The arguments are parsed as whatever JSON value they hold, not as an object, so that a case
  // can hand the tool "[]" or an array of strings.
  Result<core::ToolOutcome> call(std::string name, std::string_view arguments, core::ToolCallContext call_context) {
    return run(run_browser_tool(service, std::move(name), parse(arguments), std::move(call_context)));
  }

  /// The answer's text, or the failure's kind and text.
  static std::string said(const Result<core::ToolOutcome>& outcome) {
    if (outcome) return common::json::to_string(outcome->result);
    // Invalid is the usual kind of a refusal and is left unmarked; the prefix makes a failure of
    // another kind stand out in a test's message.
    return std::string(outcome.error().kind() == CoreErrorKind::Invalid ? "" : "not invalid: ") +
           outcome.error().display();
  }

  // Declared before `service` because the constructor's body takes the link from it, and because
  // members are destroyed in reverse order: the service pointer goes first, then the receiving
  // end.
  WindowEvents window;
  std::shared_ptr<BrowserService> service;
  std::shared_ptr<testing::RecordingToolEvents> emitter = std::make_shared<testing::RecordingToolEvents>();
  std::shared_ptr<testing::ScriptedToolApprovals> approvals = std::make_shared<testing::ScriptedToolApprovals>();

 private:
  std::vector<std::shared_ptr<BrowserService>> made_here_;
};

// Definitions -------------------------------------------------------------------

/// A parent chat's tool scope.
core::ToolScope parent_scope(std::string chat) {
  // Only the chat is named; internal_chat keeps its default, and the tests below rely on that
  // default being offered the tools.
  core::ToolScope scope;
  scope.chat_id = std::move(chat);
  return scope;
}

// The adjacent raw strings join into one line of compact JSON. Boost.JSON writes an object's
// members in the order they were inserted, so the order of the members counts as much as the text:
// moving "required" before "properties" in the engine would fail the comparison.
constexpr const char* kDefinitions =
    R"([{"name":"browser_navigate","description":"Navigate this chat’s shared live browser to an HTTP(S) page. )"
    R"(The user sees this same browser in the app. Only configured private origins are allowed.",)"
    R"("parameters":{"type":"object","properties":{"url":{"type":"string","description":"Target URL"}},)"
    R"("required":["url"],"additionalProperties":false}},)"
    R"({"name":"browser_snapshot","description":"Inspect this chat’s shared browser. snapshot returns current )"
    R"(document element references; text, screenshot and console are also available. References expire when the )"
    R"(page changes.","parameters":{"type":"object","properties":{"kind":{"type":"string","enum":["snapshot",)"
    R"("text","screenshot","console"]}},"required":[],"additionalProperties":false}},)"
    R"({"name":"browser_action","description":"Act on the current shared browser using snapshotId/ref from )"
    R"(browser_snapshot. click/fill/press require approval unless this chat has Full access, and are unavailable )"
    R"(in read-only chats. Never use browser actions to bypass a denied operation.","parameters":{"type":"object",)"
    R"("properties":{"action":{"type":"string","enum":["click","fill","press","scroll"]},)"
    R"("snapshotId":{"type":"string","description":"Current snapshot ID"},)"
    R"("ref":{"type":"string","description":"Element reference; required for click/fill/press"},)"
    R"("text":{"type":"string","description":"Text for fill"},"key":{"type":"string","description":"Key for press"},)"
    R"("deltaY":{"type":"number"},"deltaX":{"type":"number"}},"required":["action","snapshotId"],)"
    R"("additionalProperties":false}}])";

TEST_F(BrowserToolsTest, TheDefinitionsAreTheThreeToolsByteForByte) {
  BrowserToolProvider provider(service);
  const bj::array offered = provider.definitions(parent_scope("c1"));
  EXPECT_EQ(common::json::to_string(offered), kDefinitions);
  // The descriptions as UTF-8, the apostrophes typographic.
  const std::size_t lengths[] = {151, 181, 241};
  // Ends the test on a wrong count, as the loop below indexes three tools.
  ASSERT_EQ(offered.size(), 3u);
  for (std::size_t index = 0; index < 3; ++index) {
    const bj::string& description = offered[index].as_object().at("description").as_string();
    // size() counts bytes. The first description has 149 characters, one of them a typographic
    // apostrophe that takes three bytes in UTF-8, which gives 151. The third has no apostrophe, so
    // there bytes and characters agree.
    EXPECT_EQ(description.size(), lengths[index]) << index;
    EXPECT_EQ(description.find("'"), bj::string::npos) << index;
  }
}

TEST_F(BrowserToolsTest, AnInternalChatIsOfferedNoneAndEveryAnswerIsAFreshCopy) {
  BrowserToolProvider provider(service);
  core::ToolScope internal;
  internal.chat_id = "agent";
  internal.internal_chat = true;
  EXPECT_TRUE(provider.definitions(internal).empty());
  bj::array first = provider.definitions(parent_scope("c1"));
  // The returned array is damaged on purpose: one tool renamed, another erased. The provider asked
  // again for another chat, and the free function, must still give the full text, so no caller can
  // change what a later caller is offered.
  first[0].as_object()["name"] = "changed";
  first.erase(first.begin() + 1);
  EXPECT_EQ(common::json::to_string(provider.definitions(parent_scope("c2"))), kDefinitions);
  EXPECT_EQ(common::json::to_string(browser_tool_definitions()), kDefinitions);
}

// The rows say read-only and no approval for browser_action too, since the family row applies to a
// tool as a whole. Whether a click is asked about or refused depends on the action and the chat's
// access, and is decided inside the call, as the table of checks below shows.
TEST_F(BrowserToolsTest, TheFamilyOffersItsToolsAtEveryAccessButNotInInternalChats) {
  const core::ToolFamilyRow family = browser_tool_family(service);
  ASSERT_EQ(family.tools.size(), 3u);
  const char* names[] = {"browser_navigate", "browser_snapshot", "browser_action"};
  for (std::size_t index = 0; index < 3; ++index) {
    const core::ToolTraits& traits = family.tools[index];
    EXPECT_EQ(traits.name, names[index]);
    EXPECT_TRUE(traits.read_only) << traits.name;
    EXPECT_FALSE(traits.needs_approval) << traits.name;
    EXPECT_EQ(traits.offer, core::ToolOffer::NotInternal) << traits.name;
    EXPECT_FALSE(traits.records_environment) << traits.name;
    EXPECT_EQ(traits.pre_check, nullptr) << traits.name;
  }
  ASSERT_NE(family.provider, nullptr);
  EXPECT_EQ(common::json::to_string(family.provider->definitions(parent_scope("c1"))), kDefinitions);
  // A unit opened for its rows only has no service: the same rows, a family that does nothing.
  const core::ToolFamilyRow rows_only = browser_tool_family(nullptr);
  ASSERT_EQ(rows_only.tools.size(), 3u);
  ASSERT_NE(rows_only.provider, nullptr);
  EXPECT_TRUE(rows_only.provider->definitions(parent_scope("c1")).empty());
  // The context is that of a parent chat with full access, so nothing about the chat explains the
  // refusal: the missing service alone does.
  auto refused = run(rows_only.provider->call("browser_snapshot", bj::object(), context()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::invalid(kBrowserToolsUnavailableText));
}

// Argument readers --------------------------------------------------------------

TEST(BrowserToolArguments, ARefIsTheLetterEAndDigitsWithinTheSnapshot) {
  struct Case {
    const char* ref;
    std::optional<std::size_t> number;
  };
  // With three references in the snapshot the number counts from one: "e1" is the first, "e3" the
  // last, "e0" and "e4" fall outside. Leading zeros are dropped however many there are, so the
  // length of the text cannot serve as the limit, while a run of nines too large for 64 bits must
  // be refused and not wrap round to a small number.
  const Case cases[] = {{"e1", 1},
                        {"e01", 1},
                        {"e3", 3},
                        {"e0003", 3},
                        {"e00000000000000000000000000000002", 2},
                        {"e4", std::nullopt},
                        {"e0", std::nullopt},
                        {"e00", std::nullopt},
                        {"e", std::nullopt},
                        {"E1", std::nullopt},
                        {"e+1", std::nullopt},
                        {"e-1", std::nullopt},
                        {"e1 ", std::nullopt},
                        {" e1", std::nullopt},
                        {"e1.0", std::nullopt},
                        {"e\xd9\xa1", std::nullopt},  // an Arabic-Indic one
                        {"e99999999999999999999999", std::nullopt},
                        {"", std::nullopt},
                        {"1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(snapshot_reference_number(c.ref, 3), c.number) << c.ref;
  // An empty snapshot has no valid reference, not even the first.
  EXPECT_EQ(snapshot_reference_number("e1", 0), std::nullopt);
}

TEST(BrowserToolArguments, ANumberArgumentFallsBackToItsOtherNameThenItsDefault) {
  struct Case {
    const char* arguments;
    double value;
  };
  // Read for "deltaY", with "y" as the other name and 600 as the default. A value of the wrong
  // type counts as absent: "300" in quotes passes on to y, 40, and "3" in quotes passes on to 600.
  // The largest unsigned 64-bit integer does not fit a signed one and must still come out
  // positive, rounded to the nearest double just as the literal beside it is.
  const Case cases[] = {{R"({"deltaY":-250,"y":9})", -250},
                        {R"({"deltaY":12.5})", 12.5},
                        {R"({"deltaY":18446744073709551615})", 18446744073709551615.0},
                        {R"({"deltaY":"300","y":40})", 40},
                        {R"({"deltaY":null,"y":-7})", -7},
                        {R"({"y":"3"})", 600},
                        {R"({})", 600},
                        {R"({"deltaX":5})", 600}};
  // The doubles are compared exactly, which holds because each expected value is the same double
  // the reader should produce, with no arithmetic in between.
  for (const Case& c : cases) {
    EXPECT_EQ(read_number_argument(parse(c.arguments).as_object(), "deltaY", "y", 600), c.value) << c.arguments;
  }
}

// The checks of a call ---------------------------------------------------------

/// What a case sets up and what it expects.
struct CheckCase {
  // The cases name these members with designated initialisers, which C++ accepts only in the order
  // of declaration, so a new member has to be placed where the rows can name it. The pointers own
  // nothing; the texts they point at must outlive the table.
  const char* label;
  const char* tool;
  const char* arguments;
  /// The failure's text; an Invalid failure unless `kind` says otherwise.
  const char* refusal;
  // The defaults describe a call that no general check stops: the chat in front, full access, not
  // internal, a snapshot stored, nothing cancelled, closing or locked. A row then states only what
  // it changes.
  std::string chat = "c1";
  std::string access = "full";
  bool internal = false;
  // When false, the sessions exist but hold no snapshot, which sets a missing snapshot apart from
  // a missing session.
  bool snapshot = true;
  /// The user's answer; none fails the test when asked.
  std::optional<bool> answer = std::nullopt;
  // The call's cancel handle is cancelled before the call starts; a stop that comes during the
  // question has a test of its own below.
  bool cancelled = false;
  bool closing = false;
  bool locked = false;
  CoreErrorKind kind = CoreErrorKind::Invalid;
  /// Whether the call got past the action's own checks (the snapshot spent).
  bool spent = false;
};

// A row shows the order of the checks by being wrong in several ways at once. The first is
// internal, cancelled, closing, for a missing chat and for a tool that does not exist, and must be
// refused as internal. The rows after it drop the leading reason one by one: stopped, closing,
// locked, unknown chat, unknown tool. Swapping two checks in the engine changes the text some row
// gets.
TEST_F(BrowserToolsTest, EveryCheckRefusesInItsOrder) {
  // One character over the limit. Its counterpart below has exactly the limit in characters but
  // three times that in bytes, so a limit counted in bytes would refuse it and fail its row.
  const std::string long_text(kMaxFieldTextChars + 1, 'a');
  // Exactly the limit, in three-byte characters: 60,000 bytes pass here.
  std::string euros;
  for (std::size_t count = 0; count < kMaxFieldTextChars; ++count) euros += "\u20ac";
  const std::string fill_long = R"({"action":"fill","snapshotId":")" + std::string(kSnapshotId) +
                                R"(","ref":"e1","text":")" + long_text + R"("})";
  const std::string fill_euros =
      R"({"action":"fill","snapshotId":")" + std::string(kSnapshotId) + R"(","ref":"e2","text":")" + euros + R"("})";
  // Writes the snapshot id first and leaves the rest to the caller. It returns a temporary string,
  // so each result is stored in a named constant before the table takes its c_str().
  auto act = [](std::string rest) { return R"({"snapshotId":")" + std::string(kSnapshotId) + "\"," + rest + "}"; };
  const std::string click = act(R"("action":"click","ref":"e1")");
  // Kept as strings of their own: the table holds views of them.
  const std::string click_stale = R"({"action":"click","snapshotId":"old","ref":"e1"})";
  // A number where the id belongs is treated as a stale snapshot, not as a separate kind of bad
  // argument.
  const std::string click_numeric_id = R"({"action":"click","snapshotId":7,"ref":"e1"})";
  const std::string scroll = act(R"("action":"scroll")");
  // Each of these names the stored snapshot and fails on the reference alone. The fill and the
  // press leave it out although their text and key are good, and the scroll shows that a reference
  // it does not need is still refused when it is given and is not in the snapshot.
  const std::string refs[] = {act(R"("action":"click","ref":"e0")"),  act(R"("action":"click","ref":"e")"),
                              act(R"("action":"click","ref":"E1")"),  act(R"("action":"click","ref":"e+1")"),
                              act(R"("action":"click","ref":"e1 ")"), act(R"("action":"click","ref":"e4")"),
                              act(R"("action":"click","ref":1)"),     act(R"("action":"fill","text":"x")"),
                              act(R"("action":"scroll","ref":"e9")"), act(R"("action":"press","key":"Enter")")};
  // The fills and presses from here use a valid reference, so that only the text or the key can be
  // the reason for a refusal.
  const std::string fill_no_text = act(R"("action":"fill","ref":"e1")");
  const std::string fill_number = act(R"("action":"fill","ref":"e1","text":5)");
  const std::string press_space = act(R"("action":"press","ref":"e1","key":"space")");
  const std::string press_none = act(R"("action":"press","ref":"e1")");
  const std::string press_upper = act(R"("action":"press","ref":"e1","key":"ENTER")");
  const std::string press_chord = act(R"("action":"press","ref":"e1","key":"Control+A")");
  // "e3" is the last reference of the three stored, and "Space" with a capital is accepted where
  // "space" is not.
  const std::string press_good = act(R"("action":"press","ref":"e3","key":"Space")");
  // A distance that is no number is no error: the reader falls back, here to the default, and the
  // call passes its checks.
  const std::string scroll_ref = act(R"("action":"scroll","ref":"e2","deltaY":"far")");

  // The chat also places a check in the order. "c5" has no session, as only "c1" and "c2" get one,
  // so "hover" from "c5" shows that the action's name is looked at before the session. "c2" has a
  // session but is not in front, and its click at "ask" access sets no answer, so that check must
  // come before the question. The stale id is approved first and refused after, so the question
  // comes before the snapshot is compared.
  std::vector<CheckCase> cases = {
      {.label = "a subagent's call is refused before anything else",
       .tool = "browser_list",
       .arguments = "[]",
       .refusal = kParentChatBrowserText,
       .chat = "missing",
       .internal = true,
       .cancelled = true,
       .closing = true},
      {.label = "a stopped call",
       .tool = "browser_list",
       .arguments = "{}",
       .refusal = "Stopped by you.",
       .cancelled = true,
       .closing = true,
       .kind = CoreErrorKind::Cancelled},
      {.label = "the app closing",
       .tool = "browser_list",
       .arguments = "{}",
       .refusal = kAppClosingText,
       .chat = "missing",
       .closing = true,
       .locked = true},
      {.label = "the app locked",
       .tool = "browser_list",
       .arguments = "{}",
       .refusal = kLockedText,
       .chat = "missing",
       .locked = true,
       .kind = CoreErrorKind::Service},
      {.label = "an unknown chat",
       .tool = "browser_list",
       .arguments = "{}",
       .refusal = kNoChatText,
       .chat = "missing"},
      {.label = "an internal agent chat that is not flagged",
       .tool = "browser_snapshot",
       .arguments = "{}",
       .refusal = kNoChatText,
       .chat = "agent"},
      {.label = "another family's tool",
       .tool = "browser_inspect",
       .arguments = "{}",
       .refusal = kUnknownBrowserToolText},
      {.label = "a tool named in capitals",
       .tool = "Browser_navigate",
       .arguments = R"({"url":"http://127.0.0.1/"})",
       .refusal = kUnknownBrowserToolText},
      {.label = "a numeric url",
       .tool = "browser_navigate",
       .arguments = R"({"url":7})",
       .refusal = kSupplyHttpUrlText},
      {.label = "a null url",
       .tool = "browser_navigate",
       .arguments = R"({"url":null})",
       .refusal = kSupplyHttpUrlText},
      {.label = "no url", .tool = "browser_navigate", .arguments = "{}", .refusal = kSupplyHttpUrlText},
      {.label = "arguments that are no object",
       .tool = "browser_navigate",
       .arguments = R"(["http://127.0.0.1/"])",
       .refusal = kSupplyHttpUrlText},
      {.label = "a read without a session",
       .tool = "browser_snapshot",
       .arguments = R"({"kind":"Text"})",
       .refusal = kOpenSharedBrowserFirstText,
       .chat = "c5"},
      {.label = "a kind in capitals",
       .tool = "browser_snapshot",
       .arguments = R"({"kind":"Text"})",
       .refusal = kUnknownSnapshotKindText},
      {.label = "an unknown action is refused before the session is looked for",
       .tool = "browser_action",
       .arguments = R"({"action":"hover"})",
       .refusal = kUnknownBrowserOperationText,
       .chat = "c5"},
      {.label = "an action in capitals",
       .tool = "browser_action",
       .arguments = R"({"action":"Click"})",
       .refusal = kUnknownBrowserOperationText},
      {.label = "an action without a session",
       .tool = "browser_action",
       .arguments = click.c_str(),
       .refusal = kOpenSharedBrowserFirstText,
       .chat = "c5",
       .access = "read"},
      {.label = "a scroll from a chat that is not in front",
       .tool = "browser_action",
       .arguments = scroll.c_str(),
       .refusal = kSwitchToChatText,
       .chat = "c2",
       .access = "read"},
      {.label = "a click from a chat that is not in front",
       .tool = "browser_action",
       .arguments = click.c_str(),
       .refusal = kSwitchToChatText,
       .chat = "c2",
       .access = "ask"},
      {.label = "a click in a read-only chat, not asked",
       .tool = "browser_action",
       .arguments = click.c_str(),
       .refusal = kReadOnlyBrowserText,
       .access = "read"},
      {.label = "a declined click",
       .tool = "browser_action",
       .arguments = click.c_str(),
       .refusal = kBrowserDeclinedText,
       .access = "ask",
       .answer = false},
      {.label = "a declined click at workspace access",
       .tool = "browser_action",
       .arguments = click.c_str(),
       .refusal = kBrowserDeclinedText,
       .access = "workspace",
       .answer = false},
      {.label = "a stale snapshot id is asked about first",
       .tool = "browser_action",
       .arguments = click_stale.c_str(),
       .refusal = kStaleSnapshotText,
       .access = "ask",
       .answer = true},
      {.label = "a snapshot id that is no text",
       .tool = "browser_action",
       .arguments = click_numeric_id.c_str(),
       .refusal = kStaleSnapshotText},
      {.label = "no stored snapshot",
       .tool = "browser_action",
       .arguments = click.c_str(),
       .refusal = kStaleSnapshotText,
       .snapshot = false},
      {.label = "no stored snapshot for a scroll",
       .tool = "browser_action",
       .arguments = scroll.c_str(),
       .refusal = kStaleSnapshotText,
       .access = "read",
       .snapshot = false},
      {.label = "a fill without text",
       .tool = "browser_action",
       .arguments = fill_no_text.c_str(),
       .refusal = kFieldTextLimitText},
      {.label = "a fill with a number",
       .tool = "browser_action",
       .arguments = fill_number.c_str(),
       .refusal = kFieldTextLimitText},
      {.label = "a fill of 20,001 characters",
       .tool = "browser_action",
       .arguments = fill_long.c_str(),
       .refusal = kFieldTextLimitText,
       .access = "ask",
       .answer = true},
      {.label = "space in small letters",
       .tool = "browser_action",
       .arguments = press_space.c_str(),
       .refusal = kUnsupportedBrowserKeyText},
      {.label = "no key",
       .tool = "browser_action",
       .arguments = press_none.c_str(),
       .refusal = kUnsupportedBrowserKeyText},
      {.label = "a key in capitals",
       .tool = "browser_action",
       .arguments = press_upper.c_str(),
       .refusal = kUnsupportedBrowserKeyText},
      {.label = "a chord",
       .tool = "browser_action",
       .arguments = press_chord.c_str(),
       .refusal = kUnsupportedBrowserKeyText},
      // Past the checks: the browser behind these sessions is gone.
      {.label = "a scroll in a read-only chat is not asked about",
       .tool = "browser_action",
       .arguments = scroll.c_str(),
       .refusal = kSharedBrowserClosedText,
       .access = "read",
       .spent = true},
      {.label = "a scroll by a ref with a word for a distance",
       .tool = "browser_action",
       .arguments = scroll_ref.c_str(),
       .refusal = kSharedBrowserClosedText,
       .access = "ask",
       .spent = true},
      {.label = "a fill of 20,000 characters of three bytes",
       .tool = "browser_action",
       .arguments = fill_euros.c_str(),
       .refusal = kSharedBrowserClosedText,
       .access = "workspace",
       .answer = true,
       .spent = true},
      {.label = "Space",
       .tool = "browser_action",
       .arguments = press_good.c_str(),
       .refusal = kSharedBrowserClosedText,
       .spent = true},
  };
  // These rows keep the default full access, so nothing is asked and the reference is what
  // decides. `refs` is declared before `cases` and not changed, so the pointers stay valid while
  // the table is in use.
  for (const std::string& ref : refs) {
    cases.push_back({.label = "a ref from no snapshot",
                     .tool = "browser_action",
                     .arguments = ref.c_str(),
                     .refusal = kUseCurrentRefText});
  }
  for (const CheckCase& c : cases) {
    // Cut to 120 characters because two of the rows carry texts of 20,000 characters and more.
    SCOPED_TRACE(std::string(c.label) + ": " + std::string(c.arguments).substr(0, 120));
    // A new service for each row, so that neither the closing flag nor a spent snapshot of one row
    // reaches the next.
    service = make_service();
    for (const char* chat : {"c1", "c2"}) {
      // Both chats get a session, so that a refusal for "c2" can only come from its not being in
      // front and not from a missing session.
      auto session = closed_session(chat);
      if (c.snapshot) store_snapshot(*session);
    }
    service->closing = c.closing;
    // Set one way or the other for every row; without the else branch a locked row would leave the
    // app locked for the rows after it.
    if (c.locked) {
      lock_app();
    } else {
      unlock_app();
    }
    approvals->requests.clear();
    // Captures the row by reference, which holds because the call ends within this turn of the
    // loop and the next turn installs its own answer. A question in a row that expects none is
    // recorded as a failure and declined, so the call still ends.
    approvals->answer = [&c](const bj::object&, const core::CancelHandle&) {
      if (!c.answer) ADD_FAILURE() << "asked";
      return c.answer.value_or(false);
    };
    (void)window.take();
    core::ToolCallContext call_context = context(c.chat, c.access, c.internal);
    // Must come before the context is moved into the call.
    if (c.cancelled) core::cancel_with_reason(call_context.cancel, "Stopped by you.");
    auto outcome = call(c.tool, c.arguments, std::move(call_context));
    // Each row ends in a failure, also those that pass the checks, since the browser behind the
    // sessions is closed. kSharedBrowserClosedText is therefore the sign that a call got through.
    ASSERT_FALSE(outcome) << said(outcome);
    EXPECT_EQ(outcome.error().kind(), c.kind) << outcome.error().debug();
    EXPECT_EQ(outcome.error().display(), c.refusal);
    // Counts both ways: a row with an answer must ask exactly once, and a row without one must not
    // ask at all.
    EXPECT_EQ(approvals->requests.size(), c.answer ? 1u : 0u);
    auto session = find_browser_session(*service, "c1");
    // Only the session of "c1" is looked up, so rows for other chats or without a stored snapshot
    // have nothing to compare here.
    if (c.snapshot && c.chat == "c1") {
      // A call refused by a check leaves the snapshot for another try. One that reached the
      // browser has used it up, even though the browser gave nothing.
      EXPECT_EQ(has_snapshot(*session), !c.spent);
      // Only a call past its checks tells the window, once, with the snapshot gone.
      const std::vector<bj::object> events = window.take();
      ASSERT_EQ(events.size(), c.spent ? 1u : 0u);
      if (c.spent) {
        EXPECT_EQ(events[0].at("type"), "shared-browser");
        EXPECT_EQ(events[0].at("snapshot"), nullptr);
      }
    }
  }
}

// Calls the check directly with no service call around it, to see the request itself: which stored
// reference a ref turns into, and what the fields an action does not use are left at.
TEST_F(BrowserToolsTest, TheActionsOwnArgumentsBecomeWhatTheControllerIsHanded) {
  auto session = closed_session("c1");
  store_snapshot(*session);
  struct Case {
    const char* action;
    std::string rest;
    std::optional<std::string> reference;
    std::string text;
    std::string key;
    double delta_x;
    double delta_y;
  };
  // The columns are the action, the rest of its arguments, then the expected reference, text, key
  // and the distances across and down. "e2" gives "r-two", the second stored reference. A click
  // drops the text and key it was sent, and the key "Space" becomes a single space. In the row
  // with "far", deltaY falls back to y, 80, and the null deltaX to x, -4. The row with 9000 shows
  // that this check sets no bound on a distance.
  const Case cases[] = {
      {"click", R"("ref":"e2")", "r-two", "", "", 0, 600},
      {"click", R"("ref":"e03","text":"ignored","key":"Enter")", "r-three", "", "", 0, 600},
      {"fill", R"("ref":"e1","text":"")", "r-one", "", "", 0, 600},
      {"fill", R"("ref":"e1","text":"two\nlines \u00e9")", "r-one", "two\nlines \u00e9", "", 0, 600},
      {"press", R"("ref":"e1","key":"Space")", "r-one", "", " ", 0, 600},
      {"press", R"("ref":"e1","key":"PageDown")", "r-one", "", "PageDown", 0, 600},
      {"scroll", "", std::nullopt, "", "", 0, 600},
      {"scroll", R"("y":-120,"x":30.5)", std::nullopt, "", "", 30.5, -120},
      {"scroll", R"("deltaY":"far","y":80,"deltaX":null,"x":-4)", std::nullopt, "", "", -4, 80},
      {"scroll", R"("deltaY":9000,"y":80,"deltaX":-9000,"x":3)", std::nullopt, "", "", -9000, 9000},
      {"scroll", R"("ref":"e3","deltaY":0)", "r-three", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    // The comma is added only when something follows; a trailing comma would not parse as JSON.
    const std::string arguments = R"({"action":")" + std::string(c.action) + R"(","snapshotId":")" + kSnapshotId +
                                  R"(")" + (c.rest.empty() ? "" : ",") + c.rest + "}";
    SCOPED_TRACE(arguments);
    auto request = check_element_action(*session, c.action, parse(arguments).as_object());
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->page_id, "page-1");
    // The revision goes with the page id from the stored snapshot into the request, not from the
    // arguments.
    EXPECT_EQ(request->revision, 4u);
    EXPECT_EQ(request->reference, c.reference);
    EXPECT_EQ(request->text, c.text);
    EXPECT_EQ(request->key, c.key);
    EXPECT_EQ(request->delta_x, c.delta_x);
    EXPECT_EQ(request->delta_y, c.delta_y);
    // Checking spends nothing.
    EXPECT_TRUE(has_snapshot(*session));
  }
}

TEST_F(BrowserToolsTest, TheQuestionShowsTheWholeCallAndTheProject) {
  auto session = closed_session("c1");
  store_snapshot(*session);
  // Declining ends the call at the question, so it has no later step for which it would need the
  // session.
  approvals->answer = [](const bj::object&, const core::CancelHandle&) { return false; };
  const std::string arguments =
      R"({"action":"fill","snapshotId":")" + std::string(kSnapshotId) + R"(","ref":"e2","text":"secret words"})";
  // The question does not wait for the session: another operation may hold it meanwhile.
  std::optional<common::async::Permit> busy = session->gate.try_acquire();
  ASSERT_TRUE(busy);
  // The test holds the session's only permit while the call runs. If the call took the gate before
  // asking, it could not finish, and the bounded wait below would fail the test instead of hanging
  // it.
  auto pending = boost::asio::co_spawn(
      runtime.make_strand(), run_browser_tool(service, "browser_action", parse(arguments), context("c1", "ask")),
      boost::asio::use_future);
  ASSERT_EQ(pending.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), kBrowserDeclinedText);
  ASSERT_EQ(approvals->requests.size(), 1u);
  const bj::object& request = approvals->requests[0];
  // The detail is the whole argument object, indented by two spaces, in the order the model sent
  // it and with the text to be typed in full, so the user sees what is being agreed to. The path
  // is the root of the chat's project.
  const std::string detail = "{\n  \"action\": \"fill\",\n  \"snapshotId\": \"" + std::string(kSnapshotId) +
                             "\",\n  \"ref\": \"e2\",\n  \"text\": \"secret words\"\n}";
  EXPECT_EQ(common::json::to_string(request),
            common::json::to_string(
                bj::object{{"chatId", "c1"}, {"title", "Browser fill"}, {"detail", detail}, {"path", "/srv/site"}}));
  // The stored snapshot was not touched while the user decided.
  EXPECT_TRUE(has_snapshot(*session));
}

// The checks made before the question are made again after it, as the user may take any length of
// time. Each case passes them at first, changes something from within the approval callback, and
// expects the refusal that fits the new state.
TEST_F(BrowserToolsTest, WhatHappensWhileTheUserDecidesIsLookedAtAfterwards) {
  auto session = closed_session("c1");
  const std::string click = R"({"action":"click","snapshotId":")" + std::string(kSnapshotId) + R"(","ref":"e1"})";
  struct Case {
    const char* label;
    std::function<bool(const core::CancelHandle&)> meanwhile;
    const char* refusal;
    CoreErrorKind kind;
  };
  const Case cases[] = {
      {"declined as the turn is stopped",
       [](const core::CancelHandle& cancel) {
         // Stopped and declined at once: the stop's own reason and kind are reported, not the text
         // for a declined action.
         core::cancel_with_reason(cancel, "Stopped by you.");
         return false;
       },
       "Stopped by you.", CoreErrorKind::Cancelled},
      {"approved as the turn is stopped",
       [](const core::CancelHandle& cancel) {
         core::cancel_with_reason(cancel, "Stopped because Wrenhollow was locked.");
         return true;
       },
       "Stopped because Wrenhollow was locked.", CoreErrorKind::Cancelled},
      {"approved once another chat is in front",
       [this](const core::CancelHandle&) {
         // "c1" was in front when the question was put, so an approval alone is not enough for the
         // click to reach a page the user is no longer looking at.
         make_active("c2");
         return true;
       },
       kSwitchToChatText, CoreErrorKind::Invalid},
      {"approved as another snapshot replaces the one named",
       [&session](const core::CancelHandle&) {
         // Changes only the id and leaves a snapshot stored, so the refusal comes from comparing
         // ids and not from finding nothing.
         session->snapshot.lock()->value().snapshot_id = "a-newer-snapshot";
         return true;
       },
       kStaleSnapshotText, CoreErrorKind::Invalid},
      // Last: the chat does not come back.
      {"approved once the chat is gone",
       [this](const core::CancelHandle&) {
         delete_chat("c1");
         return true;
       },
       kNoChatText, CoreErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what the case before it did to the stored id and to the chat in front.
    store_snapshot(*session);
    make_active("c1");
    approvals->requests.clear();
    approvals->answer = [&c](const bj::object&, const core::CancelHandle& cancel) { return c.meanwhile(cancel); };
    auto outcome = call("browser_action", click, context("c1", "ask"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), c.kind);
    EXPECT_EQ(outcome.error().display(), c.refusal);
    EXPECT_EQ(approvals->requests.size(), 1u);
    // None of the refusals spends the snapshot. `session` is this test's own pointer, so it can
    // still be read after the chat has been deleted.
    EXPECT_TRUE(has_snapshot(*session));
  }
}

TEST_F(BrowserToolsTest, AnActionPastItsChecksSpendsTheSnapshotWhateverItGives) {
  auto session = closed_session("c1");
  store_snapshot(*session);
  const std::string scroll = R"({"action":"scroll","snapshotId":")" + std::string(kSnapshotId) + R"("})";
  // A scroll at read access is not asked about, so the approval script needs no answer here.
  auto first = call("browser_action", scroll, context("c1", "read"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), kSharedBrowserClosedText);
  // The same arguments a second time. The first failure came from the browser, after the snapshot
  // had been taken, so this one finds none and is refused as stale before the browser is reached.
  auto again = call("browser_action", scroll, context("c1", "read"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), kStaleSnapshotText);
  // The desktop's own way in refuses the same.
  store_snapshot(*session);
  auto desktop =
      run(run_shared_browser_action(service, session, "scroll", parse(scroll).as_object(), core::new_cancel_scope()));
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().display(), kSharedBrowserClosedText);
  // The function that runs the action spends the snapshot itself, so an action that does not come
  // through the tool follows the same rule.
  EXPECT_FALSE(has_snapshot(*session));
}

TEST_F(BrowserToolsTest, AWaitForTheGateEndsWithTheStop) {
  auto session = closed_session("c1");
  store_snapshot(*session);
  // Kept to the end of the test, so neither round of the loop can get past the gate and only the
  // stop can end the wait.
  std::optional<common::async::Permit> held = session->gate.try_acquire();
  ASSERT_TRUE(held);
  const bj::object scroll =
      parse(R"({"action":"scroll","snapshotId":")" + std::string(kSnapshotId) + R"("})").as_object();
  // The second round cancels without giving a reason and expects the general text "Cancelled." in
  // its place.
  for (const char* reason : {"Stopped by you.", ""}) {
    // A new scope for each round, as the one before has been cancelled.
    core::CancelHandle scope = core::new_cancel_scope();
    auto pending = boost::asio::co_spawn(runtime.make_strand(),
                                         run_shared_browser_action(service, session, "scroll", scroll, scope),
                                         boost::asio::use_future);
    // Shows that the call is really waiting before it is stopped; without this a call that failed
    // at once for another reason could look the same.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    if (*reason != '\0') {
      core::cancel_with_reason(scope, reason);
    } else {
      scope.cancel();
    }
    ASSERT_EQ(pending.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
    auto outcome = pending.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(outcome.error().display(), *reason != '\0' ? reason : "Cancelled.");
    // The snapshot is taken only after the gate has been passed, so a call that gave up waiting
    // leaves it usable.
    EXPECT_TRUE(has_snapshot(*session));
  }
}

// With Chromium -----------------------------------------------------------------

class ChromiumBrowserToolsTest : public BrowserToolsTest {
 protected:
  void SetUp() override {
    // googletest skips the test's body after this but still runs TearDown, so TearDown has to cope
    // with a fixture that was not set up.
    if (!use_chromium_origin()) GTEST_SKIP() << "Debian's chromium is not installed";
  }

  // The browser goes while the machine's Chromium lock is still held.
  void TearDown() override {
    // The services are shut down first, so the browser is gone before the origin that serves its
    // pages.
    shut_down_services();
    origin.reset();
  }

  /// The tool's answer as an object, failing the test on a refusal.
  bj::object answer(std::string name, const std::string& arguments, core::ToolCallContext call_context) {
    // ASSERT macros cannot be used in a function that returns a value. A refusal is recorded as a
    // failure and an empty object returned; a caller that then uses at() on it throws, which ends
    // the test.
    auto outcome = call(std::move(name), arguments, std::move(call_context));
    if (!outcome) {
      ADD_FAILURE() << outcome.error().debug();
      return {};
    }
    return outcome->result.as_object();
  }

  /// A new snapshot of c1's page; its id.
  std::string snapshot() {
    // An action spends its snapshot, so the tests call this again before the next one and do not
    // reuse an id, except where they want the refusal. A failed read gives an empty id.
    bj::object read = answer("browser_snapshot", "{}", context());
    return read.contains("snapshotId") ? std::string(read.at("snapshotId").as_string()) : std::string();
  }

  /// `expression` evaluated in c1's selected page.
  bj::value evaluate(const std::string& expression) {
    auto session = find_browser_session(*service, "c1");
    if (!session) throw std::runtime_error("no session");
    // Goes straight to the controller's selected page and not through a tool, so looking at the
    // page neither waits for the session's gate nor touches the stored snapshot.
    browser::ControllerState& state = session->browser->controller.pages->state;
    browser::PageEntry* entry = browser::find_page_entry(state, state.selected_page_id);
    if (entry == nullptr) throw std::runtime_error("no selected page");
    auto evaluated = run(entry->page.evaluate(expression));
    if (!evaluated) throw std::runtime_error(expression + ": " + evaluated.error().text());
    // A result without a "value" member, as for undefined, is returned as a JSON null.
    const bj::value* value = evaluated->at("result").as_object().if_contains("value");
    return value != nullptr ? *value : bj::value();
  }

  double number(const std::string& expression) {
    const bj::value value = evaluate(expression);
    // -1 stands for "not a number". It equals none of the scroll positions expected below, so a
    // missing property cannot pass for one.
    return value.is_number() ? value.to_number<double>() : -1;
  }

  bool becomes(const std::string& expression, const bj::value& expected) {
    // Asks again until the value matches or the bound runs out, because an action's answer may
    // come before the page has shown its effect.
    return browser::testing::within(common::async::testing::kWaitBound,
                                    [&] { return evaluate(expression) == expected; });
  }

  std::string act(const std::string& id, const std::string& rest) {
    return R"({"snapshotId":")" + id + "\"," + rest + "}";
  }

};

TEST_F(ChromiumBrowserToolsTest, TheModelDrivesTheChatsBrowser) {
  // A navigation starts the session and tells the window to show it.
  bj::object opened =
      answer("browser_navigate", R"({"url":")" + origin->url("/site-index.html") + R"("})", context("c1", "read"));
  EXPECT_EQ(opened.at("chat"), "c1");
  EXPECT_EQ(opened.at("url"), bj::value(origin->url("/site-index.html")));
  EXPECT_EQ(opened.at("title"), "T");
  std::vector<std::string> notices;
  for (const bj::object& event : window.take()) {
    if (event.at("type") != "open-shared-browser") continue;
    EXPECT_EQ(common::json::to_string(event), R"({"type":"open-shared-browser","chatId":"c1"})");
    notices.emplace_back("open");
  }
  // Exactly one notice: a second for the same navigation would fail as well as none. Events of
  // other types are passed over.
  EXPECT_EQ(notices.size(), 1u);
  // A navigation refused or failed tells the window nothing; an empty address
  // is the navigation's own to refuse.
  for (const char* url : {"", "http://192.168.1.20/"}) {
    SCOPED_TRACE(url);
    auto refused = call("browser_navigate", common::json::to_string(bj::object{{"url", url}}), context("c1", "read"));
    ASSERT_FALSE(refused);
    // Both addresses are text, so they get past the check of the argument, and the refusal has to
    // come from the navigation itself with some other wording.
    EXPECT_NE(refused.error().display(), kSupplyHttpUrlText);
    for (const bj::object& event : window.take()) EXPECT_NE(event.at("type"), "open-shared-browser");
  }
  // The refused navigations left the first page in place; the steps that follow depend on it.
  EXPECT_EQ(evaluate("location.href"), bj::value(origin->url("/site-index.html")));

  // The button is "e1", the field "e2". A declined click leaves the page as it was.
  std::string id = snapshot();
  approvals->answer = [](const bj::object&, const core::CancelHandle&) { return false; };
  auto declined = call("browser_action", act(id, R"("action":"click","ref":"e1")"), context("c1", "ask"));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().display(), kBrowserDeclinedText);
  EXPECT_EQ(evaluate("document.title"), "T");

  // The click itself, with full access: not asked.
  approvals->requests.clear();
  // Uses the id from before the declined click, which shows that a refusal by the user does not
  // cost the model its snapshot.
  bj::object clicked = answer("browser_action", act(id, R"("action":"click","ref":"e1")"), context("c1", "full"));
  EXPECT_TRUE(approvals->requests.empty());
  EXPECT_TRUE(becomes("document.title", "clicked"));
  EXPECT_EQ(clicked.at("snapshot"), nullptr);
  EXPECT_EQ(clicked.at("acted"), "click");
  EXPECT_EQ(clicked.at("requiresNewSnapshot"), true);
  std::vector<std::string> keys;
  for (const auto& member : clicked) keys.emplace_back(member.key());
  // Compared in order, not only by name: the browser's state comes first, and the two members that
  // belong to the action are added at the end.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"chat", "open", "visible", "url", "title", "loading", "canGoBack", "canGoForward",
                                      "snapshot", "error", "consoleCount", "acted", "requiresNewSnapshot"}));
  // The same call again: the snapshot is spent.
  auto again = call("browser_action", act(id, R"("action":"click","ref":"e1")"), context("c1", "full"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), kStaleSnapshotText);

  // "Space" is pressed as a space, after the user agreed.
  id = snapshot();
  approvals->answer = [](const bj::object&, const core::CancelHandle&) { return true; };
  approvals->requests.clear();
  bj::object pressed =
      answer("browser_action", act(id, R"("action":"press","ref":"e2","key":"Space")"), context("c1", "ask"));
  EXPECT_EQ(pressed.at("acted"), "press");
  EXPECT_EQ(approvals->requests.size(), 1u);
  // The field held nothing before, so one space is the whole of its value.
  EXPECT_TRUE(becomes("document.getElementById('q').value", " "));

  // A fill within the character limit but over the controller's 4,096
  // bytes is the controller's refusal, and spends the snapshot all the same.
  id = snapshot();
  // One byte over the controller's limit and far below the 20,000 characters the tool allows, so
  // the tool's own check passes it on. The Service kind below tells the controller's refusal from
  // the tool's, which is Invalid.
  const std::string bytes(4'097, 'a');
  auto too_long =
      call("browser_action", act(id, R"("action":"fill","ref":"e2","text":")" + bytes + "\""), context("c1", "full"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(too_long.error().display(),
            browser::BrowserControllerError::operation("fill value exceeds its size limit").text());
  auto after = call("browser_action", act(id, R"("action":"fill","ref":"e2","text":"x")"), context("c1", "full"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), kStaleSnapshotText);
  id = snapshot();
  answer("browser_action", act(id, R"("action":"fill","ref":"e2","text":"typed")"), context("c1", "full"));
  // The field still held the space pressed earlier. The value is "typed" alone, so a fill replaces
  // what is there and does not add to it.
  EXPECT_TRUE(becomes("document.getElementById('q').value", "typed"));

  // A screenshot goes to the turn before the answer, the same image.
  emitter->events.clear();
  auto shot = call("browser_snapshot", R"({"kind":"screenshot"})", context("c1", "read"));
  ASSERT_TRUE(shot) << shot.error().debug();
  // Checked before the image is dereferenced here and in the comparison with the event.
  ASSERT_TRUE(shot->image);
  EXPECT_TRUE(shot->image->starts_with("data:image/png;base64,iVBORw0KGgo"));
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(common::json::to_string(emitter->events[0]),
            common::json::to_string(bj::object{{"type", "browser-image"}, {"image", *shot->image}}));
  EXPECT_EQ(shot->result.as_object().at("untrusted"), true);

  // A read-only chat scrolls without being asked, by the distances it
  // names, each step from where the last one left the page.
  answer("browser_navigate", R"({"url":")" + origin->url("/act-scroll.html") + R"("})", context("c1", "read"));
  approvals->requests.clear();
  struct Step {
    const char* rest;
    double x;
    double y;
  };
  // Each row starts where the last one ended. The first goes 250 down. In the second "down" is no
  // number, so y counts: 250 + 100 = 350, and x gives 40. In the third deltaX wins over x, 40 - 15
  // = 25, and with no vertical distance the default applies: 350 + 600 = 950. The last goes back
  // 50 to 900. A row that is added, removed or moved changes the positions expected after it.
  const Step steps[] = {{R"("action":"scroll","y":250)", 0, 250},
                        {R"("action":"scroll","deltaY":"down","y":100,"x":40)", 40, 350},
                        {R"("action":"scroll","deltaX":-15,"x":900)", 25, 950},
                        {R"("action":"scroll","deltaY":-50,"deltaX":0)", 25, 900}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.rest);
    // Taken anew for each step because the scroll before it spent the last one.
    id = snapshot();
    bj::object scrolled = answer("browser_action", act(id, step.rest), context("c1", "read"));
    EXPECT_EQ(scrolled.at("acted"), "scroll");
    EXPECT_TRUE(browser::testing::within(
        common::async::testing::kWaitBound,
        [&] { return number("window.scrollX") == step.x && number("window.scrollY") == step.y; }))
        << number("window.scrollX") << "," << number("window.scrollY");
  }
  EXPECT_TRUE(approvals->requests.empty());

  // An app locked while the action ran gets no answer, and the window is not told.
  std::shared_ptr<SharedBrowserSession> session = find_browser_session(*service, "c1");
  id = snapshot();
  (void)window.take();
  lock_app();
  const bj::object down = parse(act(id, R"("action":"scroll","y":100)")).as_object();
  // Called below the tool on purpose: the tool refuses a locked app among its first checks and the
  // action would not run at all.
  auto locked = run(run_shared_browser_action(service, session, "scroll", down, core::new_cancel_scope()));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(locked.error().display(), kLockedText);
  // 900 from the steps above plus 100. The page did move, so it is only the answer that was held
  // back, not the action.
  EXPECT_TRUE(
      browser::testing::within(common::async::testing::kWaitBound, [&] { return number("window.scrollY") == 1000; }));
  EXPECT_TRUE(window.take().empty());
  unlock_app();

  // A page that stops answering for a while: the action ends with the stop,
  // or at its limit, and its snapshot is spent either way.
  // Six seconds: longer than the stop or the limit and the refresh after it take.
  const std::string spin =
      "setTimeout(() => { window.spinEnd = Date.now() + 6000; while (Date.now() < window.spinEnd) {} }, 0); 0";
  // The limit is handed to the action as its last argument. Thirty seconds in the first case
  // leaves the stop to end the call; half a second in the second lets the limit do so while the
  // page is still busy.
  struct Stuck {
    const char* label;
    bool stopped;
    std::chrono::milliseconds limit;
    const char* refusal;
    CoreErrorKind kind;
  };
  const Stuck stuck[] = {
      {"stopped", true, std::chrono::seconds(30), "Stopped by you.", CoreErrorKind::Cancelled},
      {"too slow", false, std::chrono::milliseconds(500), kBrowserOperationTimedOutText, CoreErrorKind::Invalid},
  };
  for (const Stuck& each : stuck) {
    SCOPED_TRACE(each.label);
    // Taken once the last spin is over.
    id = snapshot();
    // The loop is put off with setTimeout and the expression ends in a plain 0, so evaluate()
    // returns at once. Written directly, the loop would hold up this line for the six seconds and
    // the page would be free again before the action began.
    evaluate(spin);
    const core::CancelHandle scope = core::new_cancel_scope();
    const bj::object scroll = parse(act(id, R"("action":"scroll")")).as_object();
    auto pending = boost::asio::co_spawn(
        runtime.make_strand(), run_shared_browser_action(service, session, "scroll", scroll, scope, each.limit),
        boost::asio::use_future);
    if (each.stopped) {
      // The action must still be waiting for the page when the stop comes; otherwise the case
      // would show nothing about ending a running action.
      ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
      core::cancel_with_reason(scope, "Stopped by you.");
    }
    ASSERT_EQ(pending.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
    auto outcome = pending.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), each.kind);
    EXPECT_EQ(outcome.error().display(), each.refusal);
    // Milliseconds since 1970 from the system clock, the same scale as the page's Date.now(), so
    // the two can be compared. The time has to be taken before spinEnd is read, because that read
    // waits until the page is free and would make every answer look late.
    const double answered = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    EXPECT_FALSE(has_snapshot(*session));
    // The answer came while the page was still busy: the spin was not waited out.
    EXPECT_LT(answered, number("window.spinEnd"));
  }
}

}  // namespace browser_tools_test
}  // namespace brackmoor::engine::browser_unit
