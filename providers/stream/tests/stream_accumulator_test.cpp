#include "providers/stream/stream_accumulator.h"
#include "providers/api/json_fields.h"
#include "providers/stream/tests/support/stream_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

TEST(StreamAccumulator, ToolCallCountLimitAndReplacement) {
  StreamAccumulator accumulator = new_stream_accumulator("Local", {}, WireStyle::Chat, std::string());
  EXPECT_FALSE(accumulator.secret);
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(upsert_tool_call(accumulator, "k" + std::to_string(i), ToolCall{"id", "n", ""})) << i;
  }
  const auto refused = upsert_tool_call(accumulator, "k512", ToolCall{"id", "name", "{}"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ModelApiError{"Local: provider tool call count exceeded the configured limit (512).",
                                            std::nullopt, ProviderErrorKind::LimitExceeded}));
  EXPECT_EQ(accumulator.tool_calls.size(), 512U);
  EXPECT_EQ(find_tool_call(accumulator, "k512"), nullptr);
  // The refused record's bytes stay counted.
  EXPECT_EQ(accumulator.tool_argument_bytes, 512U * 3U + 8U);

  ASSERT_TRUE(upsert_tool_call(accumulator, "k7", ToolCall{"new", "read_file", R"({"a":1})"}));
  EXPECT_EQ(accumulator.tool_calls.size(), 512U);
  EXPECT_EQ(accumulator.tool_calls[7].key, "k7");
  EXPECT_EQ(*find_tool_call(accumulator, "k7"), (ToolCall{"new", "read_file", R"({"a":1})"}));
  EXPECT_EQ(find_tool_call(accumulator, "K7"), nullptr);
}

TEST(StreamAccumulator, ArgumentBytesPerCallAndInTotal) {
  StreamLimits limits;
  limits.tool_argument_bytes = 4;
  limits.total_tool_argument_bytes = 12;
  StreamAccumulator accumulator = new_stream_accumulator("Local", limits, WireStyle::Responses, std::nullopt);
  // The per-call limit is on the arguments; id and name count in the total only.
  ASSERT_TRUE(upsert_tool_call(accumulator, "a", ToolCall{"long-id", "", "1234"}));
  EXPECT_EQ(upsert_tool_call(accumulator, "b", ToolCall{"", "", "12345"}).error(),
            limit_exceeded_error("Local", "tool argument", 4));
  EXPECT_EQ(accumulator.tool_argument_bytes, 16U);
  EXPECT_EQ(accumulator.tool_calls.size(), 1U);
  EXPECT_EQ(count_tool_argument_bytes(accumulator, 0, 0).error(), limit_exceeded_error("Local", "total tool argument", 12));
  EXPECT_EQ(count_tool_argument_bytes(accumulator, 1, 5).error(), limit_exceeded_error("Local", "tool argument", 4));
  EXPECT_EQ(accumulator.tool_argument_bytes, 17U);
}

TEST(StreamAccumulator, UsageReplacesAndMarks) {
  StreamAccumulator accumulator = new_stream_accumulator("Local", {}, WireStyle::Chat, "sk");
  set_stream_usage(accumulator, boost::json::value{{"a", 1}});
  set_usage(accumulator, boost::json::value{{"b", 2}});
  EXPECT_TRUE(accumulator.usage_changed);
  EXPECT_EQ(*accumulator.usage, (boost::json::value{{"b", 2}}));
  EXPECT_EQ(accumulator.secret, "sk");
}

TEST(StreamAccumulator, BlockKeys) {
  EXPECT_EQ(block_tool_key(1), "block:1");
  const struct {
    const char* key;
    std::optional<std::uint64_t> index;
  } cases[] = {{"block:1", 1},         {"block:+12", 12},      {"block:007", 7},
               {"block:18446744073709551615", 18446744073709551615ULL},
               {"block:18446744073709551616", std::nullopt}, {"block:", std::nullopt},
               {"block:+", std::nullopt}, {"block:-1", std::nullopt}, {"block:1a", std::nullopt},
               {"block: 1", std::nullopt}, {"Block:1", std::nullopt}, {"index:1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_block_id(c.key), c.index) << c.key;
}

}  // namespace
}  // namespace brackmoor::providers
