/*
 * Checks the white-space functions: the property itself, trimming, the blank test, searching and
 * joining words. A written-out set of code points is the reference for a pass over the whole
 * Unicode range. The remaining tests use short texts with lookalikes such as U+200B, which is not
 * white space, and with bytes that only resemble part of a white-space character.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace brackmoor::common::text {
namespace {

// Gives `trim` a text of one character. A surrogate would come out ill-formed, so the loop below
// skips those before calling this.
std::string encode(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

const std::set<char32_t> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Every code point: the property and trimming agree with the 25-point set.
TEST(Whitespace, PropertyAndTrimCoverExactlyTheWhiteSpaceSet) {
  // A set keeps a duplicate once, so an entry mistyped as another one would show here as 24.
  ASSERT_EQ(kWhiteSpace.size(), 25u);
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = kWhiteSpace.contains(c);
    ASSERT_EQ(is_unicode_whitespace(c), expected) << std::hex << static_cast<std::uint32_t>(c);
    // Surrogates are checked for the property only, as they have no well-formed UTF-8 text to
    // trim.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string alone = encode(c);
    ASSERT_EQ(trim(alone).empty(), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Whitespace, TrimTakesOnlyTheEnds) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"word", "word"},
      {"  two words \t\r\n", "two words"},
      {"\u3000\u00a0full\u2003width\u2029\u0085", "full\u2003width"},
      {"\u200b zero width space is not white space \u200b",
       "\u200b zero width space is not white space \u200b"},
      {"\u180e", "\u180e"},  // Mongolian vowel separator left White_Space in Unicode 6.3
      {" \xE2\x80 ", "\xE2\x80"},  // a cut character is not white space
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text), c.expected) << testing::PrintToString(c.text);
}

TEST(Whitespace, IsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\v\f\r"));
  EXPECT_TRUE(is_blank("\u1680\u205f\u3000"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\u200b"));
  // NUL is a character that is not white space; the explicit length keeps it in the view.
  EXPECT_FALSE(is_blank(std::string_view("\0", 1)));
}

TEST(Whitespace, ContainsFindsAnyWhiteSpaceCharacterAnywhere) {
  EXPECT_FALSE(contains_whitespace(""));
  EXPECT_FALSE(contains_whitespace("http://host:80/a\u200bb"));
  EXPECT_TRUE(contains_whitespace("a\u3000b"));
  EXPECT_TRUE(contains_whitespace("ab\t"));
  EXPECT_TRUE(contains_whitespace("\u00a0ab"));
  // U+2028's bytes inside U+8028 (E8 80 A8) are not a white-space character.
  EXPECT_FALSE(contains_whitespace("\u8028"));
}

TEST(Whitespace, CollapseJoinsTheWordsWithSingleSpaces) {
  // A run becomes one space whatever it is made of: the space, newline and U+00A0 between "login"
  // and "bug" give a single one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\u3000 ", ""},
      {"  fix   the\tlogin \n\u00a0bug  ", "fix the login bug"},
      {"one", "one"},
      {"\u00e9t\u00e9\u2028\U0001F600x", "\u00e9t\u00e9 \U0001F600x"},
      {"\u8028a", "\u8028a"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(collapse_whitespace(input), expected) << input;
}

}  // namespace
}  // namespace brackmoor::common::text
