// The front end's commands on a chat's prompt queue; each takes the
// command's arguments as they came.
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
  virtual CoreCommandTask edit_queued_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-remove": removes a queued prompt.
  virtual CoreCommandTask remove_queued_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-prompt": queues a prompt.
  virtual CoreCommandTask queue_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-reorder": reorders the queue.
  virtual CoreCommandTask reorder_queue(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "queue-continue": continues a paused queue.
  virtual CoreCommandTask continue_queue(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "steer-prompt": steers the running turn with a prompt.
  virtual CoreCommandTask steer_prompt(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
};

}  // namespace brackmoor::core
