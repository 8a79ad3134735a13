/*
 * Feeds JSON events into a running turn and compares two results: the stored message "a1" of chat
 * "c1", and the events that reach the window. The fixture opens a core with one running turn and
 * ties the turn's clock to a field the tests can move. Events go through apply_native_event on the
 * test's own thread, and the message is read back through locked steps. Saves, failure reports and
 * account refreshes finish in tasks of their own, so tests wait for them with eventually before
 * they read the result. The last test calls fail_turn directly to check which failure text a turn
 * keeps.
 */
#include "app-core/turn/native_events.h"

#include "app-core/core/locked_steps.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

using testing::parse;
using testing::TurnTest;
namespace json = common::json;

// Chat, message and provider ids ("c1", "a1", "prov") are fixed by the support code, so expected
// texts can spell them out. Handlers on host and environment are set per test, before the event
// that needs them.
class NativeEventTest : public TurnTest {
 protected:
  void SetUp() override {
    core = open_turns();
    turn = running_turn(core);
    // A fixed clock: no save request unless a test moves it.
    turn->clock = [this] { return now; };
    // The save interval is measured from this time. With both values equal the elapsed time is
    // zero, so an event applied before a test moves the clock asks for no save.
    turn->saves.lock()->asked_at = now;
  }

  void apply(const char* event) { apply_native_event(turn, parse(event).as_object()); }

  // The message without its time, which differs between runs. stable_erase keeps the order of the
  // remaining members, and the expected texts depend on that order.
  std::string message_text() {
    bj::object message = message_to_value(message_of(*core, "a1"));
    message.stable_erase("at");
    return json::to_string(message);
  }

  // Gives the events sent since the previous call, as texts. The case loops rely on this: each
  // case expects exactly its own event, so taken events must not come back.
  std::vector<std::string> window_events() {
    std::vector<std::string> out;
    for (const auto& event : events->taken()) out.push_back(json::to_string(event));
    return out;
  }

  // The turn's clock reads this field through the captured fixture, so an assignment here takes
  // effect at the next event.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<AppCore> core;
  std::shared_ptr<TurnState> turn;
};

TEST_F(NativeEventTest, EventsChangeTheMessageAndReachTheWindowStamped) {
  struct Case {
    const char* event;
    const char* message;
    const char* window;
  };
  // The second and third texts are the message and the window event after the first was applied. A
  // thinking delta of 7 is no string: it adds empty thinking text, yet the window still gets the
  // 7. A plan sent with chatId "other" leaves with "c1", since the stamp replaces what the sender
  // wrote. Events with a missing payload or type record null and are still passed on.
  const Case cases[] = {
      {R"({"type":"delta","delta":"Hel"})",
       R"({"id":"a1","role":"assistant","content":"Hel","status":"running","flow":["delta"]})",
       R"({"type":"delta","delta":"Hel","chatId":"c1","messageId":"a1"})"},
      {R"({"type":"thinking","delta":"hmm"})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","thinking":"hmm","flow":["thinking"]})",
       R"({"type":"thinking","delta":"hmm","chatId":"c1","messageId":"a1"})"},
      {R"({"type":"thinking","delta":7})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","thinking":"","flow":["thinking"]})",
       R"({"type":"thinking","delta":7,"chatId":"c1","messageId":"a1"})"},
      {R"({"type":"plan","steps":[{"step":"a","status":"pending"}],"chatId":"other"})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","flow":["plan"],"plan":[{"step":"a","status":"pending"}]})",
       R"({"type":"plan","steps":[{"step":"a","status":"pending"}],"chatId":"c1","messageId":"a1"})"},
      {R"({"type":"tool-result"})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","flow":["tool-result"],"toolResults":[null]})",
       R"({"type":"tool-result","chatId":"c1","messageId":"a1"})"},
      {R"({"type":"usage","usage":{"input_tokens":5}})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","flow":["usage"],"usage":{"input_tokens":5}})",
       R"({"type":"usage","usage":{"input_tokens":5},"chatId":"c1","messageId":"a1"})"},
      {R"({"type":"context-packet"})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","flow":["context-packet"],"contextReport":null})",
       R"({"type":"context-packet","chatId":"c1","messageId":"a1"})"},
      {R"({"type":"steer-ready"})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","flow":["steer-ready"]})",
       R"({"type":"steer-ready","chatId":"c1","messageId":"a1"})"},
      {R"({"kind":"no type"})",
       R"({"id":"a1","role":"assistant","content":"","status":"running","flow":[null]})",
       R"({"kind":"no type","chatId":"c1","messageId":"a1"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.event);
    // Each case starts from an empty message. Without the reset, flow and content would pile up
    // from case to case and the expected texts would no longer match.
    with_workspace(*core, [](WorkspaceState& workspace) {
      Message& message = workspace.chats[0].messages.back();
      message = Message{};
      message.id = "a1";
      message.role = "assistant";
      message.status = "running";
    });
    apply(test.event);
    EXPECT_EQ(message_text(), test.message);
    EXPECT_EQ(window_events(), std::vector<std::string>{test.window});
  }
}

// Later usage replaces earlier usage in place: 9 becomes 10, and the member stays first in the
// text. The numeric ref 12 is ignored, so "ACT-3" is the first ref stored. The compaction policy
// gains the turn's model and provider ids and is kept on the message as well as on the chat.
TEST_F(NativeEventTest, ChatLevelEventsKeepTheirRecordsOnTheChat) {
  apply(R"({"type":"usage","usage":{"input_tokens":9}})");
  apply(R"({"type":"project-work-selected","ref":12})");
  apply(R"({"type":"project-work-selected","ref":"ACT-3"})");
  apply(R"({"type":"native-compaction-policy","policy":{"limit":80}})");
  apply(R"({"type":"usage","usage":{"input_tokens":10}})");
  const Chat chat = chat_of(*core, "c1");
  EXPECT_EQ(json::to_string(chat.extra),
            R"({"usage":{"input_tokens":10},"usageModel":"m1","usageProvider":"prov","actionItemRef":"ACT-3",)"
            R"("nativeCompactionPolicy":{"limit":80,"modelId":"m1","providerId":"prov"}})");
  EXPECT_EQ(json::to_string(message_of(*core, "a1").extra.at("nativeCompactionPolicy")),
            R"({"limit":80,"modelId":"m1","providerId":"prov"})");
}

TEST_F(NativeEventTest, UsageRecordsAndOperationalToolsStopBeforeTheChat) {
  host->usage.on_record_usage = [](const bj::object&) -> Result<std::optional<bj::value>> { return std::nullopt; };
  host->usage.on_usage_summaries = [](const std::vector<Project>&) -> Result<bj::value> { return bj::value(bj::object()); };
  // Just this command counts as one to report, so the failure list can grow by one entry at most.
  environment->on_classify = [](std::string_view command, const bj::value&) { return command == "cargo build"; };
  apply(R"({"type":"usage-record","chatId":"x","requests":1})");
  apply(R"({"type":"operational-tool","command":"cargo build","result":{"status":"failed"}})");
  // Recording usage runs apart from the event, so the test waits for the count of open recordings
  // to return to zero before it goes on.
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return core->usage_recordings.load() == 0; })));
  // Neither event leaves a mark on the message, not even a flow entry, unlike the events of the
  // first test.
  EXPECT_EQ(message_text(), R"({"id":"a1","role":"assistant","content":"","status":"running"})");
  // The recording runs as a task of the core's own.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return environment->environment_failures().size() == 1; })));
  const auto failures = environment->environment_failures();
  EXPECT_EQ(failures[0].at("command"), bj::value("cargo build"));
  EXPECT_EQ(failures[0].at("result"), parse(R"({"status":"failed"})"));
  for (const auto& event : events->taken()) EXPECT_NE(event.at("type"), bj::value("operational-tool"));
}

// A delta of space, newline and the wide space U+3000 shows nothing to the reader, so the count
// stays at 7. The next delta has an "x" and sets it to 0. Both are still appended to the content,
// blanks included.
TEST_F(NativeEventTest, OnlyAVisibleDeltaResetsTheToolCallCount) {
  turn->tool_calls_since_update = 7;
  apply(R"({"type":"delta","delta":" \n\u3000"})");
  EXPECT_EQ(turn->tool_calls_since_update.load(), 7u);
  apply(R"({"type":"delta","delta":" x"})");
  EXPECT_EQ(turn->tool_calls_since_update.load(), 0u);
  EXPECT_EQ(message_of(*core, "a1").content, " \n\u3000 x");
}

TEST_F(NativeEventTest, ALongAnswerKeepsEveryDeltaInOrderAsItGrows) {
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1 (i = 0) over 98 (i = 1) to 3784 (i = 39), 75,700 bytes in sum, so the
    // answer has to grow many times. The letter changes with each delta, which makes a lost or
    // swapped piece visible.
    const std::string delta(i * 97 % 5000 + 1, static_cast<char>('a' + i % 26));
    expected += delta;
    apply_native_event(turn, bj::object{{"type", "delta"}, {"delta", delta}});
  }
  EXPECT_EQ(message_of(*core, "a1").content, expected);
  // answer_size has to follow the content exactly, while the capacity may run ahead of it but
  // never fall below.
  EXPECT_EQ(turn->answer_size.load(), expected.size());
  EXPECT_GE(turn->answer_capacity.load(), expected.size());
}

// A save needs more than 2,000 ms since the last request. At 2,000 nothing is asked, at 2,001 the
// request is made and the time moves on, and at 2,501 just 500 ms have passed, so the time stays
// at 2,001.
TEST_F(NativeEventTest, SavesAreRequestedAtMostOncePerTwoSeconds) {
  const auto start = now;
  apply(R"({"type":"delta","delta":"a"})");
  now = start + std::chrono::milliseconds(2000);
  apply(R"({"type":"delta","delta":"b"})");
  EXPECT_EQ(turn->saves.lock()->asked_at, start) << "exactly 2,000 ms later asks for no save";
  now = start + std::chrono::milliseconds(2001);
  apply(R"({"type":"delta","delta":"c"})");
  EXPECT_EQ(turn->saves.lock()->asked_at, now);
  now += std::chrono::milliseconds(500);
  apply(R"({"type":"delta","delta":"d"})");
  EXPECT_EQ(turn->saves.lock()->asked_at, start + std::chrono::milliseconds(2001));
  // The one requested save writes what the message held by then.
  EXPECT_TRUE(run(common::async::testing::eventually([&] {
    const bj::object chat = saved_chat("c1");
    const bj::value* messages = chat.if_contains("messages");
    return messages && !messages->as_array().empty() &&
           messages->as_array()[0].at("content").as_string().starts_with("abc");
  })));
}

// A running shell activity with a command in its JSON detail is remembered on the message under
// "operation:" plus its title. The end event carries output instead of the command, so the
// remembered text is what names the command in the failure report. The end also removes the entry.
TEST_F(NativeEventTest, ShellActivitiesAreTrackedUntilTheyEnd) {
  host->saved_changes.on_activity_detail_preview = [](bj::value&) -> Status { return {}; };
  environment->on_classify = [](std::string_view command, const bj::value&) { return command == "npm test"; };
  apply(R"({"type":"activity","title":"Bash","status":"running","detail":"{\"command\":\"npm test\"}"})");
  EXPECT_EQ(message_of(*core, "a1").extra.at("operation:Bash"), bj::value("npm test"));
  apply(R"({"type":"activity","title":"Bash","status":"failed","detail":"npm: not found"})");
  EXPECT_FALSE(message_of(*core, "a1").extra.contains("operation:Bash"));
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return environment->environment_failures().size() == 1; })));
  const auto failures = environment->environment_failures();
  // The detail of the ending event becomes the stdout of the reported result.
  EXPECT_EQ(failures[0].at("result"), parse(R"({"status":"failed","stdout":"npm: not found"})"));

  // Two activities that must not be tracked: Read, although its detail holds a command, and
  // Command with a detail that is not JSON. Both are still listed, which makes four activities
  // with the two Bash events.
  apply(R"({"type":"activity","title":"Read","status":"running","detail":"{\"command\":\"x\"}"})");
  apply(R"({"type":"activity","title":"Command","status":"running","detail":"plain text"})");
  const Message message = message_of(*core, "a1");
  EXPECT_FALSE(message.extra.contains("operation:Read"));
  EXPECT_FALSE(message.extra.contains("operation:Command"));
  EXPECT_EQ(message.activities->size(), 4u);
}

TEST_F(NativeEventTest, AnOverLongDetailIsStoredAsAPreviewBeforeItIsKept) {
  // The handler changes the event in place. detail keeps its position because the member exists
  // already, while detailRef is new and lands at the end. The stored activity and the window event
  // must both show the short form, so the handler has to run before either is made.
  host->saved_changes.on_activity_detail_preview = [](bj::value& event) -> Status {
    event.as_object()["detail"] = "short\u2026";
    event.as_object()["detailRef"] = "ref-1";
    return {};
  };
  apply(R"({"type":"activity","title":"Read","detail":"long","status":"completed"})");
  EXPECT_EQ(json::to_string((*message_of(*core, "a1").activities)[0]),
            "{\"type\":\"activity\",\"title\":\"Read\",\"detail\":\"short\u2026\",\"status\":\"completed\","
            "\"detailRef\":\"ref-1\"}");
  EXPECT_EQ(window_events().back(),
            "{\"type\":\"activity\",\"title\":\"Read\",\"detail\":\"short\u2026\",\"status\":\"completed\","
            "\"detailRef\":\"ref-1\",\"chatId\":\"c1\",\"messageId\":\"a1\"}");
}

// The first change is stored and the second dropped: it comes from a native scan and repeats a
// path and afterRef already held. The third has the same path and afterRef but no scan mark, so it
// is kept as a change with its own id.
TEST_F(NativeEventTest, FileChangesAreCompletedAndNativeScanRepeatsDropped) {
  int stored = 0;
  host->saved_changes.on_store_change_texts = [&](bj::value& change) -> Status {
    ++stored;
    auto& object = change.as_object();
    object.stable_erase("after");
    object["afterRef"] = "blob-1";
    return {};
  };
  host->saved_changes.on_cloud_edit_id = [](std::string_view, std::string_view, std::string_view path) {
    return path == "cloud.txt" ? std::optional<std::string>("edit-9") : std::nullopt;
  };
  apply(R"({"type":"file-change","change":{"path":"cloud.txt","after":"x"}})");
  apply(R"({"type":"file-change","nativeScan":true,"change":{"path":"cloud.txt","afterRef":"blob-1"}})");
  apply(R"({"type":"file-change","change":{"path":"cloud.txt","afterRef":"blob-1"}})");
  const Message message = message_of(*core, "a1");
  ASSERT_EQ(message.changes->size(), 2u);
  const bj::object& first = (*message.changes)[0].as_object();
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  // The order shows the steps: id, projectPath and cloudEditId are added first, then the handler
  // removes "after" and appends "afterRef". Storing the texts earlier would put afterRef ahead of
  // id.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "id", "projectPath", "cloudEditId", "afterRef"}));
  EXPECT_EQ(first.at("projectPath"), bj::value(data.path().string()));
  EXPECT_NE((*message.changes)[0].at("id"), (*message.changes)[1].at("id"));
  // The dropped repeat is neither stored nor sent to the window.
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(window_events().size(), 2u);
}

// A failed lookup keeps the reference as sent, so "saved:2" stays in the list. An image that is no
// string, here 5, becomes an empty text and still takes its place.
TEST_F(NativeEventTest, BrowserImagesAreResolvedOrKeptAsSent) {
  host->images.on_resolve_saved_image = [](std::string_view image) -> Result<std::string> {
    if (image == "saved:1") return std::string("data:image/png;base64,AA==");
    return std::unexpected(CoreError::storage("unreadable"));
  };
  apply(R"({"type":"browser-image","image":"saved:1"})");
  apply(R"({"type":"browser-image","image":"saved:2"})");
  apply(R"({"type":"browser-image","image":5})");
  EXPECT_EQ(json::to_string(*message_of(*core, "a1").images), R"(["data:image/png;base64,AA==","saved:2",""])");
}

// The turn asked for "m1". A report of "m1" yields just its own event, while "m2" yields its event
// and then a completed activity naming both models, three in sum. The message takes over the
// reported model.
TEST_F(NativeEventTest, AReportedModelOtherThanTheRequestedOneAddsTheSelectionActivityAfterIt) {
  host->saved_changes.on_activity_detail_preview = [](bj::value&) -> Status { return {}; };
  apply(R"({"type":"model-resolved","modelId":"m1"})");
  apply(R"({"type":"model-resolved","modelId":"m2"})");
  const auto window = window_events();
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[1], R"({"type":"model-resolved","modelId":"m2","chatId":"c1","messageId":"a1"})");
  EXPECT_EQ(window[2],
            R"({"type":"activity","title":"Claude Code model selection","detail":"Requested m1; native response )"
            R"(reports m2. ","status":"completed","chatId":"c1","messageId":"a1"})");
  EXPECT_EQ(message_of(*core, "a1").model, std::optional<std::string>("m2"));
}

// With the message gone, usage is still written to the chat, but nothing reaches the window. With
// the chat gone as well, the event must pass without an error.
TEST_F(NativeEventTest, EventsOfAVanishedChatOrMessageLeaveNoTrace) {
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.chats[0].messages.clear(); });
  apply(R"({"type":"usage","usage":{"n":1}})");
  apply(R"({"type":"delta","delta":"x"})");
  EXPECT_TRUE(window_events().empty());
  EXPECT_TRUE(chat_of(*core, "c1").extra.contains("usage")) << "the chat step stays";
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.chats.clear(); });
  apply(R"({"type":"delta","delta":"x"})");
  EXPECT_TRUE(window_events().empty());
}

TEST_F(NativeEventTest, AccountLimitChangesStartARefreshAndStillReachTheWindow) {
  apply(R"({"type":"account-limits-changed"})");
  // The refresh is started by the event but runs on its own, so the recorded host calls are polled
  // for the turn's provider.
  EXPECT_TRUE(run(common::async::testing::eventually([&] {
    const auto calls = host->calls();
    return std::find(calls.begin(), calls.end(), "refresh_provider_account_limits:prov") != calls.end();
  })));
  EXPECT_EQ(window_events(), std::vector<std::string>{R"({"type":"account-limits-changed","chatId":"c1","messageId":"a1"})"});
}

// The turn is cancelled before it fails. fail_turn must then keep the existing cancel reason, and
// a second failure must not replace the first text.
TEST_F(NativeEventTest, FailTurnKeepsTheFirstTextAndStopsTheTurn) {
  cancel_with_reason(turn->cancel, "Stopped by you.");
  fail_turn(*turn, "first");
  fail_turn(*turn, "second");
  EXPECT_EQ(turn_failure(*turn), std::optional<std::string>("first"));
  EXPECT_EQ(cancel_reason(turn->cancel), std::optional<std::string>("Stopped by you."));
}

}  // namespace
}  // namespace brackmoor::core
