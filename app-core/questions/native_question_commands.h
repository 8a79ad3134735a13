// The front end's commands on waiting question sets: listing them, and
// answering or dismissing one, with the answers recorded in the chat.
#pragma once

#include "app-core/core/question_commands.h"
#include "common/async/guarded.h"

#include <set>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kQuestionNotWaitingText = "This question is no longer waiting for an answer.";
inline constexpr const char* kQuestionsAnsweredTitle = "Questions answered";

/// "native-questions" and "native-question-answer" over the run state's
/// pending questions.
class NativeQuestionCommands final : public QuestionCommands {
 public:
  // QuestionCommands
  CoreCommandTask pending_questions(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreCommandTask answer_question(std::shared_ptr<AppCore> core, boost::json::object args) override;

 private:
  /// Marks the id as being answered; false when another answer to it is under way.
  bool claim(const std::string& id);

  /// Ids whose answer is being checked, recorded and saved, so that a second
  /// answer sent meanwhile is not recorded twice.
  common::async::Guarded<std::set<std::string>> answering_;
};

}  // namespace brackmoor::core
