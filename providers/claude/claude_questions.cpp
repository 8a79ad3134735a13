/*
 * Checks a tool input's question set and copies it into Question records, giving up at the first
 * fault so that the caller gets either all questions or one refusal text. Questions and option
 * labels are refused when blank or too long; headers and descriptions are display matter, so
 * display_text converts and cuts them instead. The result owns its strings and does not refer back
 * to the input.
 */
#include "providers/claude/claude_questions.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <set>
#include <string_view>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace text = common::text;

constexpr std::size_t kMaxQuestions = 8;
constexpr std::size_t kMaxQuestionUnits = 4000;
constexpr std::size_t kMaxLabelUnits = 300;
constexpr std::size_t kMaxOptions = 20;
constexpr std::size_t kMaxHeaderScalars = 100;
constexpr std::size_t kMaxDescriptionScalars = 2000;

bool is_zero(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::int64:
      return value.get_int64() == 0;
    case bj::kind::uint64:
      return value.get_uint64() == 0;
    case bj::kind::double_:
      return value.get_double() == 0;
    default:
      return false;
  }
}

/// A member as the user is shown it: a string as it stands, nothing for the
/// empty values, the JSON text of anything else; cut to `limit` characters.
std::string display_text(const bj::object& object, std::string_view key, std::size_t limit) {
  const bj::value* value = object.if_contains(key);
  // Missing, null, false and 0 (also 0.0) show as nothing, while true, 5 or an object falls
  // through to its JSON text, such as "true" or "5".
  if (!value || value->is_null() || (value->is_bool() && !value->get_bool()) || is_zero(*value)) return {};
  if (const bj::string* string = value->if_string()) {
    return std::string(text::truncate_scalars(std::string_view(*string), limit));
  }
  return std::string(text::truncate_scalars(common::json::to_string(*value), limit));
}

/// A text that is not blank and fits `max_units` UTF-16 units.
bool usable_text(std::string_view value, std::size_t max_units) {
  return !text::is_blank(value) && text::count_utf16_units(value) <= max_units;
}

}  // namespace

std::expected<std::vector<Question>, std::string> parse_claude_question_set(const bj::value& input) {
  const bj::object* tool_input = input.if_object();
  const bj::value* listed = tool_input ? tool_input->if_contains("questions") : nullptr;
  const bj::array* questions = listed ? listed->if_array() : nullptr;
  if (!questions || questions->empty() || questions->size() > kMaxQuestions) {
    return std::unexpected(kInvalidQuestionSetText);
  }

  std::vector<Question> out;
  // std::less<> lets contains() take the string_view directly, without building a std::string for
  // each lookup.
  std::set<std::string, std::less<>> seen;
  for (const bj::value& element : *questions) {
    // Stands in for elements that are not objects, so they take the same path as an object without
    // members; an option such as 3 then fails for want of a label.
    static const bj::object kNoMembers;
    const bj::object& entry = element.is_object() ? element.get_object() : kNoMembers;
    const std::string_view question_text = common::json::text_member(entry, "question");
    // Repeats are matched byte for byte, so "Which one?" and "which one?" count as different
    // questions.
    if (!usable_text(question_text, kMaxQuestionUnits) || seen.contains(question_text)) {
      return std::unexpected(kInvalidQuestionText);
    }
    seen.emplace(question_text);

    Question question;
    question.question = std::string(question_text);
    // A missing or non-array member leaves a question without choices rather than refusing the
    // set.
    if (const bj::value* options = entry.if_contains("options"); options && options->is_array()) {
      for (const bj::value& option_value : options->get_array()) {
        const bj::object& option = option_value.is_object() ? option_value.get_object() : kNoMembers;
        const bj::value* label = option.if_contains("label");
        if (!label || !label->is_string() || !usable_text(label->get_string(), kMaxLabelUnits)) {
          return std::unexpected(kInvalidQuestionOptionText);
        }
        question.options.push_back(QuestionOption{.label = std::string(label->get_string()),
                                                  .description = display_text(option, "description",
                                                                              kMaxDescriptionScalars)});
      }
    }
    // Counted after the loop, so with 25 options of which one has a bad label, the label's refusal
    // wins.
    if (question.options.size() > kMaxOptions) return std::unexpected(kTooManyQuestionOptionsText);
    question.header = display_text(entry, "header", kMaxHeaderScalars);
    const bj::value* multi_select = entry.if_contains("multiSelect");
    question.multi_select = multi_select && multi_select->is_bool() && multi_select->get_bool();
    if (auto id = common::json::string_member(entry, "id")) question.id = std::string(*id);
    out.push_back(std::move(question));
  }
  return out;
}

}  // namespace brackmoor::providers
