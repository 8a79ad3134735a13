// The subagent job registry as the core reaches it, and stopping the jobs
// that still work for a parent chat.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/core_names.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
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

/// maxConcurrent and enabled of the subagent settings.
struct SubagentLimits {
  std::uint32_t max_concurrent = 0;
  bool enabled = false;
};

/// Whether a job in this status still works ("running" or "stopping").
bool is_working_subagent_status(std::string_view status);

/// What a starter asks of a new job.
struct SubagentRequest {
  std::optional<std::uint64_t> assignment{};
  std::string parent_chat_id{};
  std::string project_id{};
  std::string prompt{};
  std::string effort{};
  /// The child chat; none: a new id.
  std::optional<std::string> chat_id{};
  /// The display name; none: "Subagent".
  std::optional<std::string> name{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> provider_name{};
  std::optional<std::string> model_id{};
  std::optional<std::string> model_name{};
  /// A Multi-Model worker assignment.
  bool multi_model = false;
};

/// How a starter calls.
struct SubagentStartOptions {
  /// The starting turn's scope: the job's scope becomes its child.
  std::optional<CancelHandle> parent_scope{};
  /// Started by the Multi-Model worker tools.
  bool worker = false;
  /// The child chat may be one that earlier jobs of the same parent used.
  bool reuse_chat = false;
};

/// What the runner of one job is handed.
struct SubagentRun {
  std::string job_id{};
  std::string parent_chat_id{};
  std::string project_id{};
  std::string chat_id{};
  std::string name{};
  std::string prompt{};
  bool multi_model = false;
};

/// How a run ended: an answer, or an error text, with optional details.
struct SubagentOutcome {
  bool completed = false;
  std::string text{};
  std::optional<bj::value> details{};
};

/// Runs one job to its outcome; it watches the job's scope and ends soon
/// after that scope is cancelled. Called at most once.
using SubagentRunner = std::function<Task<SubagentOutcome>(SubagentRun run, CancelHandle scope)>;

/// How a wait for a free task slot ended without an error.
enum class TaskSlot { Free, TimedOut };

class SubagentService {
 public:
  virtual ~SubagentService() = default;
  /// The parent chat's jobs, the newest registered first.
  virtual std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) = 0;
  /// Asks one job of the parent chat to stop; its snapshot after the request.
  virtual Result<SubagentJobSnapshot> stop_subagent(std::string_view job_id, std::string_view parent_chat_id) = 0;
  /// Checks and registers a new job and starts its run; the new job's snapshot.
  virtual Result<SubagentJobSnapshot> start_subagent(SubagentRunner runner, SubagentRequest request,
                                                     SubagentStartOptions options) = 0;
  /// The job with this id, whatever its parent.
  virtual std::optional<SubagentJobSnapshot> find_subagent_job(std::string_view job_id) = 0;
  /// Jobs that still work, of every project or of one.
  virtual std::size_t count_active_subagents(std::optional<std::string_view> project_id) = 0;
  /// The concurrency limit the settings give now.
  virtual std::uint32_t concurrency_limit() = 0;
  /// Takes the subagent settings as they are after a change.
  virtual void set_limits(SubagentLimits limits) = 0;
  /// Waits host-side, at most `wait_ms`, for the parent chat's job to
  /// finish; its snapshot then or at the time limit. `max_ms` bounds the wait.
  virtual Task<Result<SubagentJobSnapshot>> wait_for_subagent(std::string parent_chat_id, std::string job_id,
                                                              std::uint64_t wait_ms, std::optional<CancelHandle> cancel,
                                                              std::uint64_t max_ms) = 0;
  /// Waits until fewer jobs work than the limit allows, or until `deadline`;
  /// Cancelled when one of the scopes is, Invalid once the host is closing.
  virtual Task<Result<TaskSlot>> wait_for_task_slot(std::chrono::steady_clock::time_point deadline,
                                                    std::vector<CancelHandle> scopes) = 0;
  /// The parent chats of the finished jobs the registry keeps.
  virtual std::set<std::string> finished_job_parents() = 0;
  /// Forgets the finished jobs whose parent chat is one of these (the chats
  /// were deleted, and what their subagents answered goes with them); a job
  /// that still works stays. How many went; the registry is saved when any
  /// did. Once the host is closing nothing goes.
  virtual std::size_t forget_chat_jobs(const std::set<std::string>& parent_chat_ids) = 0;
  /// The engine's close: no job starts any more, working jobs are stopped
  /// and given a grace period, the rest are recorded as interrupted and the
  /// registry is written once more.
  virtual Task<void> shutdown_subagents() = 0;
};

/// Stops the parent chat's jobs that still work (only the Multi-Model
/// worker, or all but it, when a flag says so) and answers their ids; the
/// outcome of each stop is dropped. Without a service nothing is stopped.
std::vector<std::string> stop_chat_subagents(SubagentService* service, std::string_view parent_chat_id,
                                             bool only_multi_model, bool except_multi_model);

/// Waits until the parent chat's job no longer works, at most `limit`, on
/// the job's own end. The job's last snapshot (none when it is unknown or
/// there is no service); Cancelled with the scope's reason when `cancel`
/// fires first.
Task<Result<std::optional<SubagentJobSnapshot>>> wait_for_subagent_settled(std::shared_ptr<SubagentService> service,
                                                                          std::string parent_chat_id,
                                                                          std::string job_id,
                                                                          std::chrono::milliseconds limit,
                                                                          std::optional<CancelHandle> cancel);

}  // namespace brackmoor::core
