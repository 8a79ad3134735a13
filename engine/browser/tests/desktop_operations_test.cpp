// The desktop's shared-browser operations over a real core: the refusals of
// every operation in the order of their checks (over sessions whose browser
// is closed already, so a call that passes them ends at the controller),
// the direct input's reading of its argument, the host rows, and one Debian
// Chromium session worked through every operation in turn.
#include "engine/browser/desktop_operations.h"

#include "app-core/core/locked_steps.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser_reads.h"
#include "browser-controller/launch/tests/launch_fixture.h"
#include "engine/browser/tests/support/shared_browser_fixture.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <variant>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace desktop_operations_test {

namespace bj = boost::json;
using common::CoreErrorKind;
using core::testing::parse;

// Written out in full so that the wording itself is under test. It is compared with the error's
// display text character by character.
constexpr const char* kLockedText = "Wrenhollow is locked. Unlock it to continue.";
constexpr const char* kNoChatText = "Choose a valid project chat first.";
constexpr const char* kUnknownText = "Unknown shared browser operation.";
// The layout argument that asks for a visible surface. It shows one only while the app is
// unlocked, as the refusal table's locked row answers `visible` false for these same bounds.
constexpr const char* kShownBounds = R"({"visible":true,"bounds":{"x":0,"y":0,"width":800,"height":600}})";

// Base for the tests that need a service but no running browser. c1 is the active chat; c2 and c3
// also pass the chat check without being active, while "agent" and "nope" fail it. The Chromium
// fixture below derives from it and adds a real browser.
class DesktopOperationsTest : public testing::SharedBrowserTest {
 protected:
  // c1 has to be active because element actions and direct input depend on the active chat. Tests
  // that switch to c2 must switch back before they use the default chat again.
  DesktopOperationsTest() {
    make_active("c1");
    service = make_service();
  }

  /// A session of the test's service for `chat` over a browser that is closed already.
  std::shared_ptr<SharedBrowserSession> closed_session(const std::string& chat) {
    // Passes this fixture's own service, so the operations run by `call` find the session under
    // the same chat.
    return SharedBrowserTest::closed_session(*service, chat);
  }

  // Runs one operation to its end on the calling thread and hands back its outcome untouched.
  // Default arguments are evaluated at each call, so a call that passes no scope gets a fresh one
  // and a cancelled request can't affect the next. Pass std::nullopt as the chat for a request
  // that names none.
  Result<core::HostActionOutcome> call(const std::string& operation, const std::string& args,
                                       std::optional<std::string> chat = "c1",
                                       core::CancelHandle scope = core::new_cancel_scope()) {
    core::HostActionContext context{.chat_id = std::move(chat), .project = std::nullopt, .access = std::nullopt,
                                    .scope = std::move(scope)};
    // `args` must be a JSON object, since as_object() throws on another kind. The parsed value
    // stays in a local so that it lives until run() has returned.
    bj::value parsed = parse(args);
    return run(shared_browser_operation(service, "shared-browser:" + operation, parsed.as_object(),
                                        std::move(context)));
  }

  /// The call's value, failing the test on a refusal.
  bj::value value_of(const std::string& operation, const std::string& args = "{}",
                     std::optional<std::string> chat = "c1") {
    // A refusal is reported as a test failure and yields JSON null, so a caller that goes on with
    // `.at(...)` gets an exception from Boost.JSON instead of a misleading value.
    auto outcome = call(operation, args, std::move(chat));
    if (!outcome) {
      ADD_FAILURE() << operation << ": " << outcome.error().debug();
      return nullptr;
    }
    // Checks both directions at once: a screenshot must carry an effect, its chat message, and an
    // operation with another name must carry none.
    EXPECT_EQ(outcome->effects.empty(), operation != "screenshot") << operation;
    return outcome->value;
  }

  // Folds an outcome into one string so that tables can list answers and refusals side by side.
  // The "answered " prefix keeps a value from passing for a refusal text. Because the value is
  // compared as serialized text, the order of its members counts too.
  static std::string text_of(const Result<core::HostActionOutcome>& outcome) {
    return outcome ? "answered " + common::json::to_string(outcome->value) : outcome.error().display();
  }

  // The guard is a temporary and goes at the end of the expression, so the snapshot's lock is not
  // held when a test next runs an operation on the session.
  static bool has_snapshot(SharedBrowserSession& session) { return session.snapshot.lock()->has_value(); }
  // Puts a made-up snapshot into the session. The tests only ask afterwards whether one is still
  // there, so its ids need not match a page.
  static void store_snapshot(SharedBrowserSession& session) {
    *session.snapshot.lock() = StoredSnapshot{.snapshot_id = "s-1", .page_id = "page-1", .references = {"r"}};
  }

  // Shared by the operations, the rows and the sessions. Tests also flip its `closing` flag
  // directly to act out an app that is shutting down.
  std::shared_ptr<BrowserService> service;
};

// The operation name and the rows ----------------------------------------------

TEST(SharedBrowserOperationName, IsTheRestAfterTheExactPrefix) {
  // `method` is the full name as the host receives it, `name` the part expected back.
  struct Case {
    const char* method;
    const char* name;
  };
  // The prefix is taken off once and only on an exact, case-sensitive match, colon included.
  // "shared-browser:shared-browser:x" therefore keeps its second prefix, "shared-browser:" gives
  // an empty name, and names without the prefix come back whole.
  for (const Case& each : {Case{"shared-browser:navigate", "navigate"}, Case{"shared-browser:", ""},
                           Case{"shared-browser:shared-browser:x", "shared-browser:x"},
                           Case{"Shared-browser:x", "Shared-browser:x"}, Case{"shared-browser", "shared-browser"},
                           Case{"layout", "layout"}}) {
    EXPECT_EQ(shared_browser_operation_name(each.method), each.name) << each.method;
  }
}

TEST_F(DesktopOperationsTest, TheRowsServeEveryNameTheTablesMatchFirstAndThePrefixTheRest) {
  // Held for the whole test because `prefix` points into this vector; it must not be changed while
  // that pointer is in use.
  std::vector<core::HostMethodRow> rows = browser_surface_rows(service);
  std::vector<std::string> exact;
  const core::HostMethodRow* prefix = nullptr;
  for (const core::HostMethodRow& row : rows) {
    EXPECT_TRUE(row.handler) << row.name;
    EXPECT_FALSE(row.placeholder) << row.name;
    EXPECT_EQ(row.reach, core::HostMethodReach::Window) << row.name;
    if (row.match == core::NameMatch::Prefix) {
      // Fails on a second prefix row, as the pointer is then no longer null.
      EXPECT_EQ(prefix, nullptr) << "one prefix row";
      prefix = &row;
    } else {
      exact.emplace_back(row.name);
    }
  }
  // Fatal, because the pointer is dereferenced from here on.
  ASSERT_NE(prefix, nullptr);
  EXPECT_EQ(prefix->name, "shared-browser:");
  // The comparison covers order as well as content, so an operation that is added, dropped or
  // moved among the rows has to be changed here too.
  const std::vector<std::string> expected = {
      "shared-browser:layout", "shared-browser:state", "shared-browser:window-space", "shared-browser:open",
      "shared-browser:navigate", "shared-browser:back", "shared-browser:forward", "shared-browser:reload",
      "shared-browser:text", "shared-browser:snapshot", "shared-browser:fill", "shared-browser:click",
      "shared-browser:press", "shared-browser:scroll", "shared-browser:console", "shared-browser:screenshot",
      "shared-browser:close", "shared-browser:input"};
  EXPECT_EQ(exact, expected);

  // Each exact row runs its own operation; the prefix row any other name.
  auto through = [&](const core::HostMethodRow& row, std::optional<std::string> chat) {
    // The handler receives only arguments and a context, never the method name, so a row can
    // answer correctly only if it already knows which operation it stands for.
    core::HostActionContext context{.chat_id = std::move(chat), .project = {}, .access = {},
                                    .scope = core::new_cancel_scope()};
    return text_of(run(row.handler(bj::object(), std::move(context))));
  };
  // With a valid chat the prefix row reports an unknown operation, and without one it reports the
  // chat first. That is the same order of checks the refusal table expects of a direct call.
  EXPECT_EQ(through(*prefix, "c1"), kUnknownText);
  EXPECT_EQ(through(*prefix, std::nullopt), kNoChatText);
  // These three operations tell the rows apart because they answer differently without a session:
  // close succeeds, snapshot refuses, and window-space needs no chat at all. Were one missing from
  // the rows, the name comparison above would have failed already.
  for (const core::HostMethodRow& row : rows) {
    if (row.name == "shared-browser:close") {
      EXPECT_EQ(through(row, "c2"), R"(answered {"open":false,"chatId":"c2"})");
    }
    if (row.name == "shared-browser:snapshot") {
      EXPECT_EQ(through(row, "c2"), kOpenSharedBrowserFirstText);
    }
    if (row.name == "shared-browser:window-space") {
      EXPECT_EQ(through(row, std::nullopt), R"(answered {"expanded":false})");
    }
  }

  // A unit opened for its rows alone refuses them.
  for (const core::HostMethodRow& row : shared_browser_operation_rows(nullptr)) {
    // c1 is a valid chat, so the missing service is the only reason left to refuse. It applies to
    // each row, the prefix row included.
    EXPECT_EQ(through(row, "c1"), core::kCoreUnavailableText) << row.name;
  }
}

// Refusals ---------------------------------------------------------------------

TEST_F(DesktopOperationsTest, EveryRefusalInTheOrderOfItsChecks) {
  // One call with the state it runs in. To prove an order of checks, a row breaks several rules at
  // once and expects the text of the first.
  struct Case {
    std::string operation;
    std::string args;
    std::optional<std::string> chat;
    /// Done before the call and undone after it.
    std::function<void()> before;
    std::function<void()> after;
    // In the form of `text_of`, so a row can expect a refusal or, with the "answered " prefix, a
    // value.
    std::string expected;
  };
  // Sets the flag alone. Nothing is really shut down, so `open_again` brings the service back for
  // the next row.
  auto closing = [this] { service->closing = true; };
  auto open_again = [this] { service->closing = false; };
  auto lock = [this] { lock_app(); };
  auto unlock = [this] { unlock_app(); };
  auto nothing = [] {};
  const std::string closed = kSharedBrowserClosedText;
  // Example: "frobnicate" without a chat while closing breaks three rules and must name the
  // closing. With only the chat missing it names the chat, and with c1 given it is at last an
  // unknown operation. "navigate " with a trailing blank and "Snapshot" with a capital are unknown
  // as well, since names are neither trimmed nor folded.
  std::vector<Case> cases = {
      // The app first: closing before locked, both before the chat.
      {"state", "{}", "c1", [&] { closing(); lock(); }, [&] { open_again(); unlock(); }, kAppClosingText},
      {"frobnicate", "{}", std::nullopt, closing, open_again, kAppClosingText},
      {"window-space", R"({"expanded":true})", std::nullopt, closing, open_again, kAppClosingText},
      {"state", "{}", std::nullopt, lock, unlock, kLockedText},
      {"window-space", R"({"expanded":true})", std::nullopt, lock, unlock, kLockedText},
      {"input", R"({"input":{"type":"text","text":"x"}})", "c1", lock, unlock, kLockedText},
      // A layout decides for itself: locked, it hides.
      {"layout", kShownBounds, "c1", lock, unlock, R"(answered {"visible":false})"},
      {"layout", R"({"visible":false})", std::nullopt, nothing, nothing, R"(answered {"visible":false})"},
      {"window-space", R"({"expanded":"yes"})", std::nullopt, nothing, nothing, R"(answered {"expanded":false})"},
      // Then the chat.
      {"state", "{}", std::nullopt, nothing, nothing, kNoChatText},
      {"", "{}", std::nullopt, nothing, nothing, kNoChatText},
      {"frobnicate", "{}", "nope", nothing, nothing, kNoChatText},
      {"snapshot", "{}", "agent", nothing, nothing, kNoChatText},
      {"close", "{}", "agent", nothing, nothing, kNoChatText},
      // Unknown names once the chat passed, compared exactly.
      {"", "{}", "c1", nothing, nothing, kUnknownText},
      {"frobnicate", "{}", "c1", nothing, nothing, kUnknownText},
      {"Snapshot", "{}", "c1", nothing, nothing, kUnknownText},
      {"navigate ", "{}", "c1", nothing, nothing, kUnknownText},
      // No session: the state and a close answer, the rest refuse.
      {"state", "{}", "c2", nothing, nothing, R"(answered {"chat":"c2","open":false,"visible":false})"},
      {"close", "{}", "c2", nothing, nothing, R"(answered {"open":false,"chatId":"c2"})"},
      {"back", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"forward", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"reload", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"text", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"snapshot", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"console", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"screenshot", "{}", "c2", nothing, nothing, kOpenSharedBrowserFirstText},
      {"click", "{}", "c1", nothing, nothing, kOpenSharedBrowserFirstText},
      // An element action on another chat names the active chat first.
      {"fill", R"({"ref":"e1","text":"x"})", "c2", nothing, nothing, kSwitchToChatText},
      {"scroll", "{}", "c3", nothing, nothing, kSwitchToChatText},
      {"input", R"({"input":{"type":"text","text":"x"}})", "c1", nothing, nothing, kDirectInputUnavailableText},
  };
  // No sessions exist yet, so a row that passes the app, chat and name checks ends at the missing
  // session, the active chat or the missing surface.
  for (Case& each : cases) {
    SCOPED_TRACE(each.operation + " " + each.args + " " + each.chat.value_or("(no chat)"));
    each.before();
    // EXPECT and not ASSERT: after a mismatch the loop still reaches `after`, so a lock or closing
    // flag doesn't leak into the following rows.
    EXPECT_EQ(text_of(call(each.operation, each.args, each.chat)), each.expected);
    each.after();
  }
  // None of the calls above may announce anything, not even the layouts or the closes that
  // answered. Taking the events here also gives the counts below a clean start.
  EXPECT_EQ(desktop.take_browser_events(), std::vector<bj::object>{});

  // Over a browser that closed under its session.
  std::shared_ptr<SharedBrowserSession> c1 = closed_session("c1");
  // c2 gets a session too, so that its later refusal can't be put down to a missing one.
  closed_session("c2");
  for (const char* operation : {"back", "forward", "reload"}) {
    SCOPED_TRACE(operation);
    // Set again in each round, because the round before has dropped the snapshot and replaced the
    // error.
    store_snapshot(*c1);
    c1->page.lock()->error = "an older failure";
    EXPECT_EQ(text_of(call(operation, "{}")), closed);
    // History moves and reloads give up the snapshot even when they fail, so its element
    // references can't be used afterwards. The older error is overwritten by the new one, not kept
    // beside it.
    EXPECT_FALSE(has_snapshot(*c1));
    EXPECT_EQ(c1->page.lock()->error, "Page could not load: " + closed);
    // One state event, showing the failure.
    std::vector<bj::object> events = desktop.take_browser_events();
    // Fatal, because events[0] is read next.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("error"), bj::value("Page could not load: " + closed));
  }
  // c2 has a session over a closed browser, yet the answer names the active chat. That check comes
  // before the browser is touched.
  EXPECT_EQ(text_of(call("click", R"({"snapshotId":"s","ref":"e1"})", "c2")), kSwitchToChatText);
  // Direct input wants this chat's surface shown.
  EXPECT_EQ(text_of(call("input", R"({"input":{"type":"move"}})")), kDirectInputUnavailableText);
  // c2 must be active for its layout to show a surface. Making c1 active again then sets up the
  // mixed case: the active chat is right, but the surface on show belongs to c2.
  make_active("c2");
  EXPECT_EQ(value_of("layout", kShownBounds, "c2").at("visible"), bj::value(true));
  make_active("c1");
  EXPECT_EQ(text_of(call("input", R"({"input":{"type":"move"}})")), kDirectInputUnavailableText)
      << "the surface shown is another chat's";
  // Now c1 is both active and shown, so the inputs below get past the surface check and end at the
  // closed browser, unless their argument is refused first.
  EXPECT_EQ(value_of("layout", kShownBounds).at("visible"), bj::value(true));
  (void)desktop.take_browser_events();
  store_snapshot(*c1);
  // A coordinate given as a string is not refused; it is read as 0, as the argument test below
  // shows. The call therefore goes on to the browser.
  EXPECT_EQ(text_of(call("input", R"({"input":{"type":"move","x":"3"}})")), closed);
  EXPECT_TRUE(has_snapshot(*c1)) << "a move spends no snapshot";
  EXPECT_EQ(text_of(call("input", R"({"input":{"type":"wiggle"}})")), kUnknownBrowserInputText);
  EXPECT_TRUE(has_snapshot(*c1)) << "a refused input spends nothing";
  // A scroll drops the snapshot although the browser then refuses it, unlike the move and the
  // unknown type above.
  EXPECT_EQ(text_of(call("input", R"({"input":{"type":"scroll","deltaY":5}})")), closed);
  EXPECT_FALSE(has_snapshot(*c1));
  // The layouts' events were taken before these inputs, so the list covers the move, the refused
  // type and the scroll alone.
  EXPECT_EQ(desktop.take_browser_events(), std::vector<bj::object>{}) << "direct input sends no state";

  // A page operation waiting for the gate ends with the request's stop.
  for (const char* reason : {"Stopped by the user.", ""}) {
    SCOPED_TRACE(reason);
    // Holding the permit makes the reload below wait at the session's gate. The permit belongs to
    // this round and is given back at its end; otherwise the next round's acquire would wait
    // without end.
    auto held = std::make_shared<common::async::Permit>(run(c1->gate.acquire()));
    core::CancelHandle scope = core::new_cancel_scope();
    // `call` blocks this thread, so the stop has to come from another one. The pause gives the
    // reload time to reach the gate. The handle is captured by copy, and a copy cancels the same
    // scope.
    std::thread stopper([scope, reason] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // An empty reason uses the plain cancel, which must surface as the default "Cancelled."; a
      // given reason must come through word for word.
      if (*reason != '\0') {
        core::cancel_with_reason(scope, reason);
      } else {
        scope.cancel();
      }
    });
    Result<core::HostActionOutcome> stopped = call("reload", "{}", "c1", scope);
    // Joined before the first ASSERT. A failed ASSERT returns from the function, and destroying a
    // thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), CoreErrorKind::Cancelled);
    EXPECT_EQ(stopped.error().display(), *reason != '\0' ? reason : "Cancelled.");
  }
}

// Direct input's argument --------------------------------------------------------

TEST(DirectInputArgument, IsReadAsTheLiveViewInputItNames) {
  using browser::MouseButton;
  // The reader takes a pointer, with null standing for an argument that was not given. The parsed
  // value need only live until it returns, as the result is examined after the value is gone.
  auto input_of = [](const std::string& text) {
    const bj::value value = parse(text);
    return read_surface_input(&value);
  };
  // For inputs that are accepted as clicks only; std::get throws on another kind of input.
  auto click = [&](const std::string& text) { return std::get<browser::SurfaceClick>(*input_of(text)); };
  struct ClickCase {
    const char* input;
    MouseButton button;
    int count;
  };
  // Just the integer 2 makes a double click. 2.0 parses as a floating-point number and counts as
  // one click, as do 3, -2 and the string "2". Likewise only the exact "right" selects the right
  // button, and other values fall back to the left without a refusal.
  for (const ClickCase& each : {
           ClickCase{R"({"type":"click","x":3.5,"y":-2,"clickCount":2})", MouseButton::Left, 2},
           ClickCase{R"({"type":"click","clickCount":2.0})", MouseButton::Left, 1},
           ClickCase{R"({"type":"click","clickCount":3})", MouseButton::Left, 1},
           ClickCase{R"({"type":"click","clickCount":-2})", MouseButton::Left, 1},
           ClickCase{R"({"type":"click","clickCount":"2"})", MouseButton::Left, 1},
           ClickCase{R"({"type":"click","button":"right","clickCount":2})", MouseButton::Right, 2},
           ClickCase{R"({"type":"click","button":"Right"})", MouseButton::Left, 1},
       }) {
    SCOPED_TRACE(each.input);
    const browser::SurfaceClick read_click = click(each.input);
    EXPECT_EQ(read_click.button, each.button);
    EXPECT_EQ(read_click.click_count, each.count);
  }
  // Coordinates keep their fraction and sign; nothing is rounded or clamped to the surface here.
  const browser::SurfaceClick placed = click(R"({"type":"click","x":3.5,"y":-2})");
  EXPECT_EQ(placed.x, 3.5);
  EXPECT_EQ(placed.y, -2);
  // A string is not converted, so "7" becomes 0. The y value is the largest unsigned 64-bit
  // integer, which doesn't fit a signed one. As a double it rounds to 2^64, and so does the
  // literal it is compared with, which makes the exact comparison hold.
  const auto moved = std::get<browser::SurfaceMove>(*input_of(R"({"type":"move","x":"7","y":18446744073709551615})"));
  EXPECT_EQ(moved.x, 0);
  EXPECT_EQ(moved.y, 18446744073709551615.0);
  // The absent deltaX reads as 0, so a purely vertical scroll needs to name only deltaY.
  const auto scrolled = std::get<browser::SurfaceScroll>(*input_of(R"({"type":"scroll","x":1,"deltaY":-40})"));
  EXPECT_EQ(scrolled.x, 1);
  EXPECT_EQ(scrolled.delta_x, 0);
  EXPECT_EQ(scrolled.delta_y, -40);

  // Texts count characters, keys bytes: "é" is one character of two bytes.
  const std::string most_text(20'000, 'x');
  // 20,000 characters in 40,000 bytes. A limit that counted bytes would refuse this text, so
  // accepting it proves that characters are counted.
  std::string most_wide;
  for (int i = 0; i < 20'000; ++i) most_wide += "\xc3\xa9";
  // Four times "Control+" is 32 bytes, "Alt+" makes 36 and "Home" 40, exactly the longest key
  // accepted. The repeated modifiers are there for the length.
  const std::string key_40 = "Control+Control+Control+Control+Alt+Home";
  ASSERT_EQ(key_40.size(), 40u);
  // Without a `refusal` the input has to be accepted.
  struct TextCase {
    bj::object input;
    std::optional<std::string> refusal;
  };
  // Each limit is tried from both sides: 20,000 characters pass and 20,001 fail, 40 key bytes pass
  // and 41 fail. Empty, absent or wrongly typed content gets the text of its own kind, while a bad
  // or absent type gets the unknown-input text.
  const std::vector<TextCase> texts = {
      {{{"type", "text"}, {"text", most_text}}, std::nullopt},
      {{{"type", "text"}, {"text", most_wide}}, std::nullopt},
      {{{"type", "text"}, {"text", most_text + "x"}}, kInvalidBrowserTextText},
      {{{"type", "text"}, {"text", most_wide + "\xc3\xa9"}}, kInvalidBrowserTextText},
      {{{"type", "text"}, {"text", ""}}, kInvalidBrowserTextText},
      {{{"type", "text"}, {"text", 5}}, kInvalidBrowserTextText},
      {{{"type", "text"}}, kInvalidBrowserTextText},
      {{{"type", "key"}, {"key", key_40}}, std::nullopt},
      {{{"type", "key"}, {"key", key_40 + "e"}}, kInvalidBrowserKeyText},
      {{{"type", "key"}, {"key", ""}}, kInvalidBrowserKeyText},
      {{{"type", "key"}}, kInvalidBrowserKeyText},
      {{{"type", "wiggle"}}, kUnknownBrowserInputText},
      {{{"type", "Move"}}, kUnknownBrowserInputText},
      {{{"type", 1}}, kUnknownBrowserInputText},
      {{}, kUnknownBrowserInputText},
  };
  for (const TextCase& each : texts) {
    const bj::value input = each.input;
    // Cut short so that a failure doesn't print a text of 20,000 characters.
    const std::string shown = common::json::to_string(input).substr(0, 60);
    Result<browser::SurfaceInput> read_input = read_surface_input(&input);
    if (each.refusal) {
      // Fatal, because error() may only be read when there is no value.
      ASSERT_FALSE(read_input) << shown;
      EXPECT_EQ(read_input.error().display(), *each.refusal) << shown;
      EXPECT_EQ(read_input.error().kind(), CoreErrorKind::Invalid) << shown;
    } else {
      EXPECT_TRUE(read_input) << shown;
    }
  }
  // An array, or no argument at all, is refused like an unknown type, so callers need no check of
  // their own first.
  const bj::value not_an_object = parse(R"(["type","move"])");
  EXPECT_EQ(read_surface_input(&not_an_object).error().display(), kUnknownBrowserInputText);
  EXPECT_EQ(read_surface_input(nullptr).error().display(), kUnknownBrowserInputText);
  EXPECT_EQ(std::get<browser::SurfaceText>(*input_of(R"({"type":"text","text":"é"})")).text, "é");
}

TEST(CaptureMessage, HoldsItsKeysInOrderWithTheOneRecord) {
  // Boost.JSON objects keep the order of insertion, but their == ignores it. The keys are
  // therefore copied into a vector, where order counts.
  const bj::object message = browser_capture_message(kSharedBrowserCaptureText, bj::object{{"id", "img"}});
  std::vector<std::string> keys;
  for (const auto& member : message) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "content", "at", "attachments"}));
  // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(std::string(message.at("id").as_string()),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_EQ(message.at("content"), "Shared browser capture");
  // A UTC time with exactly three digits of milliseconds, such as 2001-02-03T04:05:06.007Z.
  EXPECT_TRUE(std::regex_match(std::string(message.at("at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // The record is wrapped into an array of one, not stored as a bare object.
  EXPECT_EQ(message.at("attachments"), parse(R"([{"id":"img"}])"));
}

// With Chromium ----------------------------------------------------------------------

class ChromiumDesktopOperationsTest : public DesktopOperationsTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp leaves out the test body, but GoogleTest still calls TearDown, which must
    // therefore cope with a test that never started a browser.
    if (!use_chromium_origin()) GTEST_SKIP() << "Debian's chromium is not installed";
  }

  // The browser goes while the machine's Chromium lock is still held.
  void TearDown() override {
    // The browser is shut down before the origin that serves its pages, so no page is left talking
    // to a server that has gone.
    run(shut_down_browser_service(service));
    origin.reset();
  }

  // Reads the page directly, past the operations under test, so that a test can check what an
  // operation really did there. It returns a value and so can't use ASSERT; it throws instead,
  // which GoogleTest reports as a failure. It always looks at c1's session.
  bj::value evaluate(const std::string& expression) {
    auto session = find_browser_session(*service, "c1");
    if (!session) throw std::runtime_error("no session");
    auto evaluated = run(testing::evaluate_in_page(session, expression));
    if (!evaluated) throw std::runtime_error(expression + ": " + evaluated.error());
    return *evaluated;
  }

  std::string url(const std::string& path) const { return origin->url(path); }
  // Builds the argument of a navigation. The address is put in unescaped, so `path` must hold no
  // quotes or backslashes.
  std::string at(const std::string& path) const { return R"({"url":")" + url(path) + R"("})"; }
};

TEST_F(ChromiumDesktopOperationsTest, OneSessionThroughEveryOperation) {
  std::vector<std::string> imported;
  // Stands in for the image store and notes who asked for what. The noted 22 characters are the
  // length of "data:image/png;base64,", so the note shows the kind of data without the image. The
  // returned `preview` is there to be missed later: the screenshot's record must not contain it.
  host->images.on_import_chat_image = [&](const std::string& data, const std::string& name,
                                          const std::string& source, const std::string& chat) -> Result<bj::value> {
    imported.push_back(name + "|" + source + "|" + chat + "|" + data.substr(0, 22));
    return bj::value(bj::object{{"id", "img-" + std::to_string(imported.size())}, {"name", name},
                                {"preview", "data:image/png;base64,AA=="}, {"width", 1}});
  };
  // Filled in by the snapshot step and read by the clicks after it.
  std::string snapshot_id;
  // The state members every state answer holds, in their order.
  const std::vector<std::string> state_keys = {"chat", "open", "visible", "url", "title", "loading", "canGoBack",
                                               "canGoForward", "snapshot", "error", "consoleCount"};
  auto keys_of = [](const bj::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    return keys;
  };
  // Checks the leading members by name and order, then returns a copy. The keys are cut to the
  // eleven expected, so an answer may add further members at its end, but one with fewer still
  // fails.
  auto state_of = [&](const bj::value& value) {
    const bj::object& object = value.as_object();
    std::vector<std::string> keys = keys_of(object);
    keys.resize(std::min(keys.size(), state_keys.size()));
    EXPECT_EQ(keys, state_keys);
    return object;
  };
  using Check = std::function<void(const Result<core::HostActionOutcome>&)>;
  // Also used for plain answers, given with the "answered " prefix. The text is captured by value
  // because the check runs long after this call has returned.
  auto refused = [](std::string text) -> Check {
    return [text](const Result<core::HostActionOutcome>& outcome) { EXPECT_EQ(text_of(outcome), text); };
  };
  // Expects an open, settled page without an error. An empty path stands for an empty address, not
  // for the origin's root. `more` adds checks to the state already read.
  auto state_at = [&](std::string path, std::string title, std::function<void(const bj::object&)> more = {}) -> Check {
    return [&, path, title, more](const Result<core::HostActionOutcome>& outcome) {
      // In a lambda, a failed ASSERT leaves only the lambda. The remaining steps still run.
      ASSERT_TRUE(outcome) << outcome.error().debug();
      const bj::object state = state_of(outcome->value);
      EXPECT_EQ(state.at("url"), bj::value(path.empty() ? std::string() : url(path)));
      EXPECT_EQ(state.at("title"), bj::value(title));
      EXPECT_EQ(state.at("open"), bj::value(true));
      EXPECT_EQ(state.at("error"), "");
      EXPECT_EQ(state.at("loading"), bj::value(false));
      if (more) more(state);
    };
  };
  // One call and the check of its outcome. `args` is a function because some arguments, like the
  // snapshot id, exist only once an earlier step has run.
  struct Step {
    std::string operation;
    std::function<std::string()> args;
    std::optional<std::string> chat;
    Check check;
  };
  auto fixed = [](std::string args) { return [args] { return args; }; };
  // The steps share one session and rely on their order. A refused navigation still leaves its
  // mark: the empty address starts the browser, so the next state is open with an empty address.
  // The blocked address leaves the page where it was, so the text step still finds the button of
  // /button.html.
  const std::vector<Step> steps = {
      {"state", fixed("{}"), "c1", refused(R"(answered {"chat":"c1","open":false,"visible":false})")},
      // An empty address starts the browser and then refuses.
      {"navigate", fixed(R"({"url":""})"), "c1", refused(kEnterHttpAddressText)},
      {"state", fixed("{}"), "c1", state_at("", "")},
      {"open", fixed(R"({"url":5})"), "c1", state_at("", "")},
      {"navigate", [&] { return at("/button.html"); }, "c1",
       state_at("/button.html", "T")},
      {"navigate", fixed(R"({"url":"http://10.0.0.5/"})"), "c1",
       refused("This address is blocked by browser settings (private, reserved, or non-unicast addresses are "
               "blocked). Local development URLs need an exact origin in Configure → Browser.")},
      {"text", fixed("{}"), "c1",
       [&](const Result<core::HostActionOutcome>& outcome) {
         // The text lists the page's elements with their references, in the same form as the
         // snapshot step that follows.
         ASSERT_TRUE(outcome) << outcome.error().debug();
         EXPECT_EQ(outcome->value.at("elements"),
                   parse(R"([{"ref":"e1","role":"button","name":"Press me","value":"","disabled":false}])"));
       }},
      {"snapshot", fixed("{}"), "c1",
       [&](const Result<core::HostActionOutcome>& outcome) {
         ASSERT_TRUE(outcome) << outcome.error().debug();
         EXPECT_EQ(outcome->value.at("elements"),
                   parse(R"([{"ref":"e1","role":"button","name":"Press me","value":"","disabled":false}])"));
         // Copied into a string of its own, since the outcome is gone when the next step runs.
         snapshot_id = std::string(outcome->value.at("snapshotId").as_string());
       }},
      // Another chat's element action names the active chat; this chat's acts.
      {"click", [&] { return R"({"ref":"e1","snapshotId":")" + snapshot_id + "\"}"; }, "c2", refused(kSwitchToChatText)},
      {"click", [&] { return R"({"ref":"e1","snapshotId":")" + snapshot_id + "\"}"; }, "c1",
       [&](const Result<core::HostActionOutcome>& outcome) {
         ASSERT_TRUE(outcome) << outcome.error().debug();
         const bj::object& acted = outcome->value.as_object();
         EXPECT_EQ(acted.at("acted"), "click");
         // Acting uses up the snapshot and returns none in its place. That is why the same click
         // with the same id is refused as stale two steps later, while the state in between shows
         // the title the click has set.
         EXPECT_EQ(acted.at("requiresNewSnapshot"), bj::value(true));
         EXPECT_EQ(acted.at("snapshot"), bj::value(nullptr));
       }},
      {"state", fixed("{}"), "c1", state_at("/button.html", "clicked")},
      {"click", [&] { return R"({"ref":"e1","snapshotId":")" + snapshot_id + "\"}"; }, "c1",
       refused("Stale browser snapshot. Take a new snapshot before acting.")},
      {"navigate", [&] { return at("/nav-two.html"); }, "c1", state_at("/nav-two.html", "nav two")},
      {"back", fixed("{}"), "c1",
       state_at("/button.html", "T",
                [](const bj::object& state) { EXPECT_EQ(state.at("canGoForward"), bj::value(true)); })},
      {"forward", fixed("{}"), "c1",
       state_at("/nav-two.html", "nav two",
                [](const bj::object& state) { EXPECT_EQ(state.at("canGoForward"), bj::value(false)); })},
      {"reload", fixed("{}"), "c1", state_at("/nav-two.html", "nav two")},
      {"navigate", [&] { return at("/console.html"); }, "c1", state_at("/console.html", "console")},
      {"console", fixed("{}"), "c1",
       [&](const Result<core::HostActionOutcome>& outcome) {
         ASSERT_TRUE(outcome) << outcome.error().debug();
         const bj::object& read = outcome->value.as_object();
         const bj::array& entries = read.at("entries").as_array();
         // Fatal, because the first entry is read below.
         ASSERT_FALSE(entries.empty());
         // Boost.JSON compares signed and unsigned integers by value, so the unsigned size equals
         // the count however that was stored.
         EXPECT_EQ(read.at("consoleCount"), bj::value(entries.size()));
         EXPECT_EQ(entries[0].at("level"), "log");
         // The arguments of the one console call are joined by blanks, with `true` and `undefined`
         // written as words.
         EXPECT_EQ(entries[0].at("message"), "a 1 true undefined");
       }},
      {"screenshot", fixed("{}"), "c1",
       [&](const Result<core::HostActionOutcome>& outcome) {
         ASSERT_TRUE(outcome) << outcome.error().debug();
         const bj::object& shot = outcome->value.as_object();
         std::vector<std::string> keys = keys_of(shot);
         // Guards the step back from the end in the next check. Only the last two members are
         // fixed there; what comes before them is left open.
         ASSERT_GE(keys.size(), 2u);
         EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
                   (std::vector<std::string>{"image", "imageRecord"}));
         const std::string image(shot.at("image").as_string());
         ASSERT_TRUE(image.starts_with("data:image/png;base64,"));
         // 22 is the length of the prefix just checked, so decoding starts at the image's own
         // data.
         auto png = common::text::base64_decode(image.substr(22));
         ASSERT_TRUE(png);
         const browser::PngHeader size = png_size(*png);
         EXPECT_EQ(shot.at("width"), bj::value(size.width));
         EXPECT_EQ(shot.at("height"), bj::value(size.height));
         // The stored image's record without its preview. The name is the title of the page
         // captured.
         EXPECT_EQ(shot.at("imageRecord"), parse(R"({"id":"img-1","name":"console","width":1})"));
         // The operation doesn't write to the chat itself; it returns the message as an effect for
         // its caller. The attachment must be the same record as in the answer, again without the
         // preview.
         ASSERT_EQ(outcome->effects.size(), 1u);
         const auto& added = std::get<core::ChatMessageEffect>(outcome->effects[0]);
         EXPECT_EQ(added.chat_id, "c1");
         EXPECT_EQ(added.message.at("content"), "Shared browser capture");
         EXPECT_EQ(added.message.at("attachments"), parse(R"([{"id":"img-1","name":"console","width":1}])"));
       }},
      {"close", fixed("{}"), "c1", refused(R"(answered {"open":false,"chatId":"c1"})")},
      {"state", fixed("{}"), "c1", refused(R"(answered {"chat":"c1","open":false,"visible":false})")},
      {"snapshot", fixed("{}"), "c1", refused(kOpenSharedBrowserFirstText)},
  };
  for (const Step& step : steps) {
    // Built here and not with the table, so that it sees what the steps before have stored.
    const std::string args = step.args();
    SCOPED_TRACE(step.operation + " " + args);
    step.check(call(step.operation, args, step.chat));
  }
  // One entry, as only the screenshot step may store an image.
  EXPECT_EQ(imported, (std::vector<std::string>{"console|shared-browser|c1|data:image/png;base64,"}));
  // The close was announced once, and nothing of the browser is left.
  std::vector<bj::object> events = desktop.take_browser_events();
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), parse(R"({"type":"shared-browser","chat":"c1","open":false,"visible":false})"));
  EXPECT_EQ(text_of(call("close", "{}")), R"(answered {"open":false,"chatId":"c1"})");
  EXPECT_EQ(desktop.take_browser_events(), std::vector<bj::object>{}) << "a second close sends nothing";
  // All the steps used a single browser process: later navigations reused the one started by the
  // first, and the state after the close didn't start another.
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(nothing_left(runs()[0]));
}

TEST_F(ChromiumDesktopOperationsTest, AScreenshotStoppedOrShutOutWhileItsCaptureIsStoredAddsNoMessage) {
  // A screenshot needs an open session, and the later cases reuse this one.
  ASSERT_TRUE(call("navigate", at("/button.html")));
  struct Case {
    const char* name;
    /// What happens while the capture is stored; whether the import stops.
    std::function<void()> meanwhile;
    // True makes the store fail as cancelled; false lets it finish, so that the refusal has to
    // come from a check made after storing.
    bool import_stops;
    CoreErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      // The images role stops as the media's import does once its scope is
      // cancelled between two steps.
      {"stopped", [this] { core::cancel_with_reason(*host->images.import_scope, "Stopped by you."); }, true,
       CoreErrorKind::Cancelled, "Stopped by you."},
      // The image stays stored; only the message is not added.
      {"locked", [this] { lock_app(); }, false, CoreErrorKind::Service, kLockedText},
      {"closing", [this] { service->closing = true; }, false, CoreErrorKind::Invalid, kAppClosingText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int stored = 0;
    // Set anew in each round because it refers to that round's case and counter.
    host->images.on_import_chat_image = [&](const std::string&, const std::string&, const std::string&,
                                            const std::string&) -> Result<bj::value> {
      // Runs after the operation's first checks have passed and its capture is taken. The locked
      // and closing cases thus prove that both conditions are checked again before the message is
      // added.
      c.meanwhile();
      if (c.import_stops) return std::unexpected(common::CoreError::cancelled("Stopped by you."));
      ++stored;
      return bj::value(bj::object{{"id", "img"}, {"preview", "data:image/png;base64,AA=="}});
    };
    // Kept by the test so that it can be examined after the call.
    const core::CancelHandle scope = core::new_cancel_scope();
    Result<core::HostActionOutcome> refused = call("screenshot", "{}", "c1", scope);
    // Both are undone whatever the case did, and before the ASSERT, which could leave the function
    // with the app still locked.
    unlock_app();
    service->closing = false;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().display(), c.text);
    // A stopped import stores nothing. In the other two cases the image has been stored once
    // although the request is refused.
    EXPECT_EQ(stored, c.import_stops ? 0 : 1);
    // The stopped case cancels the scope that the images role received. This scope shows as
    // cancelled only if it was the one passed on.
    EXPECT_EQ(scope.is_cancelled(), c.import_stops) << "the import was not given the request's scope";
  }
}

TEST_F(ChromiumDesktopOperationsTest, DirectInputReachesThePageOfTheShownSurface) {
  ASSERT_TRUE(call("navigate", at("/act-live.html")));
  // Direct input is refused unless the chat's surface is shown, so the layout must come before the
  // first input.
  ASSERT_EQ(value_of("layout", kShownBounds).at("visible"), bj::value(true));
  // Wraps the input under the "input" member and sends it as JSON text, so it takes the same way
  // through the parser as the other calls.
  auto input = [&](const bj::object& given) {
    return text_of(call("input", common::json::to_string(bj::value(bj::object{{"input", given}}))));
  };
  auto log = [&] {
    std::vector<std::string> entries;
    // Kept in a local: a range over a member of the temporary would dangle.
    const bj::value taken = evaluate("window.log.splice(0)");
    // The splice in the page returns the entries and empties its log in one step, so each reading
    // holds only what came since the last. Mouse moves are left out because the cases compare only
    // presses, releases, clicks and keys.
    for (const bj::value& entry : taken.as_array()) {
      const std::string text(entry.as_string());
      if (!text.starts_with("mousemove")) entries.push_back(text);
    }
    return entries;
  };
  (void)log();
  const std::string most_text(20'000, 'x');
  struct Case {
    bj::object input;
    std::string answer;
    std::vector<std::string> logged;
  };
  // The double click arrives as two full presses numbered 1 and 2, while a count of 2.0 gives a
  // single one. The 40-byte key logs only Home, without entries for its modifiers. Ending in Enter
  // it has 41 bytes and is refused, and refused inputs must leave the page's log empty.
  const std::vector<Case> cases = {
      {{{"type", "click"}, {"x", 40}, {"y", 220}, {"clickCount", 2}},
       "answered null",
       {"mousedown|0|1|1|40|220", "mouseup|0|0|1|40|220", "click|1", "mousedown|0|1|2|40|220", "mouseup|0|0|2|40|220",
        "click|2"}},
      {{{"type", "click"}, {"x", 40}, {"y", 220}, {"clickCount", 2.0}},
       "answered null",
       {"mousedown|0|1|1|40|220", "mouseup|0|0|1|40|220", "click|1"}},
      {{{"type", "key"}, {"key", "Control+Control+Control+Control+Alt+Home"}}, "answered null",
       {"keydown|Home|36", "keyup|Home|36"}},
      {{{"type", "key"}, {"key", "Control+Control+Control+Control+Alt+Enter"}}, kInvalidBrowserKeyText, {}},
      {{{"type", "text"}, {"text", most_text + "x"}}, kInvalidBrowserTextText, {}},
      {{{"type", "wiggle"}}, kUnknownBrowserInputText, {}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(common::json::to_string(bj::value(each.input)).substr(0, 80));
    EXPECT_EQ(input(each.input), each.answer);
    // Only an accepted input has something to wait for, as the answer may come before the page's
    // script has logged it. For a refused one the log is read at once.
    if (each.answer == "answered null") {
      EXPECT_TRUE(browser::testing::within(common::async::testing::kWaitBound,
                                           [&] { return evaluate("window.log.length") != bj::value(0); }));
    }
    // Reading also empties the log, so the next case starts from nothing.
    EXPECT_EQ(log(), each.logged);
  }
  // The longest text lands whole in the focused field.
  ASSERT_EQ(input({{"type", "click"}, {"x", 20}, {"y", 20}}), "answered null");
  EXPECT_EQ(input({{"type", "text"}, {"text", most_text}}), "answered null");
  // Polled, because the field may fill after the answer. Each x counts once in the page's length,
  // so 20,000 means that nothing was cut off or doubled.
  EXPECT_TRUE(browser::testing::within(common::async::testing::kWaitBound, [&] {
    return evaluate("document.getElementById('notes').value.length") == bj::value(20'000);
  }));
}

}  // namespace desktop_operations_test
}  // namespace brackmoor::engine::browser_unit
