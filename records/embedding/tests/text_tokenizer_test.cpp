/*
 * Checks the steps from a text to token ids: normalising, splitting into words, and cutting each
 * word into vocabulary pieces. The splitting cases need no model and run without the fixture. The
 * piece rules are checked on chosen words, and then the whole chain is compared with a reference
 * tokenizer over 300 generated texts, all against the same loaded fixture model.
 */
#include "records/embedding/text_tokenizer.h"

#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "records/embedding/potion_model.h"
#include "records/embedding/tests/support/potion_fixture_files.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

using Words = std::vector<std::string>;

// `words` is the complete expected list in order, so an extra or missing word fails the case.
struct WordsCase {
  const char* text;
  bool strip_accents;
  Words words;
};

TEST(TextTokenizer, NormalisesAndSplitsIntoWords) {
  // Some literals are split, as in "\xC2\xA7" "1", because a hex escape takes in all hex digits
  // that follow it. The cases show that a CJK character is a word of its own without any space,
  // that "x²" stays whole while "€" is split off, and that a capital sigma ending a word becomes
  // the final form "ς".
  const std::vector<WordsCase> cases = {
      {"Hello, WORLD!", true, {"hello", ",", "world", "!"}},
      {"na\xC3\xAFve caf\xC3\xA9", true, {"naive", "cafe"}},
      {"na\xC3\xAFve caf\xC3\xA9", false, {"na\xC3\xAFve", "caf\xC3\xA9"}},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {"abc\xE4\xB8\xAD", true, {"abc", "\xE4\xB8\xAD"}},
      {"1+1", true, {"1", "+", "1"}},
      {"a_b-c", true, {"a", "_", "b", "-", "c"}},
      {"x\xC2\xB2", true, {"x\xC2\xB2"}},
      {"5\xE2\x82\xAC", true, {"5", "\xE2\x82\xAC"}},
      {"\xC2\xA7" "1 \xC2\xB0" "C", true, {"\xC2\xA7", "1", "\xC2\xB0", "c"}},
      {"soft\xC2\xADhyphen", true, {"soft", "\xC2\xAD", "hyphen"}},
      {"smile\xF0\x9F\x98\x80!", true, {"smile", "\xF0\x9F\x98\x80", "!"}},
      {"tab\tline\ncr\rend", true, {"tab", "line", "cr", "end"}},
      {"v\x0Bt f\x0C" "f n\xC2\x85" "l", true, {"vt", "ff", "nl"}},
      {"drop\xEF\xBF\xBD" "ped", true, {"dropped"}},
      {"zero\xE2\x80\x8Bwidth", true, {"zero", "\xE2\x80\x8B", "width"}},
      {"no-break\xC2\xA0space\xE3\x80\x80ideo", true, {"no", "-", "break", "space", "ideo"}},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xC4\xB0", true, {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "i"}},
      // Unstripped, the combining dot that lower case adds is a word of its own.
      {"\xC4\xB0", false, {"i", "\xCC\x87"}},
      {"e\xCC\x81\xE2\x83\x9D", true, {"e"}},  // combining acute and enclosing circle both dropped
      {"  \t ", true, {}},
      {"", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Splitting works on normalised text: lower case, accents and dropped characters are settled
    // before word borders are looked for.
    EXPECT_EQ(split_words(normalize_text(c.text, c.strip_accents)), c.words);
  }
  // A NUL inside the text is dropped, not an end.
  EXPECT_EQ(split_words(normalize_text(std::string("nul\0drop", 8), true)), (Words{"nuldrop"}));
}

class FixtureTokenizerTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (testing::potion_fixture_folder().empty()) GTEST_SKIP() << "this build pins no synthetic embedding model";
  }
  // `at` throws for a token the fixture lacks, so a wrong expectation fails instead of being
  // compared with an invented id.
  std::uint32_t id(const std::string& token) { return testing::fixture_model().vocabulary.at(token); }
};

TEST_F(FixtureTokenizerTest, GreedyLongestPiecesOrUnknown) {
  const PotionModel& model = testing::fixture_model();
  const std::uint32_t unk = model.unknown_id;
  // From the left, the longest piece in the vocabulary is taken each time; "##" marks a piece that
  // continues a word.
  EXPECT_EQ(wordpiece_ids("unaffable", model), (std::vector<std::uint32_t>{id("un"), id("##aff"), id("##able")}));
  EXPECT_EQ(wordpiece_ids("parser", model), (std::vector<std::uint32_t>{id("parser")}));
  EXPECT_EQ(wordpiece_ids("qz", model), (std::vector<std::uint32_t>{id("q"), id("##z")}));
  EXPECT_EQ(wordpiece_ids("a\xC5\x8B" "b", model), (std::vector<std::uint32_t>{unk}));  // ŋ is in no piece
  // 100 characters are still cut up, here into one piece per letter. With 101 the whole word
  // becomes a single unknown id.
  EXPECT_EQ(wordpiece_ids(std::string(100, 'a'), model).size(), 100U);
  EXPECT_EQ(wordpiece_ids(std::string(101, 'a'), model), (std::vector<std::uint32_t>{unk}));
  EXPECT_EQ(tokenize("Unaffable, NOTE!", model),
            (std::vector<std::uint32_t>{id("un"), id("##aff"), id("##able"), id(","), id("note"), id("!")}));
}

/// Texts made from the pieces the two tokenizers must agree on: words,
/// case, accents, combining marks, CJK, digits, ASCII punctuation,
/// controls, several kinds of white space and long words.
std::vector<std::string> generated_texts() {
  // The 150 w's go past the word limit of 100 characters, while 99 k's and an "é" come to exactly
  // 100.
  const std::vector<std::string> pieces = {
      "the", "Parser", "CONFIG", "na\xC3\xAFve", "Caf\xC3\xA9", "e\xCC\x81", "A\xCC\x8A", "\xC3\x85ngstr\xC3\xB6m",
      "\xE4\xB8\x80\xE4\xB8\x81", "abc\xE4\xB8\x83", "42", "x\xC2\xB2", "+", "(", ")", ",", ".", "_", "-", "#", "~",
      "\t", "\n", "\r", "\x0B", "\x0C", "\x01", "\x7F", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83", "  ",
      "unaffable", "\xCE\xA3\xCE\xB9\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", "\xD0\x9F\xD1\x80\xD0\xB8",
      std::string(150, 'w'), std::string(99, 'k') + "\xC3\xA9", "\xC5\x8B", "Stra\xC3\x9F" "e",
  };
  std::vector<std::string> texts;
  // The fixed seed makes a failing text come back in the next run. The unsigned state wraps at
  // 2^32, as this kind of generator needs.
  std::uint32_t state = 12345;
  for (int t = 0; t < 300; ++t) {
    std::string text;
    const int count = 1 + t % 12;
    for (int i = 0; i < count; ++i) {
      state = state * 1103515245U + 12345U;
      // Uses the upper bits, since the low bits of such a generator repeat after few steps.
      text += pieces[(state >> 16) % pieces.size()];
      state = state * 1103515245U + 12345U;
      // About one piece in three is followed by a space. The others run together, so a combining
      // accent can land on the letter before it and short pieces can join into longer words.
      if ((state >> 16) % 3 == 0) text += ' ';
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST_F(FixtureTokenizerTest, AgreesWithTheReferenceTokenizer) {
  const PotionModel& model = testing::fixture_model();
  const std::vector<std::string> texts = generated_texts();
  std::string input;
  // JSON escapes the control characters, so a text containing a line break still takes one input
  // line and gets one output line.
  for (const auto& text : texts) input += common::json::to_string(boost::json::value(text)) + "\n";
  const std::string output = testing::run_with_input(
      testing::oracle_tokenizer_command(std::string(testing::potion_fixture_folder()) + "/tokenizer.json"), input);
  std::istringstream lines(output);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line) && i < texts.size(); ++i) {
    SCOPED_TRACE(common::json::to_string(boost::json::value(texts[i])));
    auto parsed = common::json::parse(line);
    ASSERT_TRUE(parsed);
    std::vector<std::uint32_t> expected;
    // to_number accepts whichever number kind the parser chose and throws if the value does not
    // fit exactly.
    for (const auto& value : parsed->as_array()) expected.push_back(static_cast<std::uint32_t>(value.to_number<std::int64_t>()));
    EXPECT_EQ(tokenize(texts[i], model), expected);
  }
  // Fewer output lines than texts would end the loop early and leave the rest unchecked.
  EXPECT_EQ(i, texts.size());
}

}  // namespace
}  // namespace brackmoor::records
