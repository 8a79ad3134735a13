// The front end's queue commands: each checks the chat and its change under
// the core lock before anything changes, then saves, tells the window and
// answers with the state view.
#pragma once

#include "app-core/core/prompt_queue_commands.h"

namespace brackmoor::core {

/// The refusal of a queue command for an unknown chat or an internal agent chat.
inline constexpr const char* kQueueProjectChatText = "Choose a project chat.";

/// The prompt queue commands as the core's work.
class PromptQueueRunner final : public PromptQueueCommands {
 public:
  // PromptQueueCommands
  CoreAnswerTask edit_queued_prompt(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreAnswerTask remove_queued_prompt(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreAnswerTask queue_prompt(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreAnswerTask reorder_queue(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreAnswerTask continue_queue(std::shared_ptr<AppCore> core, boost::json::object args) override;
  /// Redirects a Claude Code turn or steers a Codex turn live.
  CoreAnswerTask steer_prompt(std::shared_ptr<AppCore> core, boost::json::object args) override;
};

}  // namespace brackmoor::core
