// The question set of Claude Code's AskUserQuestion tool, checked and turned
// into the questions the user is asked; a bad set is refused whole with the
// one sentence the model reads.
#pragma once

#include "providers/native/native_records.h"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <vector>

namespace brackmoor::providers {

inline constexpr const char* kInvalidQuestionSetText = "Claude supplied an invalid question set.";
inline constexpr const char* kInvalidQuestionText = "Claude supplied invalid or repeated questions.";
inline constexpr const char* kInvalidQuestionOptionText = "Invalid question option.";
inline constexpr const char* kTooManyQuestionOptionsText = "Too many question options.";

/// The questions of the tool input's "questions" (1 to 8, each with a unique,
/// non-blank text of at most 4,000 UTF-16 units and at most 20 options with
/// non-blank labels of at most 300 units), in order; or the refusal sentence
/// of the first fault.
std::expected<std::vector<Question>, std::string> parse_claude_question_set(const boost::json::value& input);

}  // namespace brackmoor::providers
