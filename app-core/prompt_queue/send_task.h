// The send task: carries one chat message into a turn in the background,
// so that the command that delivered it answers at once.
#pragma once

#include "app-core/core/chat_turns.h"
#include "app-core/turn/turn_state.h"

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

/// Starts the message's turn as a task of its own, counted as active work
/// from now until the turn has ended. A start that fails puts the prompt
/// back at the head of the chat's queue and pauses the queue when the queue
/// would accept the prompt as it stands (else the prompt is not kept), and
/// reports the error to the window as "run-error".
void spawn_send_prompt(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                       std::vector<std::string> image_ids, std::vector<std::string> file_ids, TurnOptions options);

/// The "send" command's turns as the core's work.
class SendPromptTurns final : public ChatTurns {
 public:
  // ChatTurns
  void spawn_send_prompt(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                         std::vector<std::string> image_ids, std::vector<std::string> file_ids) override;
};

}  // namespace brackmoor::core
