/*
 * Checks how a question set is normalised, how answers are matched to it and how a Codex question
 * is read. Most tests are tables: JSON goes in, and a helper or the loop turns success or refusal
 * into one string, so a single comparison covers both outcomes. The answer tests run on a fixture
 * that has itself passed through normalisation, because the answer check takes normalised
 * questions. The last test feeds a parsed Codex question back into the set's check and so ties the
 * two readers together.
 */
#include "app-core/questions/codex_questions.h"
#include "app-core/questions/question_set.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::testing::parse;
namespace json = common::json;

/// `unit` repeated `count` times; "é" makes characters and bytes differ.
std::string repeated(std::string_view unit, std::size_t count) {
  // In UTF-8 "é" takes two bytes, so 150 repeats are 150 characters but 300 bytes. A limit of 100
  // counted in bytes would keep only 50 of them, and the expected texts would no longer match.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Leaves "description" out, so each option built here also relies on a missing description being
// read as empty.
bj::object option_with(std::string label) { return bj::object{{"label", std::move(label)}}; }

// Without an argument "options" is present as an empty list, not absent; cases that need it absent
// or of the wrong type are written as JSON text instead.
bj::object question_with(std::string text, bj::array options = {}) {
  return bj::object{{"question", std::move(text)}, {"options", std::move(options)}};
}

bj::value set_of(bj::array questions) { return bj::object{{"questions", std::move(questions)}}; }

// The labels are distinct ("o0", "o1" and so on), so a list of 21 differs from a list of 20 only
// in its length.
bj::array options_labelled(std::size_t count) {
  bj::array options;
  for (std::size_t i = 0; i < count; ++i) options.emplace_back(option_with("o" + std::to_string(i)));
  return options;
}

/// The normalised set as compact JSON, or the refusal.
std::string normalised(const bj::value& set) {
  // On success the result is the bare list of questions: the object around "questions" and its
  // other members are gone, which is why the expected texts start with a square bracket.
  auto result = normalize_question_set(set);
  return result ? json::to_string(bj::value(std::move(*result))) : result.error().text();
}

// `outcome` is either the compact JSON of the normalised list or the exact refusal text; `name` is
// printed when the case fails.
struct SetCase {
  const char* name;
  bj::value set;
  std::string outcome;
};

TEST(QuestionSetTest, SetsAreNormalisedOrRefusedWithTheFirstFault) {
  // Both texts are above their limits, 150 against 100 and 5,000 against 2,000. They are cut and
  // the set still passes, whereas a question or label that is too long refuses the set.
  const std::string long_header = repeated("é", 150);
  const std::string long_description = repeated("é", 5'000);
  // The texts run from "q0" to "q7" because a repeated question is itself a fault and would hide
  // the one under test.
  bj::array eight;
  for (int i = 0; i < 8; ++i) eight.emplace_back(question_with("q" + std::to_string(i)));
  // Only one question more than the set of eight that must pass in TheLimitsThemselvesPass, so the
  // number alone explains the refusal.
  bj::array nine = eight;
  nine.emplace_back(question_with("q8"));
  // Breaks two rules at once: there are 21 options and the last label is blank. The expected
  // refusal is the one for the label, so the check has to look at the option past the limit before
  // it reports the number.
  bj::array twenty_one_last_blank = options_labelled(20);
  twenty_one_last_blank.emplace_back(option_with(" \t"));

  // Outcomes are compared as text, so the order of members counts: question, header, multiSelect,
  // options. The long expected value goes through parse and to_string so that both sides are
  // written by the same serialiser. Faults in the outer shape or the number of questions, in a
  // question's text, in an option and in the number of options each have their own refusal text.
  const std::vector<SetCase> cases = {
      {"a full question in its normal form, other members left out",
       parse(R"({"questions":[{"id":"x","question":" Why? ","header":"H","multiSelect":true,"extra":1,)"
             R"("options":[{"label":" A ","description":"first","more":2},{"label":"B"}]}],"title":"T"})"),
       R"([{"question":" Why? ","header":"H","multiSelect":true,"options":[{"label":" A ","description":"first"},)"
       R"({"label":"B","description":""}]}])"},
      {"missing or wrongly typed members read as empty",
       parse(R"({"questions":[{"question":"Q","header":5,"multiSelect":"true","options":{"label":"A"}},)"
             R"({"question":"R","options":[{"label":"A","description":7}]}]})"),
       R"([{"question":"Q","header":"","multiSelect":false,"options":[]},)"
       R"({"question":"R","header":"","multiSelect":false,"options":[{"label":"A","description":""}]}])"},
      {"header and description are cut by characters",
       set_of({bj::object{{"question", "Q"},
                          {"header", long_header},
                          {"options", bj::array{bj::object{{"label", "A"}, {"description", long_description}}}}}}),
       json::to_string(parse(R"([{"question":"Q","header":")" + repeated("é", 100) +
                             R"(","multiSelect":false,"options":[{"label":"A","description":")" +
                             repeated("é", 2'000) + R"("}]}])"))},
      {"no questions", parse(R"({"questions":[]})"), kInvalidQuestionSetText},
      {"nine questions", set_of(nine), kInvalidQuestionSetText},
      {"questions as an object", parse(R"({"questions":{"question":"Q"}})"), kInvalidQuestionSetText},
      {"questions missing", parse(R"({"title":"T"})"), kInvalidQuestionSetText},
      {"a set that is not an object", parse(R"([{"question":"Q"}])"), kInvalidQuestionSetText},
      {"a question that is not an object", parse(R"({"questions":["Q"]})"), kInvalidQuestionsText},
      {"a question text that is not a string", parse(R"({"questions":[{"question":5}]})"), kInvalidQuestionsText},
      {"a blank question, Unicode white space included", parse(R"({"questions":[{"question":" \u3000\n"}]})"),
       kInvalidQuestionsText},
      {"a repeated question", parse(R"({"questions":[{"question":"Q"},{"question":"R"},{"question":"Q"}]})"),
       kInvalidQuestionsText},
      {"4,001 characters", set_of({question_with(repeated("é", 4'001))}), kInvalidQuestionsText},
      {"a blank label", parse(R"({"questions":[{"question":"Q","options":[{"label":"A"},{"label":"  "}]}]})"),
       kInvalidQuestionOptionText},
      {"a label that is not a string", parse(R"({"questions":[{"question":"Q","options":[{"label":1}]}]})"),
       kInvalidQuestionOptionText},
      {"an option without a label", parse(R"({"questions":[{"question":"Q","options":[{"description":"d"}]}]})"),
       kInvalidQuestionOptionText},
      {"an option that is not an object", parse(R"({"questions":[{"question":"Q","options":["A"]}]})"),
       kInvalidQuestionOptionText},
      {"a label of 301 characters", set_of({question_with("Q", {option_with(repeated("é", 301))})}),
       kInvalidQuestionOptionText},
      {"twenty-one options", set_of({question_with("Q", options_labelled(21))}), kTooManyQuestionOptionsText},
      {"twenty-one options, the last with a blank label", set_of({question_with("Q", twenty_one_last_blank)}),
       kInvalidQuestionOptionText},
      {"the first fault ends the check",
       parse(R"({"questions":[{"question":"Q","options":[{"label":""}]},{"question":"Q"}]})"),
       kInvalidQuestionOptionText},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports all the broken cases by
  // name.
  for (const SetCase& test : cases) {
    EXPECT_EQ(normalised(test.set), test.outcome) << test.name;
  }
}

// Each limit has a partner one step above it in the table of refused sets: 8 and 9 questions,
// 4,000 and 4,001 characters of question, 300 and 301 of label, 20 and 21 options. Changing a
// limit means changing both tests.
TEST(QuestionSetTest, TheLimitsThemselvesPass) {
  bj::array eight;
  for (int i = 0; i < 8; ++i) eight.emplace_back(question_with("q" + std::to_string(i)));
  const std::vector<bj::value> passing = {
      set_of(eight),
      set_of({question_with(repeated("é", 4'000))}),
      set_of({question_with("Q", {option_with(repeated("é", 300))})}),
      set_of({question_with("Q", options_labelled(20))}),
      // Texts are compared byte for byte: a trailing blank makes another question.
      parse(R"({"questions":[{"question":"Q"},{"question":"Q "}]})"),
  };
  // Only acceptance is checked here, not the normalised output. The printed set is cut to 80 bytes
  // because some of these sets hold thousands of characters.
  for (const bj::value& set : passing) {
    auto result = normalize_question_set(set);
    EXPECT_TRUE(result) << json::to_string(set).substr(0, 80) << ": " << (result ? "" : result.error().text());
  }
}

/// Three normalised questions: single choice A/B, multiple choice A/B/C, and one without options.
bj::array answer_fixture() {
  // Going through normalize_question_set fills in the members left out here, such as "multiSelect"
  // false for "One?" and an empty option list for "Free?".
  auto set = normalize_question_set(parse(
      R"({"questions":[{"question":"One?","options":[{"label":"A"},{"label":"B"}]},)"
      R"({"question":"Many?","multiSelect":true,"options":[{"label":"A"},{"label":"B"},{"label":"C"}]},)"
      R"({"question":"Free?"}]})"));
  // The function returns a value, so the ASSERT macros, which need a void function, cannot be
  // used. GoogleTest reports the exception as a failure of the calling test.
  if (!set) throw std::runtime_error(set.error().text());
  return std::move(*set);
}

/// The answers to the fixture with `one` for its first question and the
/// other two answered plainly.
bj::value answers_with_first(bj::value one) {
  // The second and third answers are valid, so any refusal comes from `one`. On success the result
  // always ends with "Many?" as "B" and "Free?" as "free".
  return bj::array{std::move(one), parse(R"({"selected":["B"]})"), parse(R"({"selected":[],"text":"free"})")};
}

struct AnswerCase {
  const char* name;
  bj::value answers;
  std::string outcome;
};

// On success the result is an object keyed by question text. That works because a normalised set
// holds no question twice.
std::string checked(const bj::array& questions, const bj::value& answers) {
  auto result = check_question_answers(questions, answers);
  return result ? json::to_string(bj::value(std::move(*result))) : result.error().text();
}

// An accepted answer becomes one string. For "Many?" the selection C, A with the text " X " gives
// "C, A, X": labels in the order chosen, then the trimmed text. For a single choice the text
// replaces the label.
TEST(QuestionSetTest, AnswersBecomeTextsPerQuestionOrAreRefused) {
  const bj::array questions = answer_fixture();
  // This is 8,003 characters with its padding and 8,000 without, so it passes only if trimming
  // comes before the length check. The case with 8,001 unpadded characters is refused.
  const std::string padded_custom = "  " + repeated("é", 8'000) + "\n";
  // "selected" must be a list even when a text is given, while "text" may be missing or of another
  // type and then counts as empty. A wrong number of answers and an answer with neither label nor
  // text share one refusal; faults in the selection have another.
  const std::vector<AnswerCase> cases = {
      {"one label each, in question order",
       parse(R"([{"selected":["A"]},{"selected":["C","A"],"text":" X "},{"selected":[],"text":" mine "}])"),
       R"({"One?":"A","Many?":"C, A, X","Free?":"mine"})"},
      {"a custom text wins over the label of a single choice",
       answers_with_first(parse(R"({"selected":["A"],"text":"  own  "})")),
       R"({"One?":"own","Many?":"B","Free?":"free"})"},
      {"a custom text alone", answers_with_first(parse(R"({"selected":[],"text":"own"})")),
       R"({"One?":"own","Many?":"B","Free?":"free"})"},
      {"a text that is not a string reads as empty", answers_with_first(parse(R"({"selected":["B"],"text":5})")),
       R"({"One?":"B","Many?":"B","Free?":"free"})"},
      {"8,000 characters after trimming", answers_with_first(bj::object{{"selected", bj::array{}},
                                                                         {"text", padded_custom}}),
       json::to_string(bj::value(bj::object{{"One?", repeated("é", 8'000)}, {"Many?", "B"}, {"Free?", "free"}}))},
      {"not an array", parse(R"({"0":{"selected":["A"]}})"), kAnswerEachQuestionText},
      {"too few answers", parse(R"([{"selected":["A"]},{"selected":["B"]}])"), kAnswerEachQuestionText},
      {"too many answers",
       parse(R"([{"selected":["A"]},{"selected":["B"]},{"text":"x","selected":[]},{"selected":[]}])"),
       kAnswerEachQuestionText},
      {"two labels for a single choice", answers_with_first(parse(R"({"selected":["A","B"]})")),
       kInvalidAnswerOptionsText},
      {"a label not offered", answers_with_first(parse(R"({"selected":["a"]})")), kInvalidAnswerOptionsText},
      {"a selection that is not a string", answers_with_first(parse(R"({"selected":[1]})")),
       kInvalidAnswerOptionsText},
      {"a single string in place of the list", answers_with_first(parse(R"({"selected":"A"})")),
       kInvalidAnswerOptionsText},
      {"no selection member", answers_with_first(parse(R"({"text":"own"})")), kInvalidAnswerOptionsText},
      {"an answer that is not an object", answers_with_first(bj::value("A")), kInvalidAnswerOptionsText},
      {"nothing chosen and a blank text", answers_with_first(parse(R"({"selected":[],"text":" \n "})")),
       kAnswerEachQuestionText},
      {"8,001 characters", answers_with_first(bj::object{{"selected", bj::array{}}, {"text", repeated("é", 8'001)}}),
       kCustomAnswerTooLongText},
      {"a label chosen twice on a multiple choice",
       parse(R"([{"selected":["A"]},{"selected":["A","A"]},{"selected":[],"text":"x"}])"), kInvalidAnswerOptionsText},
      {"a label for a question without options",
       parse(R"([{"selected":["A"]},{"selected":["A"]},{"selected":["A"]}])"), kInvalidAnswerOptionsText},
      {"a question without options answered without a text",
       parse(R"([{"selected":["A"]},{"selected":["A"]},{"selected":[]}])"), kAnswerEachQuestionText},
      {"the first faulty question decides",
       parse(R"([{"selected":[],"text":""},{"selected":["Z"]},{"selected":[]}])"), kAnswerEachQuestionText},
  };
  for (const AnswerCase& test : cases) {
    EXPECT_EQ(checked(questions, test.answers), test.outcome) << test.name;
  }
}

// Here a value that cannot be used gives no question at all instead of a refusal text. Only a
// string "id" and a string "question" are required.
TEST(QuestionSetTest, CodexQuestionsAreReadLeniently) {
  const std::string long_header = repeated("é", 120);
  struct CodexCase {
    const char* name;
    bj::value value;
    std::string outcome;  // the record's JSON, or "none"
  };
  // In the first case "multiSelect" is true in the input but false in the record, and of four
  // options the two without a label or not an object are dropped. "id" is written last, after the
  // members it shares with a normalised question.
  const std::vector<CodexCase> cases = {
      {"a full question, texts untrimmed, options without labels left out",
       parse(R"({"id":"q1","question":" Pick ","header":" H ","multiSelect":true,)"
             R"("options":[{"label":" A ","description":"d"},{"description":"no label"},{"label":"B"},"C"]})"),
       R"({"question":" Pick ","header":" H ","multiSelect":false,"options":[{"label":" A ","description":"d"},)"
       R"({"label":"B","description":""}],"id":"q1"})"},
      {"the header is cut to 100 characters, labels are not checked yet",
       bj::object{{"id", "q"}, {"question", "Q"}, {"header", long_header}, {"options", bj::array{option_with("")}}},
       R"({"question":"Q","header":")" + repeated("é", 100) +
           R"(","multiSelect":false,"options":[{"label":"","description":""}],"id":"q"})"},
      {"no options member", parse(R"({"id":"q","question":"Q","options":"A"})"),
       R"({"question":"Q","header":"","multiSelect":false,"options":[],"id":"q"})"},
      {"without an id", parse(R"({"question":"Q"})"), "none"},
      {"an id that is not a string", parse(R"({"id":1,"question":"Q"})"), "none"},
      {"without a question", parse(R"({"id":"q"})"), "none"},
      {"not an object", parse(R"("Q")"), "none"},
  };
  for (const CodexCase& test : cases) {
    // "none" cannot be confused with a record, whose JSON starts with a brace.
    auto question = parse_question(test.value);
    EXPECT_EQ(question ? json::to_string(bj::value(question_to_json(*question))) : "none", test.outcome) << test.name;
  }
}

TEST(QuestionSetTest, ACodexQuestionNormalisesLikeAnyOther) {
  auto question = parse_question(parse(R"({"id":"q","question":"Q","options":[{"label":"A"},{"label":" "}]})"));
  // ASSERT rather than EXPECT, because the next statement dereferences the question.
  ASSERT_TRUE(question);
  // The reader keeps the blank label; the set's check refuses it.
  EXPECT_EQ(normalised(set_of({question_to_json(*question)})), kInvalidQuestionOptionText);
}

}  // namespace
}  // namespace brackmoor::core
