// The host's command jobs: commands chats started that run on their own.
#pragma once

#include "app-core/core/core_names.h"

#include <optional>
#include <string>

namespace brackmoor::core {

/// Command jobs as the core reaches them.
class CommandJobHost {
 public:
  virtual ~CommandJobHost() = default;
  /// Stops every command job of the chat.
  virtual Task<void> stop_command_jobs(std::string chat_id) = 0;
  /// Whether a command job runs in the project (in any project when none).
  virtual bool command_jobs_running(std::optional<std::string> project_id) = 0;
};

}  // namespace brackmoor::core
