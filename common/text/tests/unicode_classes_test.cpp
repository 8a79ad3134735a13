/*
 * Checks work on single characters: three category tests on a code point, canonical decomposition
 * of a text, and reading the code point at a byte offset. Ill-formed bytes come out as U+FFFD in
 * both functions that take text.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/text/unicode_classes.h"

namespace brackmoor::common::text {
namespace {

// The three flags are independent: U+2160 is alphabetic and numeric, U+093E is alphabetic and a
// mark, so none can be derived from the others.
struct ClassCase {
  const char* why;
  char32_t c;
  bool alphabetic;
  bool numeric;
  bool mark;
};

TEST(UnicodeClasses, AlphabeticNumericAndMarks) {
  const ClassCase cases[] = {
      {"ASCII letter", U'q', true, false, false},
      {"ASCII digit is Nd, not Alphabetic", U'7', false, true, false},
      {"hyphen", U'-', false, false, false},
      {"CJK ideograph", U'\u4E2D', true, false, false},
      {"superscript two is No", U'\u00B2', false, true, false},
      {"Roman numeral is Nl and Alphabetic", U'\u2160', true, true, false},
      {"Arabic-Indic digit", U'\u0663', false, true, false},
      {"combining acute is Mn", U'\u0301', false, false, true},
      {"Devanagari vowel sign is Mc and Alphabetic", U'\u093E', true, false, true},
      {"enclosing circle is Me", U'\u20DD', false, false, true},
      {"euro sign", U'\u20AC', false, false, false},
      {"emoji", U'\U0001F600', false, false, false},
      {"zero-width space", U'\u200B', false, false, false},
      {"Deseret letter outside the BMP", U'\U00010400', true, false, false},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_numeric_category(c.c), c.numeric);
    EXPECT_EQ(is_mark(c.c), c.mark);
  }
}

TEST(UnicodeClasses, DecomposesCanonicallyInMarkOrder) {
  EXPECT_EQ(to_nfd("caf\u00e9"), "cafe\u0301");
  // Canonical order sorts marks by combining class, lowest first: dot below is 220, dot above 230.
  // The next line shows the sorting also applies to a letter that has no composed form.
  EXPECT_EQ(to_nfd("\u1e69"), "s\u0323\u0307");  // below before above
  EXPECT_EQ(to_nfd("q\u0307\u0323"), "q\u0323\u0307");
  EXPECT_EQ(to_nfd("\uac00"), "\u1100\u1161");
  EXPECT_EQ(to_nfd("\ufb01"), "\ufb01");  // compatibility ligature stays
  EXPECT_EQ(to_nfd("a\xFF"), "a\uFFFD");
}

TEST(UnicodeClasses, ReadsCodePointsAndIllFormedBytes) {
  const std::string_view text = "a\u00e9\u4e2d\U0001F600\xFF";
  std::size_t length = 0;
  // Offsets count bytes, and each one is the offset before plus the length just reported: 0 + 1 =
  // 1, 1 + 2 = 3, 3 + 3 = 6, 6 + 4 = 10.
  EXPECT_EQ(code_point_at(text, 0, length), U'a');
  EXPECT_EQ(length, 1U);
  EXPECT_EQ(code_point_at(text, 1, length), U'\u00e9');
  EXPECT_EQ(length, 2U);
  EXPECT_EQ(code_point_at(text, 3, length), U'\u4e2d');
  EXPECT_EQ(length, 3U);
  EXPECT_EQ(code_point_at(text, 6, length), U'\U0001F600');
  EXPECT_EQ(length, 4U);
  // The length is the bytes consumed, here one, not the three bytes U+FFFD would take in UTF-8. As
  // it is not zero, a loop that steps by it still moves on.
  EXPECT_EQ(code_point_at(text, 10, length), U'\uFFFD');
  EXPECT_EQ(length, 1U);
}

}  // namespace
}  // namespace brackmoor::common::text
