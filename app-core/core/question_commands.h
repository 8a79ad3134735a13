// The front end's commands on the question sets a turn asks the user.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::core {

class AppCore;

class QuestionCommands {
 public:
  virtual ~QuestionCommands() = default;
  /// "native-questions": the question sets waiting for the user.
  virtual CoreCommandTask pending_questions(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "native-question-answer": the user's answer to one of them.
  virtual CoreCommandTask answer_question(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
};

}  // namespace brackmoor::core
