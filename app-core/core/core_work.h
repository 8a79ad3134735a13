// The core work that later parts of the core supply at start: the
// dispatcher hands its commands to these, and a command whose work is not
// supplied (no implementation given) is refused with kActionUnavailableText.
#pragma once

#include "app-core/core/allowance_waits.h"
#include "app-core/core/chat_turn_runner.h"
#include "app-core/core/chat_turns.h"
#include "app-core/core/prompt_queue_commands.h"
#include "app-core/core/queue_drain.h"
#include "app-core/core/question_commands.h"
#include "app-core/core/workspace_mutations.h"

#include <memory>

namespace brackmoor::core {

inline constexpr const char* kActionUnavailableText = "This action is not available.";

struct CoreWork {
  /// "mutate", "skill-edit" and the mutations that host actions ask for.
  std::shared_ptr<WorkspaceMutations> mutations;
  /// "send".
  std::shared_ptr<ChatTurns> turns;
  /// "compact", and a "send" of "/compact".
  std::shared_ptr<ChatCompaction> compaction;
  /// "queue-edit", "queue-remove", "queue-prompt", "queue-reorder", "queue-continue", "steer-prompt".
  std::shared_ptr<PromptQueueCommands> prompt_queue;
  /// The queue drain that "queue-prompt" starts and "queue-continue" awaits.
  std::shared_ptr<QueueDrain> drain;
  /// Runs the turns that a send or the queue drain started.
  std::shared_ptr<ChatTurnRunner> turn_runner;
  /// "native-questions", "native-question-answer".
  std::shared_ptr<QuestionCommands> questions;
  /// The account-allowance waits, started at readiness and after mutations.
  std::shared_ptr<AllowanceWaits> allowance;
};

}  // namespace brackmoor::core
