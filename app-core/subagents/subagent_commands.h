// The front end's commands on a chat's subagent jobs: the list, one job in
// detail with its task, activities and changes, and the stop.
#pragma once

#include "app-core/core/subagent_commands.h"

#include <memory>

namespace brackmoor::core {

inline constexpr const char* kSubagentNotInChatText = "Subagent not found in this chat.";

class RegistrySubagentCommands final : public SubagentCommands {
 public:
  CoreCommandTask list_subagents(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreCommandTask subagent_detail(std::shared_ptr<AppCore> core, boost::json::object args) override;
  CoreCommandTask stop_subagent(std::shared_ptr<AppCore> core, boost::json::object args) override;
};

}  // namespace brackmoor::core
