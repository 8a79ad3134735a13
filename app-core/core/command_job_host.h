// The host's command jobs: commands chats started that run on their own.
#pragma once

#include "app-core/core/core_names.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class ServiceRegistry;

/// Command jobs as the core reaches them.
class CommandJobHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "command_jobs";
  /// Where no unit provides the role: no command job runs, so there is
  /// nothing to stop.
  static std::shared_ptr<CommandJobHost> unserved(const ServiceRegistry& services);

  virtual ~CommandJobHost() = default;
  /// Stops every command job of the chat.
  virtual Task<void> stop_command_jobs(std::string chat_id) = 0;
  /// Removes the stored records of the chats' jobs: the chats were deleted.
  virtual Task<void> remove_chat_command_jobs(std::vector<std::string> chat_ids) = 0;
  /// Whether a command job runs in the project (in any project when none).
  virtual bool command_jobs_running(std::optional<std::string> project_id) = 0;
};

}  // namespace brackmoor::core
