/*
 * Pins the JSON forms of the native records and the conversions from JSON back into them. Most
 * tests are tables that pair an input with the exact text expected, so member order, number format
 * and the choice between null and an absent member all count. Conversions that can fail are
 * checked for their error kind and wording as well.
 */
#include "providers/native/native_records.h"
#include "providers/native/provider_error.h"
#include "providers/native/usage_record.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::testing::parse;

// Comparing text rather than objects is deliberate: Boost.JSON objects compare equal whatever
// their member order, so a reordering would go unnoticed.
std::string text_of(const bj::object& object) { return common::json::to_string(bj::value(object)); }

TEST(NativeRecordsTest, AccessIsOneOfFourExactWords) {
  // Matching is exact: a capital letter or a trailing space gives no access value instead of a
  // near match.
  const std::pair<std::string, std::optional<NativeAccess>> cases[] = {
      {"read", NativeAccess::Read}, {"ask", NativeAccess::Ask}, {"workspace", NativeAccess::Workspace},
      {"full", NativeAccess::Full}, {"Read", std::nullopt},      {"full ", std::nullopt},
      {"", std::nullopt},           {"write", std::nullopt},
  };
  for (const auto& [text, access] : cases) EXPECT_EQ(parse_native_access(text), access) << text;
  // The enumerators can be compared by rank, so moving them in their declaration can break this.
  EXPECT_LT(NativeAccess::Read, NativeAccess::Ask);
  EXPECT_LT(NativeAccess::Workspace, NativeAccess::Full);
}

TEST(NativeRecordsTest, TranscriptMessagesConvertWhateverTheirForm) {
  // Conversion does not fail on odd input. A missing or non-string role becomes "user", and
  // content that is not a string becomes its own JSON text, so missing content reads "null".
  // Non-string images are dropped one by one, and images that are not an array are dropped
  // altogether.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"content":"hi"})", R"({"role":"user","content":"hi"})"},
      {R"({"role":"assistant","content":[{"type":"text","text":"a"}]})",
       R"({"role":"assistant","content":"[{\"type\":\"text\",\"text\":\"a\"}]"})"},
      {R"({"role":"tool","content":{"ratio":70.0}})", R"({"role":"tool","content":"{\"ratio\":70.0}"})"},
      {R"({"content":"look","images":["data:image/png;base64,AAAA",5,null]})",
       R"({"role":"user","content":"look","images":["data:image/png;base64,AAAA"]})"},
      {R"({"role":7,"content":"c","images":"data:image/png;base64,AAAA"})", R"({"role":"user","content":"c"})"},
      {R"({"role":"system"})", R"({"role":"system","content":"null"})"},
      {R"("just text")", R"({"role":"user","content":"null"})"},
  };
  // All rows go through in a single call, which also shows that malformed messages are neither
  // skipped nor moved: message i must still match row i.
  bj::array transcript;
  for (const auto& [input, expected] : cases) transcript.push_back(parse(input));
  const auto messages = native_messages_from_json(transcript);
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(text_of(native_message_json(messages[i])), cases[i].second) << cases[i].first;
  }
}

TEST(NativeRecordsTest, ToolListsConvertInOrderOrFailWhole) {
  // One bad entry fails the whole list, even after a good one. A missing description becomes an
  // empty string, but an explicit null is an error; missing parameters become null, and unknown
  // members are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"name":"read"}])", R"([{"name":"read","description":"","parameters":null}])"},
      {R"([{"parameters":[1],"extra":true,"description":"d","name":"a"},{"name":"b"}])",
       R"([{"name":"a","description":"d","parameters":[1]},{"name":"b","description":"","parameters":null}])"},
      {R"([{"name":"a"},{"description":"no name"}])", "Storage missing field `name`"},
      {R"([{"name":5}])", "Storage invalid type: integer `5`, expected a string"},
      {R"([{"name":"a","description":null}])", "Storage invalid type: null, expected a string"},
      {R"([{"name":"a"},"tool"])", "Storage invalid type: string \"tool\", expected struct ToolDefinition"},
      {"[]", "[]"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const auto tools = tool_definitions_from_json(parse(input).as_array());
    if (!tools) {
      EXPECT_EQ(tools.error().kind(), common::CoreErrorKind::Storage);
      // The prefix lets one column hold both outcomes: a failure row starts with "Storage", a
      // success row with "[".
      EXPECT_EQ("Storage " + tools.error().text(), expected);
      continue;
    }
    bj::array written;
    for (const auto& tool : *tools) written.push_back(tool_definition_json(tool));
    EXPECT_EQ(common::json::to_string(written), expected);
  }
}

TEST(NativeRecordsTest, EventsWriteTheirTypeFirstAndLeaveOutWhatIsAbsent) {
  namespace ev = native_event;
  // Absent optional values are left out, except the explanation of a plan, which is written as
  // null. The status and the call id of an activity are independent, so the rows cover neither,
  // either one and both.
  const std::pair<NativeEvent, std::string> cases[] = {
      {ev::Delta{"Hel", std::nullopt}, R"({"type":"delta","delta":"Hel"})"},
      {ev::Delta{"lo", "b1"}, R"({"type":"delta","delta":"lo","blockId":"b1"})"},
      {ev::Thinking{"hmm"}, R"({"type":"thinking","delta":"hmm"})"},
      {ev::Usage{parse(R"({"input":3,"output":4})")}, R"({"type":"usage","usage":{"input":3,"output":4}})"},
      {ev::Activity{"Run", "ls", std::nullopt, std::nullopt}, R"({"type":"activity","title":"Run","detail":"ls"})"},
      {ev::Activity{"Run", "ls", "done", std::nullopt},
       R"({"type":"activity","title":"Run","detail":"ls","status":"done"})"},
      {ev::Activity{"Read", "a.txt", "running", "toolu_1"},
       R"({"type":"activity","title":"Read","detail":"a.txt","status":"running","callId":"toolu_1"})"},
      {ev::Activity{"Read", "a.txt", std::nullopt, "item_2"},
       R"({"type":"activity","title":"Read","detail":"a.txt","callId":"item_2"})"},
      {ev::BrowserImage{"data:image/png;base64,AA"}, R"({"type":"browser-image","image":"data:image/png;base64,AA"})"},
      {ev::OperationalTool{"git status", parse("[1]")},
       R"({"type":"operational-tool","command":"git status","result":[1]})"},
      {ev::Plan{std::nullopt, parse("[]")}, R"({"type":"plan","explanation":null,"plan":[]})"},
      {ev::Plan{"why", parse(R"([{"step":"a"}])")}, R"({"type":"plan","explanation":"why","plan":[{"step":"a"}]})"},
      {ev::FileChange{"i1", "completed", parse("{}")},
       R"({"type":"file-change","itemId":"i1","status":"completed","changes":{}})"},
      {ev::ModelResolved{"m-2", "m", "alias"},
       R"({"type":"model-resolved","modelId":"m-2","requestedModelId":"m","reason":"alias"})"},
      {ev::CompactionPolicy{parse(R"({"mode":"auto","threshold":0.25})").as_object()},
       R"({"type":"native-compaction-policy","policy":{"mode":"auto","threshold":0.25}})"},
      {ev::AccountLimitsChanged{}, R"({"type":"account-limits-changed"})"},
      {ev::SteerReady{true}, R"({"type":"steer-ready","ready":true})"},
  };
  for (const auto& [event, expected] : cases) {
    const auto written = native_event_json(event);
    EXPECT_EQ(text_of(written), expected);
    // The type is produced by two functions, one for the JSON and one for the bare name, and they
    // must agree for each event.
    EXPECT_EQ(written.at("type").as_string(), native_event_type(event));
  }
}

TEST(NativeRecordsTest, QuestionsAndApprovalsKeepTheirMemberOrder) {
  Question question{"Which?", "Pick", true, {{"A", "first"}, {"B", "second"}}, std::nullopt};
  EXPECT_EQ(text_of(question_json(question)),
            R"({"question":"Which?","header":"Pick","multiSelect":true,"options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]})");
  // The id is written last and only when set, while an empty option list still appears as [].
  question.id = "q1";
  question.options.clear();
  question.multi_select = false;
  EXPECT_EQ(text_of(question_json(question)),
            R"({"question":"Which?","header":"Pick","multiSelect":false,"options":[],"id":"q1"})");

  // The two missing ids differ: chatId is written as null, whereas callId is left out.
  ApprovalRequest request{std::nullopt, "Run", "rm -r build", "/work/p", std::nullopt};
  auto written = approval_request_json(request);
  ASSERT_TRUE(written);
  EXPECT_EQ(text_of(*written), R"({"chatId":null,"title":"Run","detail":"rm -r build","path":"/work/p"})");
  request.chat_id = "c1";
  request.path = "/work/\xc3\xa9t\xc3\xa9";
  written = approval_request_json(request);
  ASSERT_TRUE(written);
  EXPECT_EQ(text_of(*written), "{\"chatId\":\"c1\",\"title\":\"Run\",\"detail\":\"rm -r build\",\"path\":\"/work/\xc3\xa9t\xc3\xa9\"}");
  // The call it is for comes last, where the program names one.
  request.call_id = "toolu_9";
  written = approval_request_json(request);
  ASSERT_TRUE(written);
  EXPECT_EQ(text_of(*written),
            "{\"chatId\":\"c1\",\"title\":\"Run\",\"detail\":\"rm -r build\",\"path\":\"/work/\xc3\xa9t\xc3\xa9\","
            "\"callId\":\"toolu_9\"}");

  // The byte 0xFF never occurs in UTF-8, so the path cannot be written as JSON text and the whole
  // request fails rather than going out with an altered path.
  request.path = "/work/\xff";
  written = approval_request_json(request);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), common::CoreErrorKind::Storage);
  EXPECT_EQ(written.error().text(), "path contains invalid UTF-8 characters.");
}

TEST(NativeRecordsTest, UsageRecordsLeaveOutTheirEmptyTail) {
  // The flags, the usage kind and the outcome are left at their defaults, so the first text shows
  // what an ordinary completed request writes.
  NativeUsageRecord record;
  record.request_id = "r1";
  record.provider_id = "p1";
  record.provider_name = "Codex";
  record.protocol = "codex";
  record.model_id = "gpt";
  record.purpose = "chat";
  record.usage = parse(R"({"input_tokens":10})");
  const auto minimal = usage_record_json(record);
  EXPECT_EQ(text_of(minimal),
            R"({"requestId":"r1","providerId":"p1","providerName":"Codex","protocol":"codex","modelId":"gpt","purpose":"chat","usage":{"input_tokens":10},"estimated":false,"usageKind":"request","outcome":"completed"})");
  // Seven members come from the fields set above, and estimated, usageKind and outcome come from
  // defaults.
  EXPECT_EQ(minimal.size(), 10U);

  // With everything filled in, scopeId lands between usageKind and outcome, not at the end with
  // the other optional members.
  record.estimated = true;
  record.scope_id = "s1";
  record.outcome = UsageOutcome::Cancelled;
  record.notes = {"estimated from text"};
  record.partial = true;
  record.monetary = parse(R"({"amount":0.25})");
  EXPECT_EQ(text_of(usage_record_json(record)),
            R"({"requestId":"r1","providerId":"p1","providerName":"Codex","protocol":"codex","modelId":"gpt","purpose":"chat","usage":{"input_tokens":10},"estimated":true,"usageKind":"request","scopeId":"s1","outcome":"cancelled","notes":["estimated from text"],"partial":true,"monetary":{"amount":0.25}})");

  EXPECT_EQ(usage_outcome_text(UsageOutcome::Completed), "completed");
  EXPECT_EQ(usage_outcome_text(UsageOutcome::Failed), "failed");
  EXPECT_EQ(usage_outcome_text(UsageOutcome::Cancelled), "cancelled");
}

TEST(NativeRecordsTest, ANewProviderErrorHoldsOnlyItsKindAndMessage) {
  const auto error = new_provider_error(kProviderErrorCancelled, "Stopped by you.");
  // The number is spelled out, so a change to the value of the constant fails here.
  EXPECT_EQ(error.kind, 8);
  EXPECT_EQ(error.message, "Stopped by you.");
  EXPECT_TRUE(error.cancelled());
  EXPECT_TRUE(error.detail.empty());
  EXPECT_TRUE(error.earlier_usage.empty());
  EXPECT_FALSE(error.usage);
  EXPECT_FALSE(error.http_status);
  EXPECT_FALSE(error.retryable);
  // A timeout is a failure of its own and must not count as cancelled.
  EXPECT_FALSE(new_provider_error(kProviderErrorTimeout, "Codex model/list timed out.").cancelled());
}

}  // namespace
}  // namespace brackmoor::providers
