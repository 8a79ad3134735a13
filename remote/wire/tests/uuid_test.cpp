/*
 * Pins the text forms that Uuid::parse takes, the two forms it writes, the nil check and the shape
 * of random ids. The accepted spellings all name one UUID, so a single pair of expected outputs
 * proves that case and wrapping are lost on reading. Random ids are checked through their written
 * form, then read back and collected in a hash set, which exercises UuidHash and equality as well.
 */
#include "remote/wire/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace brackmoor::remote {
namespace {

constexpr std::string_view kHyphenated = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct UuidCase {
  std::string_view text;
  bool accepted;
};

// Braces and the URN prefix go with the hyphenated form only, and the prefix must be lower case
// although the digits need not be.
TEST(Uuid, ReadsTheFourFormsInEitherCaseAndWritesOneForm) {
  const UuidCase cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"0F8FAD5BD9CB469FA16570867728950E", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"{0F8FAD5B-d9cb-469f-A165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      // Wrong lengths, misplaced hyphens, stray characters and wrappers.
      {"", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd9cb469fa16570867728950", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b d9cb 469f a165 70867728950e", false},
      {"+f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {"urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
  };
  // The output is checked only for texts that parsed, so a wrong refusal is reported once by the
  // first expectation.
  for (const UuidCase& c : cases) {
    const auto id = Uuid::parse(c.text);
    EXPECT_EQ(id.has_value(), c.accepted) << c.text;
    if (id) {
      EXPECT_EQ(id->hyphenated(), kHyphenated) << c.text;
      EXPECT_EQ(id->simple(), "0f8fad5bd9cb469fa16570867728950e") << c.text;
    }
  }
}

TEST(Uuid, NilIsAllZeroBits) {
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
  // Together with the next line this sets only the lowest bit of the last byte, then only the
  // highest bit of the first, so a check that skips either end is caught.
  EXPECT_FALSE(Uuid::parse("00000000-0000-0000-0000-000000000001")->is_nil());
  EXPECT_FALSE(Uuid::parse("80000000000000000000000000000000")->is_nil());
}

TEST(Uuid, RandomOnesAreVersionFourOfTheStandardVariantAndDistinct) {
  std::unordered_set<Uuid, UuidHash> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::random_v4();
    const std::string text = id.hyphenated();
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and a hyphen
    // come before it.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 opens the fourth group. Its top two bits are fixed at 10, which leaves the digits
    // 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(text), id);
    EXPECT_TRUE(seen.insert(id).second) << text;
  }
}

}  // namespace
}  // namespace brackmoor::remote
