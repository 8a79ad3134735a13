// The subagent job registry as the core reaches it, and stopping the jobs
// that still work for a parent chat.
#pragma once

#include "common/errors/core_error.h"

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// One job as the registry lists it for a parent chat.
struct SubagentJobSnapshot {
  std::string id;
  std::string status;  ///< "running" and "stopping" are still working
  std::string mode;    ///< "multi-model" for the Multi-Model worker
};

class SubagentService {
 public:
  virtual ~SubagentService() = default;
  /// The parent chat's jobs, in registry order.
  virtual std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) = 0;
  /// Asks one job to stop on behalf of its parent chat.
  virtual common::Status stop_subagent(std::string_view job_id, std::string_view parent_chat_id) = 0;
};

/// Stops the parent chat's jobs that still work (only the Multi-Model
/// worker, or all but it, when a flag says so) and answers their ids; the
/// outcome of each stop is dropped. Without a service nothing is stopped.
std::vector<std::string> stop_chat_subagents(SubagentService* service, std::string_view parent_chat_id,
                                             bool only_multi_model, bool except_multi_model);

}  // namespace brackmoor::core
