/*
 * Checks UTF-8 handling: validation, encoding, sequence length, counting, truncation, repair and
 * decoding. One mixed string, with characters of every UTF-8 length, serves the counting and
 * truncation tests, so the same text is measured in bytes, characters and UTF-16 units. Where
 * ill-formed input is counted, repaired or decoded, one rule holds: each maximal subpart stands
 * for one U+FFFD. The repair test checks that counting and repairing agree on it.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace brackmoor::common::text {
namespace {

// "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes, two UTF-16 units), "b".
constexpr std::string_view kMixed = "a\u00e9\u20ac\U0001F600b";
// Three bytes in UTF-8, so repair can lengthen a text: the single byte FF becomes three.
constexpr std::string_view kReplacement = "\uFFFD";

TEST(Utf8Validation, AcceptsWellFormedText) {
  // The last row gives its length, 3 + 1 + 6 = 10, because a view made from the bare literal would
  // stop at the NUL.
  const std::string_view cases[] = {
      "",
      "plain ASCII \x7F",
      kMixed,
      "\xC2\x80",          // U+0080, smallest two-byte
      "\xE0\xA0\x80",      // U+0800, smallest three-byte
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000, smallest four-byte
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last code point
      std::string_view("nul\0inside", 10),
  };
  for (std::string_view text : cases) EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
}

TEST(Utf8Validation, RefusesIllFormedText) {
  // The range of the second byte depends on the lead: it starts at A0 after E0 and at 90 after F0,
  // and ends at 9F after ED and at 8F after F4. The rows E0 9F, F0 8F, ED A0 and F4 90 each lie
  // one value outside, so a check for plain continuation bytes (80 to BF) would let them through.
  const struct {
    const char* why;
    std::string_view bytes;
  } cases[] = {
      {"overlong two-byte NUL", "\xC0\x80"},
      {"overlong two-byte", "\xC1\xBF"},
      {"overlong three-byte", "\xE0\x9F\xBF"},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
      {"surrogate D800", "\xED\xA0\x80"},
      {"surrogate DFFF", "\xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"byte FF", "\xFF"},
      {"stray continuation", "a\x80"},
      {"truncated two-byte at end", "ab\xC3"},
      {"truncated three-byte", "\xE2\x82"},
      {"truncated four-byte", "\xF0\x9F\x98"},
      {"lead followed by ASCII", "\xC3" "a"},
      {"four-byte cut by a new lead", "\xF0\x9F\x98\xF0\x9F\x98\x80"},
      {"stray byte after whole ASCII words", "abcdefghijklmnop\x80"},
      {"overlong right after a word", "abcdefgh\xC0\x80xyz"},
  };
  // The last two rows put the fault right after 16 and 8 ASCII letters, where a check that takes
  // ASCII eight bytes at a time has to go back to single bytes.
  for (const auto& c : cases) EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.why;
}

TEST(Utf8Encoding, EachSizeUpToItsBoundary) {
  // The bits of the code point are dealt out six at a time from the low end: 0x20AC is 0010 000010
  // 101100, which gives E2 82 AC.
  const struct {
    char32_t c;
    std::string_view bytes;
  } cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {U'A', "A"},
      {0x7F, "\x7F"},              // last one-byte
      {0x80, "\xC2\x80"},          // first two-byte
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},         // last two-byte
      {0x800, "\xE0\xA0\x80"},     // first three-byte
      {0x20AC, "\xE2\x82\xAC"},
      {0xD7FF, "\xED\x9F\xBF"},    // just below the surrogates
      {0xE000, "\xEE\x80\x80"},    // just above them
      {0xFFFF, "\xEF\xBF\xBF"},    // last three-byte
      {0x10000, "\xF0\x90\x80\x80"},  // first four-byte
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},  // the last code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    // The text already present shows that the character is added after it and replaces nothing.
    std::string out = "x";
    append_utf8(out, c.c);
    EXPECT_EQ(out, "x" + std::string(c.bytes));
    EXPECT_TRUE(is_valid_utf8(out));
    // `bytes` holds one character and nothing else, so its sequence length is its whole size. This
    // includes NUL, a sequence of length 1 and not an end of text.
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.bytes.size());
  }
  // A surrogate gets its bit pattern, which is not well-formed.
  std::string surrogate;
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xED\xA0\x80");
  EXPECT_FALSE(is_valid_utf8(surrogate));
}

// Zero stands both for an empty text and for an ill-formed start. A caller that steps by the
// result must handle it, or it would stay at the same place.
TEST(Utf8Encoding, SequenceLengthAtTheStart) {
  const struct {
    std::string_view text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"ab", 1},
      {"\u00e9x", 2},
      {"\u20ac\u20ac", 3},
      {"\U0001F600!", 4},
      {"\x80", 0},              // stray continuation
      {"\xC0\x80", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong three-byte
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF0\x9F\x98", 0},      // truncated
      {"\xC3" "a", 0},          // lead followed by ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text), c.length) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Counting, ScalarsAndUtf16Units) {
  // `kMixed` has 5 characters but 1 + 1 + 1 + 2 + 1 = 6 units, because the emoji needs a surrogate
  // pair. In the ill-formed rows, C0 and 80 are two subparts, while the cut F0 9F 98 is one, which
  // with "!" also makes 2.
  const struct {
    std::string_view text;
    std::size_t scalars;
    std::size_t units;
  } cases[] = {
      {"", 0, 0},
      {"hello", 5, 5},
      {"\u00e9\u00e9", 2, 2},
      {"\u20ac", 1, 1},
      {"\U0001F600", 1, 2},
      {"\U0001F600\U0001F600", 2, 4},
      {kMixed, 5, 6},
      {"\xF4\x8F\xBF\xBF", 1, 2},
      // Ill-formed sequences count as the U+FFFD each would become.
      {"\xC0\x80", 2, 2},
      {"\xF0\x9F\x98!", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(count_scalars(c.text), c.scalars);
    EXPECT_EQ(count_utf16_units(c.text), c.units);
  }
}

// The unit of `bound` is whatever the function under test counts: bytes, characters or UTF-16
// units.
struct Cut {
  std::size_t bound;
  std::string_view expected;
};

TEST(Utf8Truncation, ByBytesNeverSplitsACharacter) {
  // Characters of `kMixed` begin at bytes 0, 1, 3, 6 and 10, and the text ends at 11. Bound 5
  // falls inside the euro sign and goes back to 3; bound 9 falls inside the emoji and goes back to
  // 6.
  const Cut cases[] = {
      {0, ""},           {1, "a"},
      {2, "a"},          {3, "a\u00e9"},
      {5, "a\u00e9"},    {6, "a\u00e9\u20ac"},
      {9, "a\u00e9\u20ac"}, {10, "a\u00e9\u20ac\U0001F600"},
      {11, kMixed},      {1000, kMixed},
  };
  for (const Cut& c : cases) EXPECT_EQ(truncate_bytes(kMixed, c.bound), c.expected) << "bound " << c.bound;
}

TEST(Utf8Truncation, ByScalars) {
  // Bound 6 is more than the five characters there are and gives the whole text.
  const Cut cases[] = {
      {0, ""}, {1, "a"}, {2, "a\u00e9"}, {3, "a\u00e9\u20ac"}, {4, "a\u00e9\u20ac\U0001F600"},
      {5, kMixed}, {6, kMixed},
  };
  for (const Cut& c : cases) EXPECT_EQ(truncate_scalars(kMixed, c.bound), c.expected) << "bound " << c.bound;
}

TEST(Utf8Truncation, ByUtf16UnitsLeavesOutAPairThatDoesNotFit) {
  const Cut cases[] = {
      {0, ""},
      {1, "a"},
      {3, "a\u00e9\u20ac"},
      {4, "a\u00e9\u20ac"},  // the emoji would need units 4 and 5
      {5, "a\u00e9\u20ac\U0001F600"},
      {6, kMixed},
      {7, kMixed},
  };
  for (const Cut& c : cases) EXPECT_EQ(truncate_utf16(kMixed, c.bound), c.expected) << "bound " << c.bound;
  // The result may fall short of the bound, down to nothing, since half a surrogate pair has no
  // valid UTF-8 form.
  EXPECT_EQ(truncate_utf16("\U0001F600", 1), "");
  EXPECT_EQ(truncate_utf16("\U0001F600x", 2), "\U0001F600");
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  // The standard's example splits as F1 80 80, E1 80 and C2 (three replacements), then "b", 80
  // (one), "c", 80 and BF (two), then "d". A cut sequence is replaced once as far as it was
  // well-formed; a byte that can neither start nor continue a sequence is replaced alone.
  const struct {
    const char* why;
    std::string_view bytes;
    std::string expected;
  } cases[] = {
      {"valid text unchanged", kMixed, std::string(kMixed)},
      {"empty", "", ""},
      // The example of the Unicode Standard, section 3.9.
      {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + std::string(kReplacement) + std::string(kReplacement) + std::string(kReplacement) + "b" +
           std::string(kReplacement) + "c" + std::string(kReplacement) + std::string(kReplacement) + "d"},
      {"overlong: each byte", "\xC0\x80", std::string(kReplacement) + std::string(kReplacement)},
      {"surrogate: each byte", "\xED\xA0\x80",
       std::string(kReplacement) + std::string(kReplacement) + std::string(kReplacement)},
      {"above maximum: each byte", "\xF4\x90\x80\x80",
       std::string(kReplacement) + std::string(kReplacement) + std::string(kReplacement) +
           std::string(kReplacement)},
      {"truncated four-byte: one", "x\xF0\x9F\x98!", "x" + std::string(kReplacement) + "!"},
      {"truncated at end: one", "x\xE2\x82", "x" + std::string(kReplacement)},
      {"lead cut by a lead", "\xE2\xE2\x82\xAC", std::string(kReplacement) + "\u20ac"},
      // Long ASCII runs are taken eight bytes at a time: faults on either side of a word.
      {"stray byte ending a word", "abcdefg\x80hijklmnopq", "abcdefg" + std::string(kReplacement) + "hijklmnopq"},
      {"stray byte starting a word", "abcdefgh\x80ijklmnop", "abcdefgh" + std::string(kReplacement) + "ijklmnop"},
      {"character across words", "abcdefg\u20ac" "abcdefghijklmnop\xFF", "abcdefg\u20ac" "abcdefghijklmnop" + std::string(kReplacement)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string out = to_valid_utf8_lossy(c.bytes);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
    // Counting the damaged bytes must give the same number as counting the repaired text, so a
    // length can be taken before or without repair.
    EXPECT_EQ(count_scalars(c.bytes), count_scalars(out));
  }
}

TEST(Utf8Decoding, CharactersWithEachIllFormedSubpartReplaced) {
  EXPECT_EQ(decode_utf8(""), U"");
  EXPECT_EQ(decode_utf8("a\u00e9\u4e2d\U00010400"), U"a\u00e9\u4e2d\U00010400");
  // The literal is split after \x82 because a hex escape takes every hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(decode_utf8("a\xE2\x82" "b\xFF"), U"a\uFFFDb\uFFFD");
}

}  // namespace
}  // namespace brackmoor::common::text
