// The core work that later parts of the core supply at start: the
// dispatcher hands its commands to these, and a command whose work is not
// supplied is refused with kActionUnavailableText.
#pragma once

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

class AppCore;

inline constexpr const char* kActionUnavailableText = "This action is not available.";

using CoreCommand = std::function<common::async::Task<common::Result<boost::json::value>>(
    std::shared_ptr<AppCore> core, std::string method, boost::json::object args)>;

struct CoreWork {
  /// One workspace mutation: validates, applies, saves and emits its events.
  std::function<common::async::Task<common::Result<boost::json::value>>(
      std::shared_ptr<AppCore> core, std::string operation, boost::json::value value)>
      apply_mutation;
  /// Starts a chat's compaction ("chatId" in the arguments) or refuses.
  std::function<common::async::Task<common::Result<boost::json::value>>(std::shared_ptr<AppCore> core,
                                                                          boost::json::object args)>
      start_chat_compaction;
  /// Starts the send of one chat message as a task of its own.
  std::function<void(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                     std::vector<std::string> image_ids, std::vector<std::string> file_ids)>
      spawn_send_prompt;
  /// "queue-edit", "queue-remove", "queue-prompt", "queue-reorder", "queue-continue", "steer-prompt".
  CoreCommand prompt_queue_command;
  /// "native-questions", "native-question-answer".
  CoreCommand question_command;
  /// "subagent-list", "subagent-detail", "subagent-stop".
  CoreCommand subagent_command;
  /// "project-memory-list", "-save", "-delete", "-search", "-settings".
  CoreCommand project_memory_command;
  /// Starts the account-allowance wait task.
  std::function<void(std::shared_ptr<AppCore> core)> spawn_allowance_task;
};

}  // namespace brackmoor::core
