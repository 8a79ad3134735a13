/*
 * Feeds Codex notifications, each a method name with JSON parameters, to handle_turn_notification
 * and checks its three effects: the outcome that says whether the turn goes on, is complete or has
 * failed, the events sent to the host, and the record kept in a CodexTurnStateCell. The table
 * looks at outcome and events with a fresh host and state per row, so rows can't influence each
 * other. The state tests pass notifications through one cell and read the record afterwards. A
 * last test covers the text form of an item's changes.
 */
#include "providers/codex/codex_notifications.h"

#include "common/json/json.h"
#include "providers/codex/tests/support/codex_turn_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using Kind = TurnNotificationOutcome::Kind;

// A message that equals the known phrase after trimming and ignoring case is replaced by this
// text, so "  Failed To Load Workspace Requirements\n" gives the lower-case phrase at its end. A
// message that just contains the phrase, such as " it failed to load workspace requirements ",
// passes unchanged, spaces included.
const std::string kWorkspaceText =
    "Codex could not load workspace requirements while requesting a model response. Your saved chat and project "
    "are retained. Retry shortly; if this keeps happening, reconnect Codex under Configure. Provider message: "
    "failed to load workspace requirements";


struct NotificationCase {
  std::string name;
  std::string method;
  // Raw JSON text, parsed in the test. It needn't be an object, as the row with null shows.
  std::string params;
  // Kind and message go together: in the table a Failed row has a message, while Continue and
  // Completed rows leave it empty.
  Kind kind;
  std::string message;
  /// One compact event object per line.
  std::string events;
};

// GoogleTest finds this overload through the argument's namespace and prints the name for a failed
// row, in place of a byte dump of the struct.
void PrintTo(const NotificationCase& c, std::ostream* os) { *os << c.name; }

class NotificationTable : public ::testing::TestWithParam<NotificationCase> {};

TEST_P(NotificationTable, EmitsAndDecides) {
  const auto& c = GetParam();
  testing::ScriptedNativeHost host;
  CodexTurnStateCell state;
  const auto outcome = handle_turn_notification(c.method, testing::parse_json(c.params), host, state);
  EXPECT_EQ(outcome.kind, c.kind);
  EXPECT_EQ(outcome.message, c.message);
  // The whole text is compared, so a missing, extra or reordered event fails. A file change must
  // give its "file-change" line first and its "activity" line second.
  EXPECT_EQ(testing::events_text(host), c.events);
}

// Missing fields fall back to plain values: a delta without text is "", a plan without fields has
// null and [], and usage without "last" has null counts beside the known window. Usage counts come
// from "last", not "total": 1, 2 and 3 in the Usage row, not 10. "willRetry" must be the JSON
// value true; the text "true" is a failure. Letter case matters, so the method "Turn/Completed" is
// ignored and the status "Completed" is invalid. Row names become test names, so they must be
// unique and use letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Codex, NotificationTable,
    ::testing::Values(
        NotificationCase{"ErrorRetried", "error", R"({"willRetry":true,"error":{"message":"x"}})", Kind::Continue, "",
                         ""},
        NotificationCase{"ErrorNotRetried", "error", R"({"willRetry":false,"error":{"message":"boom"}})", Kind::Failed,
                         "boom", ""},
        NotificationCase{"ErrorRetryAsText", "error", R"({"willRetry":"true","error":{"message":"boom"}})",
                         Kind::Failed, "boom", ""},
        NotificationCase{"ErrorWithoutMessage", "error", R"({})", Kind::Failed, "Codex reported an error.", ""},
        NotificationCase{"ErrorWorkspaceRequirements", "error",
                         R"({"error":{"message":"  Failed To Load Workspace Requirements\n"}})", Kind::Failed,
                         kWorkspaceText, ""},
        NotificationCase{"ErrorMerelyMentioningRequirements", "error",
                         R"({"error":{"message":" it failed to load workspace requirements "}})", Kind::Failed,
                         " it failed to load workspace requirements ", ""},
        NotificationCase{"Completed", "turn/completed", R"({"turn":{"status":"completed"}})", Kind::Completed, "", ""},
        NotificationCase{"FailedWithMessage", "turn/completed",
                         R"({"turn":{"status":"failed","error":{"message":"quota"}}})", Kind::Failed, "quota", ""},
        NotificationCase{"FailedWithoutMessage", "turn/completed", R"({"turn":{"status":"failed"}})", Kind::Failed,
                         "Codex turn failed.", ""},
        NotificationCase{"Interrupted", "turn/completed", R"({"turn":{"status":"interrupted"}})", Kind::Failed,
                         "Codex turn was interrupted before completion.", ""},
        NotificationCase{"NoStatus", "turn/completed", R"({"turn":{}})", Kind::Failed,
                         "Codex returned an invalid completed-turn status.", ""},
        NotificationCase{"OddStatus", "turn/completed", R"({"turn":{"status":"Completed"}})", Kind::Failed,
                         "Codex returned an invalid completed-turn status.", ""},
        NotificationCase{"Delta", "item/agentMessage/delta", R"({"delta":"Hel","itemId":"m1"})", Kind::Continue, "",
                         "{\"type\":\"delta\",\"delta\":\"Hel\",\"blockId\":\"m1\"}\n"},
        NotificationCase{"DeltaWithoutFields", "item/agentMessage/delta", R"({})", Kind::Continue, "",
                         "{\"type\":\"delta\",\"delta\":\"\"}\n"},
        NotificationCase{"Reasoning", "item/reasoning/summaryTextDelta", R"({"delta":"think"})", Kind::Continue, "",
                         "{\"type\":\"thinking\",\"delta\":\"think\"}\n"},
        NotificationCase{"Plan", "turn/plan/updated", R"({"explanation":"why","plan":[{"step":"a"}]})", Kind::Continue,
                         "", "{\"type\":\"plan\",\"explanation\":\"why\",\"plan\":[{\"step\":\"a\"}]}\n"},
        NotificationCase{"PlanWithoutFields", "turn/plan/updated", R"({})", Kind::Continue, "",
                         "{\"type\":\"plan\",\"explanation\":null,\"plan\":[]}\n"},
        NotificationCase{
            "Usage", "thread/tokenUsage/updated",
            R"({"tokenUsage":{"total":{"inputTokens":10},"last":{"inputTokens":1,"outputTokens":2,"totalTokens":3},"modelContextWindow":900}})",
            Kind::Continue, "",
            "{\"type\":\"usage\",\"usage\":{\"input_tokens\":1,\"output_tokens\":2,\"contextWindow\":900,"
            "\"total_tokens\":3}}\n"},
        NotificationCase{"UsageWithoutLast", "thread/tokenUsage/updated",
                         R"({"tokenUsage":{"modelContextWindow":900}})", Kind::Continue, "",
                         "{\"type\":\"usage\",\"usage\":{\"input_tokens\":null,\"output_tokens\":null,"
                         "\"contextWindow\":900,\"total_tokens\":null}}\n"},
        NotificationCase{"Compacted", "thread/compacted", R"({})", Kind::Continue, "",
                         "{\"type\":\"activity\",\"title\":\"Native context compacted\",\"detail\":\"Codex compacted "
                         "its thread context.\",\"status\":\"completed\"}\n"},
        NotificationCase{"RateLimits", "account/rateLimits/updated", R"({})", Kind::Continue, "",
                         "{\"type\":\"account-limits-changed\"}\n"},
        NotificationCase{"CommandStarted", "item/started",
                         R"({"item":{"type":"commandExecution","id":"c7","command":"ls -la"}})", Kind::Continue, "",
                         "{\"type\":\"activity\",\"title\":\"commandExecution\",\"detail\":\"ls -la\",\"callId\":"
                         "\"c7\"}\n"},
        NotificationCase{"CommandCompletedWithoutStatus", "item/completed", R"({"item":{"type":"commandExecution"}})",
                         Kind::Continue, "",
                         "{\"type\":\"activity\",\"title\":\"commandExecution\",\"detail\":\"Completed in "
                         "Codex\",\"status\":\"completed\"}\n"},
        NotificationCase{"CommandCompletedDeclined", "item/completed",
                         R"({"item":{"type":"commandExecution","status":"declined"}})", Kind::Continue, "",
                         "{\"type\":\"activity\",\"title\":\"commandExecution\",\"detail\":\"Completed in "
                         "Codex\",\"status\":\"declined\"}\n"},
        NotificationCase{"McpToolStarted", "item/started", R"({"item":{"type":"mcpToolCall"}})", Kind::Continue, "",
                         "{\"type\":\"activity\",\"title\":\"mcpToolCall\",\"detail\":\"{}\"}\n"},
        NotificationCase{"FileChangeStartedBare", "item/started", R"({"item":{"type":"fileChange"}})", Kind::Continue,
                         "",
                         "{\"type\":\"file-change\",\"itemId\":\"\",\"status\":\"running\",\"changes\":[]}\n"
                         "{\"type\":\"activity\",\"title\":\"fileChange\",\"detail\":\"{}\"}\n"},
        NotificationCase{"FileChangeCompleted", "item/completed",
                         R"({"item":{"type":"fileChange","id":"f1","status":"completed","changes":[{"path":"a"}]}})",
                         Kind::Continue, "",
                         "{\"type\":\"file-change\",\"itemId\":\"f1\",\"status\":\"completed\",\"changes\":[{"
                         "\"path\":\"a\"}]}\n"
                         "{\"type\":\"activity\",\"title\":\"fileChange\",\"detail\":\"Completed in "
                         "Codex\",\"status\":\"completed\",\"callId\":\"f1\"}\n"},
        NotificationCase{"CompactionStarted", "item/started", R"({"item":{"type":"contextCompaction"}})",
                         Kind::Continue, "", ""},
        NotificationCase{"CompactionCompleted", "item/completed", R"({"item":{"type":"contextCompaction"}})",
                         Kind::Continue, "",
                         "{\"type\":\"activity\",\"title\":\"Native context compacted\",\"detail\":\"Codex compacted "
                         "its thread context.\",\"status\":\"completed\"}\n"},
        NotificationCase{"OtherItem", "item/completed", R"({"item":{"type":"agentMessage","text":"x"}})",
                         Kind::Continue, "", ""},
        NotificationCase{"UnknownMethod", "turn/diff/updated", R"({"diff":"x"})", Kind::Continue, "", ""},
        NotificationCase{"OtherCase", "Turn/Completed", R"({"turn":{"status":"completed"}})", Kind::Continue, "", ""},
        NotificationCase{"ParamsNotObject", "item/started", R"(null)", Kind::Continue, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(CodexTurnState, NotificationsKeepTheTurnsRecord) {
  testing::ScriptedNativeHost host;
  CodexTurnStateCell state;
  // Answer and reasoning pieces are interleaved, so each must be joined to its own text.
  // "turn/started" comes twice: the second has the number 5 as its id, which must leave "t1" in
  // place.
  const std::vector<std::pair<std::string, std::string>> stream = {
      {"turn/started", R"({"turn":{"id":"t1"}})"},
      {"item/agentMessage/delta", R"({"delta":"Hel"})"},
      {"item/reasoning/summaryTextDelta", R"({"delta":"a"})"},
      {"item/agentMessage/delta", R"({"delta":"lo"})"},
      {"item/reasoning/summaryTextDelta", R"({"delta":"b"})"},
      {"turn/started", R"({"turn":{"id":5}})"},
      {"thread/tokenUsage/updated", R"({"tokenUsage":{"total":{"inputTokens":10}}})"},
      {"turn/completed", R"({"turn":{"status":"completed"}})"},
      // Later notifications still count.
      {"item/agentMessage/delta", R"({"delta":"!"})"},
      {"thread/tokenUsage/updated", R"({})"},
  };
  // The outcomes are dropped, so the loop doesn't stop at "turn/completed" and the two
  // notifications after it reach the handler as well.
  for (const auto& [method, params] : stream) handle_turn_notification(method, testing::parse_json(params), host, state);
  // The handler is given the same cell, so the record is locked after the last call and then held
  // to the end of the test.
  const auto record = state.lock();
  // "Hel", "lo" and the "!" that arrives after completion are joined in order of arrival.
  EXPECT_EQ(record->agent_text, "Hello!");
  EXPECT_EQ(record->reasoning_text, "ab");
  EXPECT_EQ(record->turn_id, "t1");
  EXPECT_EQ(record->turn_status, "completed");
  ASSERT_TRUE(record->token_usage.has_value());
  // The last usage notification has no "tokenUsage", and it replaces the earlier object with a
  // JSON null. That differs from having no value, which the line above rules out.
  EXPECT_TRUE(record->token_usage->is_null());
}

TEST(CodexTurnState, CompletedWithoutStatusRecordsTheEmptyText) {
  testing::ScriptedNativeHost host;
  CodexTurnStateCell state;
  // Here even the "turn" object is missing. The status is still recorded, as an empty text rather
  // than a made-up word such as "failed".
  handle_turn_notification("turn/completed", testing::parse_json("{}"), host, state);
  EXPECT_EQ(state.lock()->turn_status, "");
}

// The value of "changes" is written back as compact JSON, here an object where the table's rows
// have an array. Without that member, or when the item is no object at all, the text is "{}".
TEST(CodexTexts, ChangesJsonText) {
  EXPECT_EQ(changes_json_text(testing::parse_json(R"({"changes":{"a":[1,2.5]}})")), R"({"a":[1,2.5]})");
  EXPECT_EQ(changes_json_text(testing::parse_json(R"({"id":"x"})")), "{}");
  EXPECT_EQ(changes_json_text(testing::parse_json("7")), "{}");
}

}  // namespace
}  // namespace brackmoor::providers
