/*
 * Checks the protocol parser, the lenient JSON readers and the error texts through their public
 * functions. The number tests run tables of JSON texts, each parsed first, so the literal's
 * spelling decides which stored kind is exercised. A failing row prints its input.
 */
#include "providers/api/json_fields.h"
#include "providers/api/model_api_error.h"
#include "providers/api/wire_style.h"

#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

TEST(WireStyle, OnlyTheFourExactProtocolTextsParse) {
  EXPECT_EQ(parse_http_protocol("responses"), WireStyle::Responses);
  EXPECT_EQ(parse_http_protocol("chat"), WireStyle::Chat);
  EXPECT_EQ(parse_http_protocol("anthropic"), WireStyle::Anthropic);
  EXPECT_EQ(parse_http_protocol("ollama"), WireStyle::Ollama);
  // Near misses show that neither case nor surrounding spaces are forgiven.
  for (const char* text : {"Chat", " chat", "chat ", "openai", "", "claude-native"}) {
    const auto parsed = parse_http_protocol(text);
    // Stops the test if the text parsed, since error() below needs a result without a value.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, "Unsupported API provider protocol for the HTTP provider module.");
    EXPECT_EQ(parsed.error().kind, ProviderErrorKind::InvalidRequest);
  }
}

// The pairs sit on the edges: 18446744073709551615 is the largest 64-bit value and the text one
// above it gives none, while 42 and 42.0 take the integer and the floating-point branch to the
// same result.
TEST(JsonFields, UnsignedReadsNumbersAndDigitTexts) {
  const struct {
    const char* json;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"42", 42},          {"42.0", 42},         {"\"42\"", 42},         {"\" +42 \"", 42},
      {"\"0042\"", 42},    {"0", 0},             {"18446744073709551615", 18446744073709551615ULL},
      {"-1", std::nullopt}, {"4.5", std::nullopt}, {"\"4.5\"", std::nullopt}, {"\"-1\"", std::nullopt},
      {"\"\"", std::nullopt}, {"\"+\"", std::nullopt}, {"\"18446744073709551616\"", std::nullopt},
      {"9e18", std::nullopt}, {"8.99e18", 8990000000000000000ULL}, {"true", std::nullopt}, {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_u64(parse(c.json)), c.expected) << c.json;
}

// 9007199254740991 is the last accepted value and its successor the first refused. The quoted
// "32768" fails here although json_u64 would read it.
TEST(JsonFields, PositiveWholeNumberRefusesZeroFractionsTextsAndHugeNumbers) {
  const struct {
    const char* json;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"32768", 32768},           {"32768.0", 32768},         {"9007199254740991", 9007199254740991ULL},
      {"9007199254740992", std::nullopt}, {"0", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
      {"\"32768\"", std::nullopt}, {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(positive_whole_number(parse(c.json)), c.expected) << c.json;
}

TEST(JsonFields, TruthinessAndStringMembers) {
  for (const char* falsy : {"0", "0.0", "\"\"", "null", "false"}) EXPECT_FALSE(json_truthy(parse(falsy))) << falsy;
  // The text "0" is true because only its emptiness counts, not the number it spells.
  for (const char* truthy : {"\"0\"", "[]", "{}", "true", "-1", "0.5"}) EXPECT_TRUE(json_truthy(parse(truthy))) << truthy;
  const auto object = parse(R"({"a": "text", "b": 5})");
  EXPECT_EQ(json_str_field(object, "a"), "text");
  EXPECT_EQ(json_str_field(object, "b"), "");
  EXPECT_EQ(json_str_field(object, "missing"), "");
  // A bare text equal to the key is no object, so it has no members.
  EXPECT_EQ(json_str_field(parse("\"a\""), "a"), "");
}

TEST(ModelApiError, RedactionAndFixedTexts) {
  // Adjacent secrets give two markers, one for each match.
  EXPECT_EQ(redact_secret("sk-1", "key sk-1 and sk-1sk-1 end"), "key [redacted] and [redacted][redacted] end");
  // Matches do not overlap: the first takes positions 0 and 1, and the single "a" left is copied.
  EXPECT_EQ(redact_secret("aa", "aaa"), "[redacted]a");
  EXPECT_EQ(redact_secret(std::nullopt, "sk-1"), "sk-1");
  EXPECT_EQ(limit_exceeded_error("Local", "response bytes", 268435456).message,
            "Local: provider response bytes exceeded the configured limit (268435456).");
  // Comparing whole records also checks that the status stays unset.
  EXPECT_EQ(request_stopped_error("Local", true),
            (ModelApiError{"Local: the response did not finish before the request deadline.", std::nullopt,
                           ProviderErrorKind::TimedOut}));
  EXPECT_EQ(request_stopped_error("Local", false),
            (ModelApiError{"Local: request cancelled.", std::nullopt, ProviderErrorKind::RequestCancelled}));
}

}  // namespace
}  // namespace brackmoor::providers
