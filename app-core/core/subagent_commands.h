// The front end's commands on a chat's subagent jobs.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/object.hpp>

#include <memory>

namespace brackmoor::core {

class AppCore;

class SubagentCommands {
 public:
  virtual ~SubagentCommands() = default;
  /// "subagent-list": the subagent jobs.
  virtual CoreCommandTask list_subagents(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "subagent-detail": one job in detail.
  virtual CoreCommandTask subagent_detail(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
  /// "subagent-stop": stops one job.
  virtual CoreCommandTask stop_subagent(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
};

}  // namespace brackmoor::core
