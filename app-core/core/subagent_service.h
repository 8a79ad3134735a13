// The subagent job registry as the core reaches it, and stopping the jobs
// that still work for a parent chat.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// One job as the registry lists it for a parent chat: a copy of its
/// record, taken under the registry's lock. Members a stored record may lack
/// take the values such a record reads as; every member has an initializer,
/// so a caller names only the members it sets.
struct SubagentJobSnapshot {
  std::string id{};                            ///< the job id
  std::string status{};                        ///< "running" and "stopping" are still working
  std::string mode{"subagent"};                ///< "multi-model" for the Multi-Model worker
  std::string name{};                          ///< the name the job was started with
  std::string parent_chat_id{};                ///< the chat whose turn started the job
  std::string project_id{};                    ///< that chat's project
  std::string chat_id{};                       ///< the child chat the job runs in
  std::string started_at{};                    ///< when the job started
  std::optional<std::string> finished_at{};    ///< when its outcome was recorded
  std::optional<std::string> result{};         ///< the final answer, clipped
  bool result_truncated = false;               ///< the final answer was longer than `result`
  std::uint64_t result_characters = 0;         ///< characters of the whole final answer
  std::optional<std::string> error{};          ///< why it failed, stopped or was interrupted
  std::optional<std::string> role{};           ///< "secondary" for a Multi-Model worker
  std::optional<std::string> provider_id{};    ///< the provider the starter chose
  std::optional<std::string> provider_name{};  ///< that provider's display name
  std::optional<std::string> model_id{};       ///< the model the starter chose
  std::optional<std::string> model_name{};     ///< that model's display name
  std::string effort{};                        ///< the chosen reasoning effort; empty for none
  std::optional<std::uint64_t> assignment{};   ///< the Multi-Model assignment number
  std::optional<bj::value> details{};          ///< structured details delivered with the outcome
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
