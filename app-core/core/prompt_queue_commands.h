// The front end's commands on a chat's prompt queue; each takes the
// command's arguments as they came and answers with the state view, written
// as text.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::core {

class AppCore;

class PromptQueueCommands {
 public:
  virtual ~PromptQueueCommands() = default;
  /// "queue-edit": edits a queued prompt.
  virtual CoreAnswerTask edit_queued_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-remove": removes a queued prompt.
  virtual CoreAnswerTask remove_queued_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-prompt": queues a prompt.
  virtual CoreAnswerTask queue_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-reorder": reorders the queue.
  virtual CoreAnswerTask reorder_queue(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-continue": continues a paused queue.
  virtual CoreAnswerTask continue_queue(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "steer-prompt": steers the running turn with a prompt.
  virtual CoreAnswerTask steer_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
};

}  // namespace brackmoor::core
