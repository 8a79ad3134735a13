/*
 * Pins down how request bodies are assembled from awkward input: data URLs cut at commas, text
 * blocks with numbered ids, output settings applied to a body that is no object, and tool-call
 * arguments given as JSON text. The first three tests call one helper for each input in a list.
 * The last two go through build_request_body by way of ollama_body_for_arguments, so they cover
 * parsing, refusal and final text together. The tests share no mutable state.
 */
#include "providers/build/body_helpers.h"

#include "common/testing/json_text.h"
#include "providers/api/provider_endpoint.h"
#include "providers/api/request_model_settings.h"
#include "providers/build/numbered_blocks.h"
#include "providers/build/output_settings.h"
#include "providers/build/request_body.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::testing::parse;

// The number is a zero-based piece index, so piece 2 of "a,b,c" is "c", and a comma inside the
// payload ends it. A piece that does not exist gives null, unlike an empty one: "data:," has an
// empty piece 1. Values that are not strings give null too.
TEST(DataUrlPart, SplitsAtEveryComma) {
  const struct {
    const char* value;
    std::size_t n;
    const char* expected;
  } cases[] = {
      {R"("data:image/png;base64,QUJD")", 1, R"("QUJD")"},
      {R"("data:image/png;base64,QUJD,rest")", 1, R"("QUJD")"},
      {R"("a,b,c")", 2, R"("c")"},
      {R"("a,b,c")", 0, R"("a")"},
      {R"("data:,")", 1, R"("")"},
      {R"("")", 0, R"("")"},
      {R"("no comma")", 1, "null"},
      {R"("a,b,c")", 3, "null"},
      {"5", 1, "null"},
      {R"(["data:a,b"])", 1, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_url_part(parse(c.value), c.n), parse(c.expected)) << c.value << " " << c.n;
  // The list form takes piece 1 of each element and keeps its place: unusable elements become null
  // instead of being dropped, so positions still match the input.
  EXPECT_EQ(bj::value(data_url_payloads(parse(R"(["data:x;base64,QUJD", 3, "plain"])").as_array())),
            parse(R"(["QUJD", null, null])"));
}

// The index may have one leading plus sign and leading zeros, so 7, +7 and 007 all read as 7. The
// top value is 2^64 - 1, and one more is refused rather than wrapped to 0. The prefix is
// case-sensitive, and spaces around the id are not trimmed.
TEST(NumberedBlocks, OnlyBlockKeysWithAnUnsignedIndexAreRead) {
  const struct {
    const char* id;
    std::optional<std::uint64_t> index;
  } cases[] = {
      {"block:7", 7},
      {"block:+7", 7},
      {"block:007", 7},
      {"block:0", 0},
      {"block:18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"block:", std::nullopt},
      {"block:-7", std::nullopt},
      {"block:+", std::nullopt},
      {"block:++7", std::nullopt},
      {"block:7a", std::nullopt},
      {"block:7 ", std::nullopt},
      {" block:7", std::nullopt},
      {"Block:7", std::nullopt},
      {"block:18446744073709551616", std::nullopt},
      {"call_7", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto block = parse_block_id(TextBlock{c.id, "{\"a\":1}"});
    ASSERT_EQ(block.has_value(), c.index.has_value()) << c.id;
    if (block) {
      EXPECT_EQ(*block, (NumberedBlock{*c.index, "{\"a\":1}"})) << c.id;
    }
  }
  // Collected blocks stay in list order, not index order: 2 comes before 0.
  const TextBlock blocks[] = {{"block:2", "second"}, {"call_1", "skipped"}, {"block:+0", "first"}, {"block:x", ""}};
  EXPECT_EQ(collect_numbered_blocks(blocks), (std::vector<NumberedBlock>{{2, "second"}, {0, "first"}}));
}

TEST(OutputSettings, ABodyThatIsNotAnObjectIsLeftAlone) {
  ProviderEndpoint endpoint = new_provider_endpoint("p", "P", "zeredazad", false, WireStyle::Ollama, "http://h");
  RequestModelSettings settings;
  settings.max_output_tokens = 4096;
  const bj::value schema = parse(R"({"type": "object"})");
  for (const char* text : {"[]", "null", R"("body")"}) {
    bj::value body = parse(text);
    apply_output_settings(endpoint, settings, body, 100, &schema);
    EXPECT_EQ(body, parse(text));
  }
}

// A depth of 2 gives [[]]. The depth must not be negative, since it is converted to an unsigned
// length.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Wraps the text in the one tool call of a single assistant message. The arguments go in as a JSON
// string, so the builder has to parse them itself.
std::expected<RequestBody, ProviderHttpError> ollama_body_for_arguments(const std::string& arguments) {
  const ProviderEndpoint endpoint = new_provider_endpoint("p", "P", "ollama", true, WireStyle::Ollama, "http://h");
  RequestModelSettings settings;
  settings.model_id = "m";
  bj::array messages;
  bj::object call;
  call["id"] = "c";
  call["function"] = {{"name", "f"}, {"arguments", arguments}};
  bj::object message;
  message["role"] = "assistant";
  message["tool_calls"] = bj::array{call};
  messages.emplace_back(std::move(message));
  return build_request_body(endpoint, settings, messages, "", bj::array(), "", 0, nullptr);
}

TEST(OllamaToolArguments, NestingIsLimitedTo128Levels) {
  const auto deepest = ollama_body_for_arguments(nested_arrays(128));
  ASSERT_TRUE(deepest) << deepest.error().message;
  const auto too_deep = ollama_body_for_arguments(nested_arrays(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "A previous tool call has arguments that are not valid JSON.");
}

TEST(RequestBodyText, TheBodyIsWrittenInTheSystemsOwnNumberForm) {
  // Parsed arguments hold doubles; Boost's serializer would write 7E1.
  const auto built = ollama_body_for_arguments(R"({"ratio": 0.25, "size": 70.0, "big": 1e16, "n": -3})");
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->path, "/api/chat");
  EXPECT_EQ(common::json::to_string(built->body),
            R"({"model":"m","messages":[{"role":"system","content":""},{"role":"assistant","content":"",)"
            R"("tool_calls":[{"function":{"name":"f","arguments":{"ratio":0.25,"size":70.0,"big":1e16,"n":-3}}}]}],)"
            R"("stream":true})");
}

}  // namespace
}  // namespace brackmoor::providers
