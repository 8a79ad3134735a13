/*
 * Checks parse_provider_usage with one table of usage texts, each paired with a protocol and the
 * counters it must give. The loop parses the text, calls the function and compares the result as
 * compact JSON, so a wrong value, a missing key and a changed key order all fail. The expected
 * text comes from counters_text, which spells the keys out itself instead of taking them from the
 * ledger's key list. token_count is not called directly; its limits are reached through input and
 * output fields.
 */
#include "records/usage_ledger/provider_usage.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

// The eleven counters in their order, written compactly.
std::string counters_text(long long input, long long output, long long total, long long cache_read,
                          long long cache_write, long long reasoning, int input_known, int output_known,
                          int cache_read_known, int cache_write_known) {
  // The keys are written by hand in the order the parser must emit them, so renaming or moving a
  // key in the ledger shows up as a failure here. partialRequests is fixed at 0 because the parser
  // has no other value for it.
  return "{\"inputTokens\":" + std::to_string(input) + ",\"outputTokens\":" + std::to_string(output) +
         ",\"totalTokens\":" + std::to_string(total) + ",\"cacheReadTokens\":" + std::to_string(cache_read) +
         ",\"cacheWriteTokens\":" + std::to_string(cache_write) + ",\"reasoningTokens\":" + std::to_string(reasoning) +
         ",\"inputReportedRequests\":" + std::to_string(input_known) +
         ",\"outputReportedRequests\":" + std::to_string(output_known) +
         ",\"cacheReadReportedRequests\":" + std::to_string(cache_read_known) +
         ",\"cacheWriteReportedRequests\":" + std::to_string(cache_write_known) + ",\"partialRequests\":0}";
}

// One row of the table. The three pointers are not owned, so the text behind them must outlive the
// row.
struct UsageCase {
  const char* name;
  const char* usage;
  const char* protocol;
  // An empty optional expects the parser to give nothing, which differs from a set of counters
  // that are all zero: {"output_tokens":-0.0} gives zeros with the output flag at 1.
  std::optional<std::string> expected;  // the counters as written; nothing: no token counts
};

// The rows cover four questions: which object is read, which field wins, which numbers count, and
// when cache counts are added to the input.
TEST(ParseProviderUsage, ReadsEveryFieldFormOfTheProviders) {
  // Shared by several rows that differ only in protocol. The rows keep its c_str(), so it must be
  // declared before the table and stay unchanged while the table is in use.
  const std::string anthropic_usage =
      R"({"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":7})";
  // The numbers are chosen so that a wrong path shows. The wrapped tokenUsage row carries an outer
  // input_tokens of 999 that must not appear. The row with a reported total has 10 + 2 = 12 beside
  // a total of 20, and 20 must be stored. At the upper limit 9007199254740991 is taken, while one
  // more is treated as not reported, leaving input 0 with flag 0. In the row with both detail
  // objects the first cached count is the text "x", so the second one, 6, is used.
  const std::vector<UsageCase> cases = {
      {"input and output, total summed", R"({"input_tokens":10,"output_tokens":5})", "openai-responses",
       counters_text(10, 5, 15, 0, 0, 0, 1, 1, 0, 0)},
      {"reported total wins over the sum", R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":20})", "",
       counters_text(10, 2, 20, 0, 0, 0, 1, 1, 0, 0)},
      {"anthropic adds cache counts to input", anthropic_usage.c_str(), "anthropic",
       counters_text(115, 7, 122, 100, 5, 0, 1, 1, 1, 1)},
      {"claude-native adds cache counts to input", anthropic_usage.c_str(), "claude-native",
       counters_text(115, 7, 122, 100, 5, 0, 1, 1, 1, 1)},
      {"other protocols leave input alone", anthropic_usage.c_str(), "openai-chat",
       counters_text(10, 7, 17, 100, 5, 0, 1, 1, 1, 1)},
      {"protocol test is exact", anthropic_usage.c_str(), "Anthropic", counters_text(10, 7, 17, 100, 5, 0, 1, 1, 1, 1)},
      {"anthropic with no cache counts", R"({"input_tokens":3,"output_tokens":4})", "anthropic",
       counters_text(3, 4, 7, 0, 0, 0, 1, 1, 0, 0)},
      {"negative first field skipped", R"({"input_tokens":-1,"inputTokens":4})", "",
       counters_text(4, 0, 4, 0, 0, 0, 1, 0, 0, 0)},
      {"fraction does not count", R"({"input_tokens":1.5})", "", std::nullopt},
      {"whole float counts", R"({"input_tokens":12.0})", "", counters_text(12, 0, 12, 0, 0, 0, 1, 0, 0, 0)},
      {"negative zero counts as zero", R"({"output_tokens":-0.0})", "", counters_text(0, 0, 0, 0, 0, 0, 0, 1, 0, 0)},
      {"digits in a string do not count", R"({"input_tokens":"12","output_tokens":3})", "",
       counters_text(0, 3, 3, 0, 0, 0, 0, 1, 0, 0)},
      {"largest token count", R"({"input_tokens":9007199254740991})", "",
       counters_text(9007199254740991LL, 0, 9007199254740991LL, 0, 0, 0, 1, 0, 0, 0)},
      {"past the largest token count", R"({"input_tokens":9007199254740992,"output_tokens":1})", "",
       counters_text(0, 1, 1, 0, 0, 0, 0, 1, 0, 0)},
      {"unsigned beyond int64", R"({"input_tokens":18446744073709551615,"output_tokens":1})", "",
       counters_text(0, 1, 1, 0, 0, 0, 0, 1, 0, 0)},
      {"float past the largest token count", R"({"input_tokens":1e300,"output_tokens":1})", "",
       counters_text(0, 1, 1, 0, 0, 0, 0, 1, 0, 0)},
      {"ollama counts inside total", R"({"total":{"prompt_eval_count":3,"eval_count":9}})", "",
       counters_text(3, 9, 12, 0, 0, 0, 1, 1, 0, 0)},
      {"total object beats top-level counts", R"({"input_tokens":100,"total":{"inputTokens":1,"outputTokens":2}})", "",
       counters_text(1, 2, 3, 0, 0, 0, 1, 1, 0, 0)},
      {"tokenUsage total of the provider programs",
       R"({"tokenUsage":{"total":{"inputTokens":20,"cachedInputTokens":8,"outputTokens":6,"reasoningOutputTokens":2,"totalTokens":26}},"input_tokens":999})",
       "codex", counters_text(20, 6, 26, 8, 0, 2, 1, 1, 1, 0)},
      {"tokenUsage total that is no object has no fields", R"({"tokenUsage":{"total":5},"input_tokens":3})", "",
       std::nullopt},
      {"tokenUsage without total falls back to total", R"({"tokenUsage":{"last":{}},"total":{"eval_count":2}})", "",
       counters_text(0, 2, 2, 0, 0, 0, 0, 1, 0, 0)},
      {"total that is no object is the usage itself", R"({"total":7,"eval_count":2})", "",
       counters_text(0, 2, 2, 0, 0, 0, 0, 1, 0, 0)},
      {"only a total", R"({"total_tokens":50})", "", counters_text(0, 0, 50, 0, 0, 0, 0, 0, 0, 0)},
      {"camel-case total", R"({"totalTokens":8,"outputTokens":3})", "", counters_text(0, 3, 8, 0, 0, 0, 0, 1, 0, 0)},
      {"OpenAI detail objects",
       R"({"prompt_tokens":40,"completion_tokens":30,"prompt_tokens_details":{"cached_tokens":16},"completion_tokens_details":{"reasoning_tokens":12}})",
       "openai-chat", counters_text(40, 30, 70, 16, 0, 12, 1, 1, 1, 0)},
      {"responses detail objects",
       R"({"input_tokens":40,"output_tokens":30,"input_tokens_details":{"cached_tokens":4},"output_tokens_details":{"reasoning_tokens":9}})",
       "openai-responses", counters_text(40, 30, 70, 4, 0, 9, 1, 1, 1, 0)},
      {"input details win over prompt details",
       R"({"input_tokens":1,"input_tokens_details":{"cached_tokens":"x"},"prompt_tokens_details":{"cached_tokens":6}})",
       "", counters_text(1, 0, 1, 6, 0, 0, 1, 0, 1, 0)},
      {"top-level reasoning_tokens is no field name", R"({"output_tokens":5,"reasoning_tokens":3})", "",
       counters_text(0, 5, 5, 0, 0, 0, 0, 1, 0, 0)},
      {"camel-case cache and reasoning",
       R"({"inputTokens":5,"outputTokens":5,"cacheReadTokens":2,"cacheWriteTokens":1,"reasoningTokens":4})", "",
       counters_text(5, 5, 10, 2, 1, 4, 1, 1, 1, 1)},
      {"cache_creation sums both lifetimes",
       R"({"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":3,"ephemeral_1h_input_tokens":4}})", "",
       counters_text(1, 0, 1, 0, 7, 0, 1, 0, 0, 1)},
      {"cache_creation with one lifetime", R"({"input_tokens":1,"cache_creation":{"ephemeral_1h_input_tokens":4}})", "",
       counters_text(1, 0, 1, 0, 4, 0, 1, 0, 0, 1)},
      {"cache_creation with no count", R"({"input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":-3}})", "",
       counters_text(1, 0, 1, 0, 0, 0, 1, 0, 0, 0)},
      {"cache_creation_input_tokens beats cache_creation",
       R"({"input_tokens":1,"cache_creation_input_tokens":2,"cache_creation":{"ephemeral_5m_input_tokens":3}})",
       "anthropic", counters_text(3, 0, 3, 0, 2, 0, 1, 0, 0, 1)},
      {"anthropic cache counts without an input count", R"({"output_tokens":2,"cache_read_input_tokens":5})",
       "anthropic", counters_text(5, 2, 7, 5, 0, 0, 0, 1, 1, 0)},
      {"only cache and reasoning counts", R"({"cache_read_input_tokens":5,"cacheWriteTokens":1,"reasoningTokens":2})",
       "anthropic", std::nullopt},
      {"empty object", "{}", "", std::nullopt},
      {"a number", "42", "", std::nullopt},
      {"an array", "[1,2]", "", std::nullopt},
      {"null", "null", "", std::nullopt},
  };
  for (const UsageCase& c : cases) {
    // Adds the row's name to a failure message, since the rows share one test and one set of
    // checks.
    SCOPED_TRACE(c.name);
    // Parsing the text first matters for the number rows: 12.0 arrives as a double, and
    // 18446744073709551615 fits only an unsigned integer, so they reach different branches of
    // token_count.
    const auto counters = parse_provider_usage(common::testing::parse(c.usage), c.protocol);
    if (!c.expected) {
      EXPECT_FALSE(counters.has_value());
      // Leaves out the checks below, which read the counters, and goes on with the next row.
      continue;
    }
    // Reading an empty optional is undefined, so this must stop the test. Rows after a failing one
    // are then not run, unlike after a failed EXPECT.
    ASSERT_TRUE(counters.has_value());
    // Comparing the written text and not the objects makes the key order part of the check.
    EXPECT_EQ(common::json::to_string(boost::json::value(*counters)), *c.expected);
  }
}

}  // namespace
}  // namespace brackmoor::records
