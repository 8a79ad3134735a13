/*
 * Checks case mapping, Normalisation Form C and the letter-or-number test against tables of inputs
 * and expected results. Lower-casing goes through its table twice, once returning a new string and
 * once writing into a reused one, and pure ASCII text is compared with the same characters inside
 * a mixed text. The normalisation table also ties `to_nfc` and `is_nfc` together.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace brackmoor::common::text {
namespace {

// Both views point at string literals, so they stay valid for the whole run; `why` labels a
// failing row.
struct Mapping {
  const char* why;
  std::string_view input;
  std::string_view expected;
};

TEST(ToLower, FullRootLocaleMapping) {
  // Mapping byte by byte in place would fail here. The length can change: U+0130 takes two bytes
  // and its result three. The result can also depend on the neighbours: capital sigma becomes
  // U+03C2 at the end of a word and U+03C3 elsewhere.
  const Mapping cases[] = {
      {"ASCII", "Hello, WORLD 42", "hello, world 42"},
      {"capital I is not Turkish here", "I", "i"},
      {"dotted capital I becomes i + combining dot", "\u0130", "i\u0307"},
      {"final sigma", "\u0391\u03a3", "\u03b1\u03c2"},
      {"sigma inside a word", "\u03a3\u0391\u03a3\u0391", "\u03c3\u03b1\u03c3\u03b1"},
      {"final sigma before a space", "\u039f\u0394\u039f\u03a3 \u0391", "\u03bf\u03b4\u03bf\u03c2 \u03b1"},
      {"capital sharp s", "STRA\u1e9eE", "stra\u00dfe"},
      {"title-case digraph", "\u01c5", "\u01c6"},
      {"Deseret, outside the BMP", "\U00010400", "\U00010428"},
      {"ill-formed bytes become U+FFFD", "A\xFF" "B", "a\uFFFD" "b"},
  };
  for (const Mapping& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.why;
  // Into a buffer that held a longer text before, each case alike.
  std::string into = "A LONGER TEXT THAN ANY CASE, LEFT FROM BEFORE";
  for (const Mapping& c : cases) {
    // `into` is not cleared between rows, so each call meets the result of the one before.
    // Appending to it, or leaving the tail of a longer text, would show in the comparison.
    to_lower_into(into, c.input);
    EXPECT_EQ(into, c.expected) << c.why;
  }
}

// Every ASCII character maps as it does inside a text that takes the full
// Unicode road (the letter after it is not ASCII).
TEST(ToLower, AsciiTextMapsAsTheFullMappingMapsIt) {
  std::string ascii;
  // Begins at NUL, which std::string holds like any other byte.
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  const std::string full = to_lower(ascii + "\u00c9");
  // An ASCII character maps to one byte, so the first 128 bytes of `full` belong to the ASCII part
  // and what follows is the mapped U+00C9.
  EXPECT_EQ(to_lower(ascii), full.substr(0, ascii.size()));
  EXPECT_EQ(full.substr(ascii.size()), "\u00e9");
}

TEST(ToUpper, FullRootLocaleMapping) {
  // The result may have more characters than the input: U+FB01 gives "FI", and with the mapped x
  // the whole is "FIX".
  const Mapping cases[] = {
      {"ASCII", "act-0001 x", "ACT-0001 X"},
      {"small i is not Turkish here", "i", "I"},
      {"sharp s becomes two letters", "stra\u00dfe", "STRASSE"},
      {"ligature expands", "\ufb01x", "FIX"},
      {"Deseret, outside the BMP", "\U00010428", "\U00010400"},
      {"ill-formed bytes become U+FFFD", "a\xFF" "b", "A\uFFFD" "B"},
  };
  for (const Mapping& c : cases) EXPECT_EQ(to_upper(c.input), c.expected) << c.why;
}

TEST(Nfc, ComposesAndOrders) {
  const Mapping cases[] = {
      {"e + acute", "e\u0301", "\u00e9"},
      {"already composed", "caf\u00e9", "caf\u00e9"},
      {"A + ring", "A\u030a", "\u00c5"},
      {"Angstrom sign is a singleton", "\u212b", "\u00c5"},
      {"marks reordered by class", "q\u0307\u0323", "q\u0323\u0307"},
      {"Hangul jamo compose", "\u1100\u1161", "\uac00"},
      {"no precomposed form", "x\u0301", "x\u0301"},
      {"composition exclusion stays apart", "\u0958", "\u0915\u093c"},
      {"ill-formed bytes become U+FFFD", "e\xC0\x80", "e\uFFFD\uFFFD"},
  };
  for (const Mapping& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string nfc = to_nfc(c.input);
    EXPECT_EQ(nfc, c.expected);
    // Normalised text must pass the check, including the rows whose input was ill-formed, as the
    // U+FFFD put in is itself valid.
    EXPECT_TRUE(is_nfc(nfc));
    // The input counts as normalised exactly when normalising leaves it as it was. That is true
    // for the rows "already composed" and "no precomposed form" and false for the others.
    EXPECT_EQ(is_nfc(c.input), c.input == c.expected);
  }
}

TEST(Nfc, IsNfcNeedsValidUtf8) {
  // `is_nfc` does not repair its input as `to_nfc` does: an ill-formed byte makes the answer
  // false.
  EXPECT_FALSE(is_nfc("\xFF"));
  EXPECT_TRUE(is_nfc(""));
}

TEST(LetterOrNumber, AlphabeticAndTheNumberCategories) {
  struct Case {
    const char* why;
    char32_t c;
    bool expected;
  };
  // Being a mark does not settle the answer: U+0345 passes because it has the Alphabetic property,
  // U+0301 lacks it and fails.
  const Case cases[] = {
      {"ASCII letter", U'q', true},
      {"ASCII digit", U'7', true},
      {"letter with a diacritic", U'\u00e9', true},
      {"Cyrillic", U'\u0416', true},
      {"CJK ideograph", U'\u4e2d', true},
      {"Arabic-Indic digit (Nd)", U'\u0663', true},
      {"Roman numeral (Nl)", U'\u2163', true},
      {"superscript two (No)", U'\u00b2', true},
      {"vulgar fraction (No)", U'\u00bd', true},
      {"combining mark that is Alphabetic", U'\u0345', true},
      {"Deseret letter outside the BMP", U'\U00010400', true},
      {"hyphen", U'-', false},
      {"underscore", U'_', false},
      {"space", U' ', false},
      {"combining acute is not Alphabetic", U'\u0301', false},
      {"currency sign", U'\u20ac', false},
      {"emoji", U'\U0001f600', false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_letter_or_number(c.c), c.expected) << c.why;
}

}  // namespace
}  // namespace brackmoor::common::text
