/*
 * Pins down the usage estimate with tables of JSON texts: which objects count as holding token
 * counts, how lengths turn into tokens, and which members are taken for images. Results are
 * compared as compact JSON, so member order is checked along with the values. The last test runs
 * the image walk and the estimate together and then calls the object step directly.
 */
#include "providers/stream/usage_estimate.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

// One valid member is enough, and a bad one does not end the search: in the case with
// output_tokens -2, the later inputTokens 4 still makes the result true. Numbers in strings, null,
// unknown names and values that are not objects give false.
TEST(UsageEstimate, TokenCountsAreNonNegativeNumbersUnderKnownKeys) {
  const struct {
    const char* usage;
    bool counts;
  } cases[] = {
      {R"({"prompt_eval_count":0})", true},      {R"({"eval_count":3.5})", true},
      {R"({"cache_creation_input_tokens":1})", true}, {R"({"totalTokens":9})", true},
      {R"({"input_tokens":-1})", false},         {R"({"input_tokens":"12"})", false},
      {R"({"input_tokens":null})", false},       {R"({"tokens":5})", false},
      {R"({"x":1,"output_tokens":-2,"inputTokens":4})", true}, {"{}", false},
      {"[1]", false},                            {"7", false},
  };
  for (const auto& c : cases) {
    const auto usage = parse(c.usage);
    EXPECT_EQ(has_token_counts(&usage), c.counts) << c.usage;
  }
  EXPECT_FALSE(has_token_counts(nullptr));
}

// The request {} is 2 units and so 1 token. Output of 5 units gives 2 tokens, and 8 gives exactly
// 2. The emoji is one character but two UTF-16 units, which lifts 8 units to 9 and the estimate
// from 2 to 3. {"a":[1,2]} is 11 units, hence 3.
TEST(UsageEstimate, FourUtf16UnitsPerTokenRoundedUp) {
  const struct {
    const char* request;
    std::uint64_t output_characters;
    const char* usage;
  } cases[] = {
      {"{}", 0, R"({"input_tokens":1,"output_tokens":0,"total_tokens":1})"},
      {"{}", 5, R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})"},
      {"{}", 8, R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})"},
      // {"":"x"} is 8 units; with an emoji in place of x, 9.
      {R"({"":"x"})", 0, R"({"input_tokens":2,"output_tokens":0,"total_tokens":2})"},
      {"{\"\":\"\xF0\x9F\x98\x80\"}", 0, R"({"input_tokens":3,"output_tokens":0,"total_tokens":3})"},
      // Written compactly, whatever the spacing of the text it came from.
      {R"({ "a" : [ 1 , 2 ] })", 0, R"({"input_tokens":3,"output_tokens":0,"total_tokens":3})"},
  };
  for (const auto& c : cases) {
    const UsageEstimate estimate = estimate_usage(parse(c.request), c.output_characters);
    EXPECT_EQ(common::json::to_string(estimate.usage), c.usage) << c.request;
    EXPECT_EQ(estimate.notes, std::vector<std::string>{std::string(kEstimateNoteText)});
  }
}

// An empty images array is replaced but adds 0, while an images member that is not an array stays
// as it is. A null imageUrl is replaced and counted, because the name alone decides there. The
// names url and data need the matching type beside them: type image_url does not make url an
// image.
TEST(UsageEstimate, InlineImagesAreLeftOut) {
  const struct {
    const char* value;
    const char* copy;
    std::uint64_t omitted;
  } cases[] = {
      {R"({"role":"user","content":"see","images":["data:a","data:b","data:c"]})",
       R"({"role":"user","content":"see","images":"[image inputs omitted]"})", 3},
      {R"({"images":[]})", R"({"images":"[image inputs omitted]"})", 0},
      {R"({"images":"data:x"})", R"({"images":"data:x"})", 0},
      {R"([{"type":"input_image","image_url":"data:image/png;base64,AAAA"}])",
       R"([{"type":"input_image","image_url":"[image input omitted]"}])", 1},
      {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})",
       R"({"type":"image_url","image_url":"[image input omitted]"})", 1},
      {R"({"imageUrl":null})", R"({"imageUrl":"[image input omitted]"})", 1},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})",
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"[image input omitted]"}})", 1},
      {R"({"type":"image","url":"https://x/y.png"})", R"({"type":"image","url":"[image input omitted]"})", 1},
      {R"({"type":"image_url","url":"data:x"})", R"({"type":"image_url","url":"data:x"})", 0},
      {R"({"type":"text","data":"data:x","text":"data:image/png;base64,AAAA"})",
       R"({"type":"text","data":"data:x","text":"data:image/png;base64,AAAA"})", 0},
      // The type of the enclosing object decides, not one further out.
      {R"({"type":"image","inner":{"url":"u"}})", R"({"type":"image","inner":{"url":"u"}})", 0},
  };
  for (const auto& c : cases) {
    // Starts at zero for each case because the walk adds to the counter and does not reset it.
    std::uint64_t omitted = 0;
    const auto copy = omit_image_inputs(parse(c.value), std::nullopt, {}, omitted);
    EXPECT_EQ(common::json::to_string(copy), c.copy) << c.value;
    EXPECT_EQ(omitted, c.omitted) << c.value;
  }
}

TEST(UsageEstimate, ImageNoteAndMemberOrder) {
  const auto request = parse(
      R"({"model":"m","messages":[{"role":"user","content":"hi","images":["data:image/png;base64,AAAAAAAA"]}],"stream":true})");
  const UsageEstimate estimate = estimate_usage(request, 0);
  EXPECT_EQ(estimate.notes, (std::vector<std::string>{std::string(kEstimateNoteText),
                                                      std::string(kEstimateImageNoteText)}));
  const std::string without =
      R"({"model":"m","messages":[{"role":"user","content":"hi","images":"[image inputs omitted]"}],"stream":true})";
  // The expected text is plain ASCII, so its byte size equals its UTF-16 length: 105 units, and
  // (105 + 3) / 4 gives 27 tokens.
  EXPECT_EQ(estimate.usage.at("input_tokens").as_uint64(), (without.size() + 3) / 4);

  std::uint64_t omitted = 0;
  boost::json::object rebuilt;
  // The type "chat" passed in matches no image rule, so image_url is replaced by its name alone.
  // The nested object brings its own type, base64, which makes its data member the second
  // omission.
  append_request_content(parse(R"({"z":1,"image_url":"x","a":{"type":"base64","data":"y"}})").as_object(), "chat",
                         omitted, rebuilt);
  EXPECT_EQ(common::json::to_string(rebuilt),
            R"({"z":1,"image_url":"[image input omitted]","a":{"type":"base64","data":"[image input omitted]"}})");
  EXPECT_EQ(omitted, 2U);
}

}  // namespace
}  // namespace brackmoor::providers
