// The front end's commands on a chat's subagent jobs: the list, one job in
// detail with its task, activities and changes, and the stop.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::core {

class AppCore;

inline constexpr const char* kSubagentNotInChatText = "Subagent not found in this chat.";

/// "subagent-list": the chat's subagent jobs.
CoreCommandTask subagent_list_command(std::shared_ptr<AppCore> core, boost::json::object args);
/// "subagent-detail": one job in detail.
CoreCommandTask subagent_detail_command(std::shared_ptr<AppCore> core, boost::json::object args);
/// "subagent-stop": stops one job.
CoreCommandTask subagent_stop_command(std::shared_ptr<AppCore> core, boost::json::object args);

}  // namespace brackmoor::core
