// The question sets that running work puts to the user: the check and
// normal form of a set as a provider supplies it, and the check of the
// answers the front end sends back.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <expected>
#include <string>

namespace brackmoor::core {

namespace bj = boost::json;

inline constexpr const char* kInvalidQuestionSetText = "Claude supplied an invalid question set.";
inline constexpr const char* kInvalidQuestionsText = "Claude supplied invalid or repeated questions.";
inline constexpr const char* kInvalidQuestionOptionText = "Invalid question option.";
inline constexpr const char* kTooManyQuestionOptionsText = "Too many question options.";
inline constexpr const char* kInvalidAnswerOptionsText = "Choose valid question options.";
inline constexpr const char* kAnswerEachQuestionText = "Answer each question before submitting.";
inline constexpr const char* kCustomAnswerTooLongText = "Keep custom answers below 8,000 characters.";

/// Limits of a question set, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxQuestionsPerSet = 8;
inline constexpr std::size_t kMaxQuestionCharacters = 4'000;
inline constexpr std::size_t kMaxQuestionOptions = 20;
inline constexpr std::size_t kMaxOptionLabelCharacters = 300;
inline constexpr std::size_t kQuestionHeaderCharacters = 100;
inline constexpr std::size_t kOptionDescriptionCharacters = 2'000;
inline constexpr std::size_t kMaxCustomAnswerCharacters = 8'000;

/// The normalised questions of a provider's set ("questions" and nothing
/// else is read), each {"question", "header", "multiSelect", "options"};
/// or the first refusal, an invalid error. Nothing of a refused set is kept.
common::Result<bj::array> normalize_question_set(const bj::object& set);
/// As above; a set that is not an object has no questions.
common::Result<bj::array> normalize_question_set(const bj::value& set);

/// The answers object (question text -> answer text, in question order) for
/// the front end's "answers" to these normalised questions; or the first
/// refusal, an invalid error.
common::Result<bj::object> check_question_answers(const bj::array& questions, const bj::value& answers);

}  // namespace brackmoor::core
