/*
 * Converts question records to and from JSON: the parsers read loosely typed values into Question
 * and QuestionOption, and the writers put the same member names back. parse_question reads its
 * options through parse_question_options, which hands each element to parse_question_option. A bad
 * option is dropped alone, while a question without its required texts is refused whole.
 */
#include "app-core/questions/codex_questions.h"

#include "app-core/questions/question_set.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::core {

namespace {

// Null stands both for a missing member and for one that is not a string. The pointer refers into
// `object`, so callers copy the text out while the object still lives.
const bj::string* codex_text(const bj::object& object, std::string_view key) {
  const bj::value* member = object.if_contains(key);
  return member ? member->if_string() : nullptr;
}

}  // namespace

bj::object question_option_to_json(const QuestionOption& option) {
  bj::object out;
  out["label"] = option.label;
  out["description"] = option.description;
  return out;
}

bj::object question_to_json(const Question& question) {
  bj::array options;
  for (const QuestionOption& option : question.options) options.emplace_back(question_option_to_json(option));
  bj::object out;
  out["question"] = question.question;
  out["header"] = question.header;
  out["multiSelect"] = question.multi_select;
  out["options"] = std::move(options);
  out["id"] = question.id;
  return out;
}

std::optional<QuestionOption> parse_question_option(const bj::value& value) {
  const bj::object* object = value.if_object();
  // A value that is not an object gives a null label too, so the check below also guards the
  // dereference of `object` for the description.
  const bj::string* label = object ? codex_text(*object, "label") : nullptr;
  if (!label) return std::nullopt;
  const bj::string* description = codex_text(*object, "description");
  return QuestionOption{.label = std::string(*label),
                        .description = description ? std::string(*description) : std::string()};
}

std::vector<QuestionOption> parse_question_options(const bj::value* options) {
  std::vector<QuestionOption> parsed;
  if (!options || !options->is_array()) return parsed;
  for (const bj::value& option : options->get_array()) {
    // Given [{"label":"A"}, 5, {"label":"B"}], the 5 is skipped and A and B are kept.
    if (auto read = parse_question_option(option)) parsed.push_back(std::move(*read));
  }
  return parsed;
}

std::optional<Question> parse_question(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return std::nullopt;
  const bj::string* id = codex_text(*object, "id");
  const bj::string* asked = codex_text(*object, "question");
  if (!id || !asked) return std::nullopt;
  const bj::string* header = codex_text(*object, "header");
  // A missing header becomes empty text and does not refuse the question.
  return Question{
      .question = std::string(*asked),
      .header = header ? std::string(common::text::truncate_scalars(*header, kQuestionHeaderCharacters)) : std::string(),
      .multi_select = false,
      .options = parse_question_options(object->if_contains("options")),
      .id = std::string(*id)};
}

}  // namespace brackmoor::core
