#include "providers/client/json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

std::string outcome(const std::expected<boost::json::value, common::json::ParseError>& parsed) {
  return parsed ? "value " + common::json::to_string(*parsed) : "error " + parsed.error().display();
}

// Whatever the cut, the chunks give what the whole text gives, the faults
// inside strings (bad UTF-8, lone surrogates, a pair's second half) named and
// placed as the whole text's parse names and places them.
TEST(JsonBodyParser, GivesWhatTheWholeTextGivesAtEveryCut) {
  const std::string long_tail = ", 1, 2, 3, 4, 5, 6, 7, 8]";
  const std::vector<std::string> texts = {
      R"({"data":[{"id":"a\"b\\","name":"\u00e9\ud83d\ude00 x"},{"id":"c"}],"has_more":false})",
      "{\"a\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\n\"b\":[12345.678e-3,true,null]}  \n",
      R"(["\\", "\\\"", "\"\\"])",
      R"(["\udc00")" + long_tail,
      R"(["\udc00"])",
      R"(["ab\ud800")" + long_tail,
      R"(["\ud800\u0041")" + long_tail,
      R"(["\ud800\u00")",
      R"(["\u12x4")" + long_tail,
      "[\"ok\", \"\x80\"" + long_tail,
      "[\"\xe2\x82\"" + long_tail,
      "[\"\xc0\x80\"" + long_tail,
      "{\"\xff\":1" + long_tail,
      "[\"a\nb\"" + long_tail,
      R"(["unterminated)",
      R"(["x"] ["y"])",
      R"({"a":1,})",
      "",
  };
  for (const std::string& text : texts) {
    const std::string whole = outcome(common::json::parse(text));
    for (std::size_t size = 1; size <= text.size() + 1; ++size) {
      JsonBodyParser parser;
      for (std::size_t at = 0; at < text.size(); at += size) {
        // A reused read buffer: each chunk is overwritten after its write.
        std::string chunk = text.substr(at, size);
        parser.write(chunk);
        chunk.assign(chunk.size(), '#');
      }
      EXPECT_EQ(outcome(parser.finish()), whole) << "chunks of " << size << ": " << text;
    }
  }
}

}  // namespace
}  // namespace brackmoor::providers
