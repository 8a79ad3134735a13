/*
 * Pins down how text is normalized before it is hashed, and how the share of query terms found in
 * a text is worked out. Both tests run tables of cases through functions whose results depend only
 * on their arguments. Non-ASCII characters are written as UTF-8 byte escapes, and a literal is
 * split where the next letter is a hex digit, since the escape would otherwise swallow it.
 */
#include "records/chat_search/memory_text.h"

#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

struct HashCase {
  const char* name;
  std::string text;
  std::string normalized;  // the text whose SHA-256 the hash must be
};

TEST(NormalizedTextHash, HashesTheLowerCasedSingleSpacedWords) {
  const std::vector<HashCase> cases = {
      {"plain", "hello world", "hello world"},
      {"case and doubled spaces", "Hello   WORLD", "hello world"},
      {"tabs, line breaks, ends", "\tHello\r\n world \n", "hello world"},
      {"no-break, ideographic and line separator spaces",
       "a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d",
       "a b c d"},
      // U+001C and U+200B are not White_Space: they stay inside the word.
      {"separators that are not white space",
       "a\x1C"
       "b\xE2\x80\x8B"
       "c",
       "a\x1C"
       "b\xE2\x80\x8B"
       "c"},
      {"full lower case, not folding",
       "STRASSE Stra\xC3\x9F"
       "e",
       "strasse stra\xC3\x9F"
       "e"},
      {"one letter becomes two", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"empty", "", ""},
      {"white space only", " \t\n\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The normalized text is not returned, so it is checked through its digest: equal hashes mean
    // the same bytes were hashed.
    EXPECT_EQ(normalized_text_hash(c.text), common::crypto::sha256_hex(c.normalized));
  }
  // A fixed digest of zero bytes checks the output form without relying on `sha256_hex`.
  EXPECT_EQ(normalized_text_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Case folding would turn the sharp s into "ss" and make these two hashes equal; lower-casing
  // leaves it alone.
  EXPECT_NE(normalized_text_hash("stra\xC3\x9F"
                                 "e"),
            normalized_text_hash("strasse"));
}

struct CoverageCase {
  const char* name;
  std::vector<std::string> terms;
  std::string text;
  float expected;
};

TEST(TermCoverage, CountsTheTermsFoundInTheLowerCasedText) {
  // The score is terms found divided by terms given, so "alpha" without "beta" gives 1/2. An empty
  // list gives 0 instead of dividing by zero. Only the text is lower-cased, so callers must pass
  // terms that are lower-case already.
  const std::vector<CoverageCase> cases = {
      {"no terms", {}, "anything", 0.0F},
      {"half", {"alpha", "beta"}, "Alpha release", 0.5F},
      {"substring inside a word", {"lease"}, "Alpha release", 1.0F},
      {"an upper-case term never matches", {"Alpha"}, "Alpha release", 0.0F},
      {"an empty term always occurs", {""}, "", 1.0F},
      {"a third, in single precision", {"a", "x", "y"}, "A", 1.0F / 3.0F},
      {"full lower case of the text", {"i\xCC\x87"}, "\xC4\xB0", 1.0F},
      {"no case folding",
       {"ss"},
       "STRA\xC3\x9F"
       "E",
       0.0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(term_coverage(c.terms, c.text), c.expected);
  }
}

}  // namespace
}  // namespace brackmoor::records
