/*
 * Brings a provider's raw question set into a fixed normal form, and later checks the user's
 * answers against that form. Normalising copies the known members into new objects, with defaults
 * for missing ones, and the answer check then pairs answers with questions by position. Both
 * directions stop at the first refusal and return its error without a partial result. No state is
 * kept between calls; the string views used on the way point into the caller's JSON, which must
 * stay unchanged during the call.
 */
#include "app-core/questions/question_set.h"

#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace {

namespace text = common::text;
using common::CoreError;
using common::Result;

std::unexpected<CoreError> refused(std::string_view text) {
  return std::unexpected(CoreError::invalid(std::string(text)));
}

// Null stands both for a value that is not an object and for a missing member, so callers can
// probe JSON of any shape. The pointer refers into `value` and lives no longer than it.
const bj::value* question_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

/// The member's text when it is a string.
const bj::string* question_text_member(const bj::value& value, std::string_view key) {
  const bj::value* member = question_member(value, key);
  return member ? member->if_string() : nullptr;
}

/// The member's first `limit` characters, or empty text when it is not a string.
bj::string cut_question_text(const bj::value& value, std::string_view key, std::size_t limit) {
  const bj::string* member = question_text_member(value, key);
  if (!member) return {};
  return bj::string(text::truncate_scalars(*member, limit));
}

// Only JSON true counts: a missing member, null, 1 or the string "true" all give false.
bool is_question_flag_set(const bj::value* value) { return value && value->is_bool() && value->get_bool(); }

/// A text that is a string, not blank and at most `limit` characters.
bool acceptable_question_text(const bj::string* value, std::size_t limit) {
  // The null test comes first because callers pass a lookup's pointer directly; a true result
  // therefore also means the pointer may be dereferenced.
  return value && !text::is_blank(*value) && text::count_scalars(*value) <= limit;
}

// Missing options, or options that are not an array, count as none, which leaves a question
// answered by typed text alone. One faulty label refuses the whole set.
Result<bj::array> normalize_options(const bj::value& question) {
  bj::array options;
  const bj::value* given = question_member(question, "options");
  if (!given || !given->is_array()) return options;
  // Every label is checked while the options are read; their number only afterwards.
  for (const bj::value& option : given->get_array()) {
    const bj::string* label = question_text_member(option, "label");
    if (!acceptable_question_text(label, kMaxOptionLabelCharacters)) {
      return refused(kInvalidQuestionOptionText);
    }
    bj::object normalised;
    normalised["label"] = *label;
    // A long description is cut, whereas a long label is refused: answers are matched against the
    // label's exact text.
    normalised["description"] = cut_question_text(option, "description", kOptionDescriptionCharacters);
    options.emplace_back(std::move(normalised));
  }
  if (options.size() > kMaxQuestionOptions) return refused(kTooManyQuestionOptionsText);
  return options;
}

/// The option labels of a normalised question; options without a string label are left out.
std::vector<std::string_view> question_labels(const bj::value& question) {
  // The views point into `question`, so the list must not outlive it.
  std::vector<std::string_view> labels;
  const bj::value* options = question_member(question, "options");
  if (!options || !options->is_array()) return labels;
  for (const bj::value& option : options->get_array()) {
    if (const bj::string* label = question_text_member(option, "label")) labels.emplace_back(*label);
  }
  return labels;
}

/// The selected labels of one answer, in the order given, when they are valid for the question.
Result<std::vector<std::string_view>> selected_labels(const bj::value& question, const bj::value& answer) {
  const bj::value* selected = question_member(answer, "selected");
  // The array is required even when nothing is selected: an answer with typed text still needs
  // "selected":[].
  if (!selected || !selected->is_array()) return refused(kInvalidAnswerOptionsText);
  const std::vector<std::string_view> labels = question_labels(question);
  std::vector<std::string_view> chosen;
  for (const bj::value& item : selected->get_array()) {
    const bj::string* label = item.if_string();
    // Labels are compared exactly, without trimming, and a label may be chosen once: ["Red","Red"]
    // is refused even for a multiple choice.
    if (!label || labels.empty() || std::find(labels.begin(), labels.end(), *label) == labels.end() ||
        std::find(chosen.begin(), chosen.end(), *label) != chosen.end()) {
      return refused(kInvalidAnswerOptionsText);
    }
    chosen.emplace_back(*label);
  }
  if (chosen.size() > 1 && !is_question_flag_set(question_member(question, "multiSelect"))) {
    return refused(kInvalidAnswerOptionsText);
  }
  return chosen;
}

/// The text recorded for one answer; empty when the user gave none.
std::string answer_text(bool multi_select, const std::vector<std::string_view>& chosen, std::string_view custom) {
  // For a single choice, typed text replaces the selected label: "Blue" with "teal" gives "teal".
  // For a multiple choice it is added last: "Red", "Blue" and "teal" give "Red, Blue, teal".
  if (!multi_select) {
    if (!custom.empty()) return std::string(custom);
    return chosen.empty() ? std::string() : std::string(chosen.front());
  }
  std::string joined;
  auto add = [&joined](std::string_view part) {
    if (!joined.empty()) joined += ", ";
    joined += part;
  };
  for (std::string_view label : chosen) add(label);
  if (!custom.empty()) add(custom);
  return joined;
}

}  // namespace

common::Result<bj::array> normalize_question_set(const bj::value& set) {
  const bj::object* object = set.if_object();
  if (!object) return refused(kInvalidQuestionSetText);
  return normalize_question_set(*object);
}

common::Result<bj::array> normalize_question_set(const bj::object& set) {
  const bj::value* given = set.if_contains("questions");
  // The number of questions, 1 to 8, is settled before any of them is read.
  if (!given || !given->is_array() || given->get_array().empty() ||
      given->get_array().size() > kMaxQuestionsPerSet) {
    return refused(kInvalidQuestionSetText);
  }
  bj::array questions;
  // These views point into `set`, not into `questions`, so they stay valid while the result array
  // grows.
  std::vector<std::string_view> seen;
  for (const bj::value& question : given->get_array()) {
    const bj::string* asked = question_text_member(question, "question");
    // Texts must be unique because the answers object uses them as keys; a repeated one would
    // overwrite the earlier answer. The dereference is reached only once the text was found
    // acceptable.
    if (!acceptable_question_text(asked, kMaxQuestionCharacters) ||
        std::find(seen.begin(), seen.end(), std::string_view(*asked)) != seen.end()) {
      return refused(kInvalidQuestionsText);
    }
    seen.emplace_back(*asked);
    auto options = normalize_options(question);
    if (!options) return std::unexpected(std::move(options.error()));
    bj::object normalised;
    normalised["question"] = *asked;
    normalised["header"] = cut_question_text(question, "header", kQuestionHeaderCharacters);
    normalised["multiSelect"] = is_question_flag_set(question_member(question, "multiSelect"));
    normalised["options"] = std::move(*options);
    questions.emplace_back(std::move(normalised));
  }
  return questions;
}

common::Result<bj::object> check_question_answers(const bj::array& questions, const bj::value& answers) {
  const bj::array* given = answers.if_array();
  // Missing answers are refused here too, since null is not an array.
  if (!given || given->size() != questions.size()) return refused(kAnswerEachQuestionText);
  bj::object result;
  for (std::size_t index = 0; index < questions.size(); ++index) {
    const bj::value& question = questions[index];
    const bj::value& answer = (*given)[index];
    auto chosen = selected_labels(question, answer);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    const bj::string* typed = question_text_member(answer, "text");
    // Trimming comes before the length check, so surrounding blanks do not count, and a text of
    // blanks alone is the same as none.
    const std::string_view custom = typed ? text::trim(*typed) : std::string_view();
    if (text::count_scalars(custom) > kMaxCustomAnswerCharacters) {
      return refused(kCustomAnswerTooLongText);
    }
    std::string reply = answer_text(is_question_flag_set(question_member(question, "multiSelect")), *chosen, custom);
    // Neither a label nor typed text was given, so the question is still open.
    if (reply.empty()) return refused(kAnswerEachQuestionText);
    const bj::string* asked = question_text_member(question, "question");
    result[asked ? std::string_view(*asked) : std::string_view()] = std::move(reply);
  }
  return result;
}

}  // namespace brackmoor::core
