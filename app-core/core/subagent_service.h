// The subagent job registry as the core reaches it, and stopping the jobs
// that still work for a parent chat.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "common/errors/core_error.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// One job as the registry lists it for a parent chat.
struct SubagentJobSnapshot {
  std::string id;
  std::string status;  ///< "running" and "stopping" are still working
  std::string mode;    ///< "multi-model" for the Multi-Model worker
  std::string name;    ///< the name the job was started with
};

/// Whether a job in this status still works ("running" or "stopping").
bool is_working_subagent_status(std::string_view status);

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

/// Waits until the parent chat's job no longer works, at most `limit`,
/// looking at the registry every `poll`. The job's last snapshot (none once
/// it left the registry); Cancelled with the scope's reason, or
/// "Cancelled.", when `cancel` fires first.
Task<Result<std::optional<SubagentJobSnapshot>>> wait_for_subagent_settled(
    std::shared_ptr<SubagentService> service, std::string parent_chat_id, std::string job_id,
    std::chrono::milliseconds limit, std::optional<CancelHandle> cancel,
    std::chrono::milliseconds poll = std::chrono::milliseconds{20});

}  // namespace brackmoor::core
