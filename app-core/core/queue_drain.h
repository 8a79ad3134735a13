// Starting a chat's queued prompts as turns, one after the other: what the
// queue commands call once a prompt was queued or a paused queue continues.
#pragma once

#include "app-core/core/core_names.h"

#include <memory>
#include <string>

namespace brackmoor::core {

class AppCore;

class QueueDrain {
 public:
  virtual ~QueueDrain() = default;
  /// Starts the chat's queue drain as a task of its own and returns at once.
  virtual void spawn_queue_drain(std::shared_ptr<AppCore> core, std::string chat_id) = 0;
  /// Starts the chat's next queued prompt as a turn when the chat may run one.
  virtual Task<void> drain_prompt_queue(std::shared_ptr<AppCore> core, std::string chat_id) = 0;
};

}  // namespace brackmoor::core
