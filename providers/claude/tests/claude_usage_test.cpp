// The usage record of a Claude Code request: which token counts win, the
// byte estimate, partial and estimated marks, the cost object, the outcome
// read from the turn's own token, and when no record is made at all.
#include "providers/claude/claude_usage.h"
#include "providers/claude/tests/support/stream_host.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using testing::json_of;

// Every expected record carries this member with the same text, whatever the counts or outcome, so
// expected() splices it in unchanged. The comparison is on whole strings, which makes a single
// altered character fail nearly every test here.
constexpr std::string_view kUsageNoteMember =
    R"("notes":["Native-reported query pipeline counters exclude some internal helper calls. Fallback byte-based )"
    R"(counts estimate text only, omit unknown image/schema costs, and are separately labeled estimates."])";

// Starts with a comma because expected() appends it after the last member, just before the closing
// brace. The amount arrives as text rather than as a double, so a test also pins how the number is
// spelled, such as 3.0 or 1e-7.
std::string cost_member(std::string_view amount) {
  return R"(,"monetary":{"amountUsd":)" + std::string(amount) +
         R"(,"currency":"USD","estimated":true,"kind":"native-rate-estimate",)"
         R"("source":"https://docs.anthropic.com/en/docs/claude-code/cli-reference",)"
         R"("notes":["Claude Code's native query cost estimate, not an invoice or subscription charge."]})";
}

// A test changes request or state, lets record_text() build and serialise the record, and compares
// the result with the text from expected(). Comparing text pins member order and number format as
// well as the values. GoogleTest builds a new fixture for each test, so no change leaks into the
// next one.
class ClaudeUsageTest : public ::testing::Test {
 protected:
  // These values match the defaults of expected(), so change both together. The text lengths
  // matter too: 4 bytes of instructions and 5 of message feed the byte estimate.
  ClaudeUsageTest() {
    request.model_options.model_id = "sonnet";
    request.runtime.provider_id = "p-1";
    request.runtime.provider_name = "My Claude";
    request.runtime.purpose = "chat";
    request.instructions = "abcd";
    request.messages = {NativeMessage{"user", "efghi", {}}};
  }

  // A missing record becomes nullopt, so tests can tell it from a record with empty contents. The
  // defaults describe a turn whose input was written and that met no provider error.
  std::optional<std::string> record_text(bool input_written = true, const ProviderError* failure = nullptr) {
    const auto record = build_claude_usage_record(request, state, "r-1", input_written, failure);
    if (!record) return std::nullopt;
    return common::json::to_string(usage_record_json(*record));
  }

  // The usage argument is raw JSON, pasted in without checks. The estimated member is written
  // either way, while partial appears only when true, and an empty cost leaves out the monetary
  // member.
  static std::string expected(std::string_view usage, std::string_view outcome, bool estimated, bool partial,
                              std::string_view cost = {}, std::string_view model = "sonnet",
                              std::string_view provider = "My Claude") {
    return R"({"requestId":"r-1","providerId":"p-1","providerName":")" + std::string(provider) +
           R"(","protocol":"claude-native","modelId":")" + std::string(model) + R"(","purpose":"chat","usage":)" +
           std::string(usage) + R"(,"estimated":)" + (estimated ? "true" : "false") +
           R"(,"usageKind":"request","outcome":")" + std::string(outcome) + "\"," + std::string(kUsageNoteMember) +
           (partial ? R"(,"partial":true)" : "") + std::string(cost) + "}";
  }

  ClaudeTurnRequest request;
  ClaudeStreamState state;
};

// Both inputs are JSON text; nullopt leaves that part of the state unset, which differs from a
// JSON null inside the result.
struct UsageCountCase {
  const char* name;
  std::optional<std::string> result;
  std::optional<std::string> streamed;
  std::string usage;
  bool partial;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then show the case name instead of a dump of the object.
void PrintTo(const UsageCountCase& c, std::ostream* out) { *out << c.name; }

class UsageCountCases : public ClaudeUsageTest, public ::testing::WithParamInterface<UsageCountCase> {};

TEST_P(UsageCountCases, UsageAndPartial) {
  const UsageCountCase& c = GetParam();
  if (c.result) state.result = json_of(*c.result);
  if (c.streamed) state.usage = json_of(*c.streamed);
  // The expected outcome comes from the raw result text: the quoted word success means completed.
  // A row with no result, or with another subtype, expects failed.
  const std::string outcome = c.result && c.result->find("\"success\"") != std::string::npos ? "completed" : "failed";
  EXPECT_EQ(record_text(), expected(c.usage, outcome, false, c.partial));
}

// Per-model counts come first, then the result's usage, then the streamed usage; only the
// per-model sum is not partial. In the first row 10+7 gives 17 input tokens and 2+3 gives 5 output
// tokens, ignoring the 1 and the 99 reported elsewhere. Fractions, negatives, strings and
// 9007199254740992 count as zero, while 9007199254740991 is still accepted. A model entry that is
// no object adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageCountCases,
    ::testing::Values(
        UsageCountCase{"per_model_sum_wins",
                  R"({"subtype":"success","usage":{"input_tokens":1},"modelUsage":{)"
                  R"("a":{"inputTokens":10,"outputTokens":2,"cacheReadInputTokens":5,"cacheCreationInputTokens":1},)"
                  R"("b":{"inputTokens":7,"outputTokens":3,"cacheReadInputTokens":0}}})",
                  R"({"output_tokens":99})",
                  R"({"input_tokens":17,"output_tokens":5,"cache_read_input_tokens":5,"cache_creation_input_tokens":1})",
                  false},
        UsageCountCase{"unusable_counts_are_zero",
                  R"({"subtype":"success","modelUsage":{"a":{"inputTokens":1.5,"outputTokens":-3,)"
                  R"("cacheReadInputTokens":9007199254740992,"cacheCreationInputTokens":"4"},)"
                  R"("b":{"inputTokens":9007199254740991},"c":7}})",
                  std::nullopt,
                  R"({"input_tokens":9007199254740991,"output_tokens":0,"cache_read_input_tokens":0,)"
                  R"("cache_creation_input_tokens":0})",
                  false},
        UsageCountCase{"empty_model_usage_falls_to_usage",
                  R"({"subtype":"success","modelUsage":{},"usage":{"input_tokens":3,"output_tokens":2}})",
                  R"({"output_tokens":99})", R"({"input_tokens":3,"output_tokens":2})", true},
        UsageCountCase{"null_usage_falls_to_streamed", R"({"subtype":"error_during_execution","usage":null})",
                  R"({"input_tokens":4,"output_tokens":1})", R"({"input_tokens":4,"output_tokens":1})", true},
        UsageCountCase{"streamed_without_result", std::nullopt, R"({"output_tokens":6})", R"({"output_tokens":6})",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeUsageTest, PerModelSumStopsAtTheLargestCount) {
  bj::object models;
  // The keys must differ, or the object would hold one entry. 2048 such counts still fit in 64
  // bits and 2049 do not, so 2100 forces the sum to stop at 18446744073709551615 instead of
  // wrapping.
  for (int i = 0; i < 2100; ++i) models["m" + std::to_string(i)] = bj::object{{"inputTokens", 9007199254740991LL}};
  state.result = bj::object{{"subtype", "success"}, {"modelUsage", std::move(models)}};
  EXPECT_EQ(record_text(), expected(R"({"input_tokens":18446744073709551615,"output_tokens":0,)"
                                    R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0})",
                                    "completed", false, false));
}

// The figures fit one token per three bytes, rounded up: 10 bytes give 4 tokens, where 9 would
// give 3. The outcome is failed because no result was set.
TEST_F(ClaudeUsageTest, ByteEstimateWhenNothingWasReported) {
  // "abcd" then "efghi": 9 bytes; a second message adds its line feed: 10 bytes, 4 tokens.
  request.messages.push_back(NativeMessage{"assistant", "", {}});
  // Two characters in four bytes: counting bytes gives 2 tokens, counting characters would give 1.
  state.answer_text = "\xc3\xa4\xc3\xa4";  // 4 bytes
  EXPECT_EQ(record_text(), expected(R"({"input_tokens":4,"output_tokens":2})", "failed", true, false));

  // The text grows to 12 bytes, which is still 4 tokens. The image adds nothing to the count but
  // marks the estimate partial.
  request.messages.push_back(NativeMessage{"user", "x", {"data:image/png;base64,QQ=="}});
  EXPECT_EQ(record_text(), expected(R"({"input_tokens":4,"output_tokens":2})", "failed", true, true));

  // With no text left the counts are zero, yet a record is still made because the input was
  // written.
  request.instructions.clear();
  request.messages.clear();
  state.answer_text.clear();
  EXPECT_EQ(record_text(), expected(R"({"input_tokens":0,"output_tokens":0})", "failed", true, false));
}

TEST_F(ClaudeUsageTest, NoRecordWithoutResultUsageOrInput) {
  EXPECT_EQ(record_text(false), std::nullopt);
  state.usage = json_of(R"({"output_tokens":1})");
  EXPECT_TRUE(record_text(false));
  // Clearing the usage leaves the result as the only reason for a record, even though that result
  // reports no counts.
  state.usage.reset();
  state.result = json_of(R"({"subtype":"success"})");
  EXPECT_TRUE(record_text(false));
}

TEST_F(ClaudeUsageTest, OutcomeReadsTheTurnsOwnToken) {
  state.result = json_of(R"({"subtype":"success","usage":{"input_tokens":1}})");
  const std::string usage = R"({"input_tokens":1})";
  EXPECT_EQ(record_text(), expected(usage, "completed", false, true));

  // A provider error outranks a result that says success.
  const ProviderError failure = new_provider_error(kProviderErrorRequest, "x");
  EXPECT_EQ(record_text(true, &failure), expected(usage, "failed", false, true));

  // Cancelling a child the turn's ending uses leaves the outcome alone.
  const auto child = request.cancel.child();
  child.cancel();
  EXPECT_EQ(record_text(), expected(usage, "completed", false, true));
  // Cancelling the turn's own token outranks both the successful result and the provider error.
  request.cancel.cancel();
  EXPECT_EQ(record_text(), expected(usage, "cancelled", false, true));
  EXPECT_EQ(record_text(true, &failure), expected(usage, "cancelled", false, true));

  state.result = json_of(R"({"subtype":"error_max_turns","usage":{"input_tokens":1}})");
  // A cancelled token stays cancelled, so a new one is needed before the result's subtype can
  // decide the outcome again.
  request.cancel = {};
  EXPECT_EQ(record_text(), expected(usage, "failed", false, true));
}

TEST_F(ClaudeUsageTest, CostObject) {
  struct Cost {
    const char* value;
    std::optional<std::string> amount;
  };
  // Zero is a real cost and is written, with negative zero losing its sign. A negative number, a
  // string or null yields no cost object at all.
  const Cost costs[] = {{"0.01", "0.01"},  {"0", "0.0"},         {"3", "3.0"},          {"-0.0", "0.0"},
                        {"-0.01", {}},     {"\"0.01\"", {}},     {"null", {}},          {"1e400", {}},
                        {"1e-7", "1e-7"}};
  for (const auto& c : costs) {
    SCOPED_TRACE(c.value);
    const std::string text = R"({"subtype":"success","usage":{},"total_cost_usd":)" + std::string(c.value) + "}";
    auto parsed = common::json::parse(text);
    if (!parsed) {
      // A number beyond double's range is no JSON our reader takes; the
      // program never writes one.
      EXPECT_FALSE(c.amount);
      // Only a row that expects no amount may leave here, so a parser that refused a usable number
      // would fail the test.
      continue;
    }
    state.result = std::move(*parsed);
    // An empty usage object still counts as reported: it is written as it stands, partial but not
    // estimated.
    EXPECT_EQ(record_text(), expected("{}", "completed", false, true, c.amount ? cost_member(*c.amount) : ""));
  }
}

TEST_F(ClaudeUsageTest, ReportedModelAndProviderName) {
  state.result = json_of(R"({"subtype":"success","usage":{}})");
  // The model reported during the run replaces the requested "sonnet", and an empty provider name
  // falls back to "Claude Code".
  state.last_reported_model = "claude-opus-4";
  request.runtime.provider_name.clear();
  EXPECT_EQ(record_text(), expected("{}", "completed", false, true, {}, "claude-opus-4", "Claude Code"));
}

}  // namespace
}  // namespace brackmoor::providers
