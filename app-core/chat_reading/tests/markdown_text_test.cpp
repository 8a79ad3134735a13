// Markdown as the text it reads, held to the cases the page's own reading is
// held to (runtime/frontend/src/render/plain-cases.json), and the page's
// code units read from and written back to UTF-8.
#include "app-core/chat_reading/markdown_text.h"

#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brackmoor::core {
namespace {

TEST(MarkdownText, ReadsEveryCaseAsThePageReadsIt) {
  std::ifstream file(common::testing::source_file("runtime/frontend/src/render/plain-cases.json"));
  ASSERT_TRUE(file) << "the shared cases";
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = common::json::parse(text.str());
  ASSERT_TRUE(parsed);
  const bj::array& cases = parsed->at("cases").get_array();
  ASSERT_GE(cases.size(), 20u);
  for (const bj::value& entry : cases) {
    const std::string name(entry.at("name").get_string());
    const std::u16string markdown = utf16_of(entry.at("markdown").get_string());
    EXPECT_EQ(utf8_of(markdown_as_text(markdown)), std::string_view(entry.at("text").get_string())) << name;
  }
}

TEST(MarkdownText, TheCodeUnitsOfUtf8AreThePagesAndComeBackAsTheyWere) {
  struct Case {
    std::string utf8;
    std::u16string units;
    std::string back;
  };
  const Case cases[] = {
      {"plain", u"plain", "plain"},
      {"\xC3\xA9\xE6\x97\xA5", u"\u00E9\u65E5", "\xC3\xA9\xE6\x97\xA5"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      // A lone surrogate as the engine holds it stays one unit, and its form.
      {"a\xED\xA0\x80z", std::u16string{u'a', char16_t{0xD800}, u'z'}, "a\xED\xA0\x80z"},
      // An ill-formed byte reads as U+FFFD.
      {"a\xFFz", u"a\uFFFDz", "a\xEF\xBF\xBDz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_of(c.utf8), c.units) << c.utf8;
    EXPECT_EQ(utf8_of(c.units), c.back) << c.utf8;
  }
}

}  // namespace
}  // namespace brackmoor::core
