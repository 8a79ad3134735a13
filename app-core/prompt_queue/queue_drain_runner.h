// The queue drain: starts a chat's first queued prompt as a turn once the
// chat is free, and never loses the prompt it took.
#pragma once

#include "app-core/core/queue_drain.h"

#include <memory>
#include <string>

namespace brackmoor::core {

/// One drain of the chat's queue: at most one prompt becomes a turn, handed
/// to the core's turn runner without waiting for it. A prompt that cannot
/// start goes back to the head of the queue and the queue is paused; a
/// failed turn start is also reported as "run-error".
Task<void> drain_prompt_queue(std::shared_ptr<AppCore> core, std::string chat_id);

/// The queue drain as the core's work.
class QueueDrainRunner final : public QueueDrain {
 public:
  // QueueDrain
  void spawn_queue_drain(std::shared_ptr<AppCore> core, std::string chat_id) override;
  Task<void> drain_prompt_queue(std::shared_ptr<AppCore> core, std::string chat_id) override;
};

}  // namespace brackmoor::core
