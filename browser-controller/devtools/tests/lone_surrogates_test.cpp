/*
 * Checks mend_lone_surrogates on JSON text. A table covers what is replaced and what must stay,
 * and a separate test checks that text with nothing to mend comes back without being copied.
 */
#include "browser-controller/devtools/lone_surrogates.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::browser {
namespace {

TEST(LoneSurrogates, OnlyUnpairedEscapesAreReplaced) {
  struct Case {
    const char* text;
    const char* mended;
  };
  const Case cases[] = {
      {R"({"t":"\ud800"})", R"({"t":"\uFFFD"})"},
      {R"({"t":"\uDC00x"})", R"({"t":"\uFFFDx"})"},
      {R"({"t":"\ud800\u0041"})", R"({"t":"\uFFFD\u0041"})"},
      {R"({"t":"\ud800\ud800\udc00"})", R"({"t":"\uFFFD\ud800\udc00"})"},
      {R"({"t":"a\udbff"})", R"({"t":"a\uFFFD"})"},
      // Left as they are: a pair, an escaped backslash before "u", other escapes.
      {R"({"t":"\ud83d\ude00"})", R"({"t":"\ud83d\ude00"})"},
      {R"({"t":"\\ud800"})", R"({"t":"\\ud800"})"},
      {R"({"t":"\\\ud800"})", R"({"t":"\\\uFFFD"})"},
      {R"({"t":"\u00e9\"\n"})", R"({"t":"\u00e9\"\n"})"},
      {R"({"t":"\ud8"})", R"({"t":"\ud8"})"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scratch;
    EXPECT_EQ(mend_lone_surrogates(c.text, scratch), c.mended);
  }
}

TEST(LoneSurrogates, AnUntouchedTextIsReturnedItself) {
  const std::string text = R"({"t":"\ud83d\ude00 \\u"})";
  std::string scratch = "left";
  // Comparing the data() pointers, not the contents, is what shows that no copy was returned.
  EXPECT_EQ(mend_lone_surrogates(text, scratch).data(), text.data());
}

}  // namespace
}  // namespace brackmoor::browser
