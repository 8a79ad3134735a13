// The questions of the Codex form as records: what the Codex driver keeps of
// the questions the program asks, before the set is normalised.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// One answer option of a question.
struct QuestionOption {
  std::string label;
  std::string description;
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

/// One question a provider asks the user.
struct Question {
  std::string question;
  /// At most its first 100 characters.
  std::string header;
  bool multi_select = false;
  std::vector<QuestionOption> options;
  std::string id;
  friend bool operator==(const Question&, const Question&) = default;
};

/// {"label", "description"}.
bj::object question_option_to_json(const QuestionOption& option);
/// {"question", "header", "multiSelect", "options", "id"}.
bj::object question_to_json(const Question& question);

/// The option, or none when "label" is missing or not a string; texts are kept as they are.
std::optional<QuestionOption> parse_question_option(const bj::value& value);
/// The options `parse_question_option` accepts, in order; none when `options` is not an array.
std::vector<QuestionOption> parse_question_options(const bj::value* options);
/// The question, or none when "id" or "question" is missing or not a string.
/// "multiSelect" is always false in this form.
std::optional<Question> parse_question(const bj::value& value);

}  // namespace brackmoor::core
