// The question sets Claude Code's AskUserQuestion tool hands in: the bounds
// in UTF-16 units, repeats, options and their order of checks, and the
// display texts of headers and descriptions.
#include "providers/claude/claude_questions.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;

bj::object option(std::string label) {
  bj::object out;
  out["label"] = label;
  out["description"] = "about " + label;
  return out;
}

// Labels are numbered from 0, so no two options of a set are alike and a refusal can come from the
// count alone.
bj::array options(std::size_t count) {
  bj::array out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(option("option " + std::to_string(i)));
  return out;
}

// Without a second argument the question gets two valid options, so that a case about the question
// text cannot fail on its options.
bj::object question(std::string text, bj::array choices = options(2)) {
  bj::object out;
  out["question"] = std::move(text);
  out["options"] = std::move(choices);
  return out;
}

bj::value input_of(bj::array questions) {
  bj::object out;
  out["questions"] = std::move(questions);
  return out;
}

// The count is of pieces, not bytes: "\U0001F600" taken 2,000 times is 8,000 bytes but 4,000
// UTF-16 units.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Text that does not parse is reported as a failure and replaced by null, so the remaining cases
// of a table still run.
bj::value parsed(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : bj::value();
}

TEST(ClaudeQuestionSet, RefusesWithTheSentenceOfTheFirstFault) {
  // Each emoji takes two UTF-16 units, so 2,000 of them land exactly on the limit of 4,000; a
  // count of characters would let twice as many through.
  const std::string emoji_4000 = repeat("\U0001F600", 2000);
  // This list has two faults, 21 options and a fifth one (index 4) without a label. The case
  // expects the label's sentence, which fixes that a faulty option is reported ahead of the excess
  // count.
  bj::array twenty_one_with_bad_fifth = options(21);
  twenty_one_with_bad_fifth[4].as_object().erase("label");
  // Both limits are met exactly at once, eight questions of twenty options. The texts Q0 to Q7
  // differ because a repeated question is refused.
  bj::array eight_by_twenty;
  for (int i = 0; i < 8; ++i) eight_by_twenty.push_back(question("Q" + std::to_string(i), options(20)));

  struct Case {
    std::string name;
    bj::value input;
    std::string refusal;  // empty: accepted
  };
  // Lengths are tried at the limit and one unit past it: 4,000 and 4,001 for a question, 300 and
  // 301 for a label, with 151 emoji making 302. Blank covers the tab and the ideographic space
  // U+3000 as well. Repeats are compared exactly, so a change of case or a leading space makes a
  // new question.
  const std::vector<Case> cases = {
      {"no questions member", bj::object(), kInvalidQuestionSetText},
      {"not an object", bj::array(), kInvalidQuestionSetText},
      {"questions as an object", parsed(R"({"questions":{"question":"Q"}})"), kInvalidQuestionSetText},
      {"empty list", input_of(bj::array()), kInvalidQuestionSetText},
      {"nine questions",
       input_of({question("1"), question("2"), question("3"), question("4"), question("5"), question("6"),
                 question("7"), question("8"), question("9")}),
       kInvalidQuestionSetText},
      {"eight with twenty options each", input_of(eight_by_twenty), ""},
      {"a repeat", input_of({question("Which?"), question("Which?")}), kInvalidQuestionText},
      {"case and spaces make new questions",
       input_of({question("Which?"), question("which?"), question(" Which?")}), ""},
      {"blank", input_of({question(" \t\u3000")}), kInvalidQuestionText},
      {"a number", parsed(R"({"questions":[{"question":5,"options":[]}]})"), kInvalidQuestionText},
      {"an element that is not an object", parsed(R"({"questions":["Which?"]})"), kInvalidQuestionText},
      {"4,000 units", input_of({question(repeat("q", 4000))}), ""},
      {"4,001 units", input_of({question(repeat("q", 4001))}), kInvalidQuestionText},
      {"2,000 emoji are 4,000 units", input_of({question(emoji_4000)}), ""},
      {"2,000 emoji and one more unit", input_of({question(emoji_4000 + "q")}), kInvalidQuestionText},
      {"empty label", input_of({question("Q", {option("")})}), kInvalidQuestionOptionText},
      {"blank label", input_of({question("Q", {option("  ")})}), kInvalidQuestionOptionText},
      {"label of 300 units", input_of({question("Q", {option(repeat("l", 300))})}), ""},
      {"label of 301 units", input_of({question("Q", {option(repeat("l", 301))})}), kInvalidQuestionOptionText},
      {"label of 150 emoji", input_of({question("Q", {option(repeat("\U0001F600", 150))})}), ""},
      {"label of 151 emoji", input_of({question("Q", {option(repeat("\U0001F600", 151))})}),
       kInvalidQuestionOptionText},
      {"label as a number", parsed(R"({"questions":[{"question":"Q","options":[{"label":1}]}]})"),
       kInvalidQuestionOptionText},
      {"option not an object", parsed(R"({"questions":[{"question":"Q","options":["yes"]}]})"),
       kInvalidQuestionOptionText},
      {"twenty options", input_of({question("Q", options(20))}), ""},
      {"twenty-one options", input_of({question("Q", options(21))}), kTooManyQuestionOptionsText},
      {"twenty-one options, the fifth without a label", input_of({question("Q", twenty_one_with_bad_fifth)}),
       kInvalidQuestionOptionText},
      {"a good question before a bad one", input_of({question("Q"), question("")}), kInvalidQuestionText},
  };
  for (const Case& c : cases) {
    auto result = parse_claude_question_set(c.input);
    // An empty refusal marks a case that must be accepted. The message picks its text by the
    // result, because error() may be read only from a failed one.
    if (c.refusal.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    } else {
      // The assertion has to stop the test here, since the next line reads error(), which a
      // successful result does not have.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.refusal) << c.name;
    }
  }
}

TEST(ClaudeQuestionSet, BuildsTheQuestionsInOrderWithTheirDisplayTexts) {
  // One input carries three questions so that the order, the defaults and the odd types of each
  // member are checked together. Unknown members such as "extra" and "other" do not cause a
  // refusal.
  auto result = parse_claude_question_set(parsed(
      R"({"questions":[)"
      R"({"question":"  Pick one ","header":"Colour","multiSelect":true,"id":"q-1","extra":1,)"
      R"("options":[{"label":" Red ","description":"warm"},{"label":"Blue","description":null},)"
      R"({"label":"Green","description":{"b":1,"a":[2]}},{"label":"Grey","description":0},)"
      R"({"label":"Teal","description":false},{"label":"Cyan","description":true},)"
      R"({"label":"Navy","description":2.5}]},)"
      R"({"question":"No options","multiSelect":"true","id":7,"header":["h",1]},)"
      R"({"question":"Numbers","multiSelect":1,"header":0,"options":"none"}],"other":true})"));
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 3u);

  const Question& first = (*result)[0];
  // The surrounding spaces stay in the question text, although a text made of nothing but spaces
  // is refused.
  EXPECT_EQ(first.question, "  Pick one ");
  EXPECT_EQ(first.header, "Colour");
  EXPECT_TRUE(first.multi_select);
  EXPECT_EQ(first.id, "q-1");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const QuestionOption& o : first.options) seen.emplace_back(o.label, o.description);
  // Descriptions that are null, 0 or false become empty, while true and 2.5 are written out. An
  // object is shown as compact JSON with its members in the order given, "b" before "a". Labels
  // keep their spaces, as " Red " shows.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {" Red ", "warm"},  {"Blue", ""},    {"Green", R"({"b":1,"a":[2]})"}, {"Grey", ""},
      {"Teal", ""},       {"Cyan", "true"}, {"Navy", "2.5"},
  };
  EXPECT_EQ(seen, expected);

  const Question& second = (*result)[1];
  EXPECT_EQ(second.question, "No options");
  EXPECT_TRUE(second.options.empty());
  // The string "true" does not switch multiple choice on, and a numeric id is dropped rather than
  // turned into text. The header takes the other route: an array is written out as JSON.
  EXPECT_FALSE(second.multi_select);
  EXPECT_FALSE(second.id.has_value());
  EXPECT_EQ(second.header, R"(["h",1])");

  const Question& third = (*result)[2];
  // The number 1 is no more accepted as true than the string was. Options that are not an array
  // count as no options instead of refusing the set, and a header of 0 turns into empty text.
  EXPECT_FALSE(third.multi_select);
  EXPECT_EQ(third.header, "");
  EXPECT_TRUE(third.options.empty());
}

TEST(ClaudeQuestionSet, LongHeadersAndDescriptionsAreCutByCharacters) {
  struct Case {
    std::string piece;
    std::size_t header_count;
    std::size_t description_count;
  };
  // Cutting counts characters, whatever their width in bytes or units.
  for (const Case& c : {Case{"h", 150, 5000}, Case{"\u00e9", 150, 5000}, Case{"\U0001F600", 101, 2001}}) {
    // The question starts with an empty option list, which is replaced below once the long
    // description is in place.
    bj::object entry = question("Q", {});
    entry["header"] = repeat(c.piece, c.header_count);
    bj::object described = option("L");
    described["description"] = repeat(c.piece, c.description_count);
    entry["options"] = bj::array{described};
    auto result = parse_claude_question_set(input_of({entry}));
    ASSERT_TRUE(result) << c.piece;
    // The cut leaves 100 whole characters. For 101 emoji, 404 bytes become 400; a cut at 100 bytes
    // or 100 units would leave only 25 or 50 of them.
    EXPECT_EQ((*result)[0].header, repeat(c.piece, 100)) << c.piece;
    EXPECT_EQ((*result)[0].options[0].description, repeat(c.piece, 2000)) << c.piece;
  }
}

}  // namespace
}  // namespace brackmoor::providers
