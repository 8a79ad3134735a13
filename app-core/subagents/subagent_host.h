// The engine's one subagent service: the job table behind its lock,
// mirrored into subagents.json; starting, running, stopping, listing and
// waiting for jobs; and its part of the engine's close.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/subagent_service.h"
#include "common/async/guarded.h"

#include <chrono>
#include <memory>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kSubagentRegistryFile = "subagents.json";
inline constexpr const char* kRegistryReadPrefix = "Cannot read subagent registry: ";
inline constexpr std::uint64_t kRegistryByteLimit = 32000000;
inline constexpr std::size_t kRegistryJobLimit = 208;

/// What tests change of the service's timing.
struct SubagentHostTiming {
  /// How long the close waits for stopped jobs, all together.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
};

class SubagentHost;

/// Reads subagents.json from the data folder (when one is given) and makes
/// the service; jobs cut off by the last close read "interrupted". The
/// file is not rewritten here. Storage errors carry "Cannot read subagent
/// registry: …".
Result<std::shared_ptr<SubagentHost>> read_subagent_store(SubagentStoreArgs args, SubagentHostTiming timing = {});

/// read_subagent_store as the core's opener wants it.
Result<std::shared_ptr<SubagentService>> open_subagent_store(SubagentStoreArgs args);

class SubagentHost final : public SubagentService, public std::enable_shared_from_this<SubagentHost> {
  struct Private {};

 public:
  struct State;
  SubagentHost(Private, SubagentStoreArgs args, SubagentHostTiming timing, std::unique_ptr<State> state);
  ~SubagentHost() override;

  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) override;
  Result<SubagentJobSnapshot> stop_subagent(std::string_view job_id, std::string_view parent_chat_id) override;
  Result<SubagentJobSnapshot> start_subagent(SubagentRunner runner, SubagentRequest request,
                                             SubagentStartOptions options) override;
  std::optional<SubagentJobSnapshot> find_subagent_job(std::string_view job_id) override;
  std::size_t count_active_subagents(std::optional<std::string_view> project_id) override;
  std::uint32_t concurrency_limit() override;
  void set_limits(SubagentLimits limits) override;
  Task<Result<SubagentJobSnapshot>> wait_for_subagent(std::string parent_chat_id, std::string job_id,
                                                      std::uint64_t wait_ms, std::optional<CancelHandle> cancel,
                                                      std::uint64_t max_ms) override;
  Task<Result<TaskSlot>> wait_for_task_slot(std::chrono::steady_clock::time_point deadline,
                                            std::vector<CancelHandle> scopes) override;
  std::set<std::string> finished_job_parents() override;
  std::size_t forget_chat_jobs(const std::set<std::string>& parent_chat_ids) override;
  Task<void> shutdown_subagents() override;

  /// The registry document as compact JSON text.
  std::string encode_subagent_registry();
  /// Completes once no registry save is under way.
  Task<void> settle_saves();

 private:
  friend Result<std::shared_ptr<SubagentHost>> read_subagent_store(SubagentStoreArgs, SubagentHostTiming);

  void finish_subagent_job(const std::string& job_id, SubagentOutcome outcome);
  void mark_subagent_stopping(const std::string& job_id);
  void emit_subagent_event(const SubagentJobSnapshot& job);
  void request_registry_save();
  /// Runs the requested saves until none is left; the one saver task.
  Task<void> run_registry_saves();
  Task<void> save_subagent_registry();
  Task<void> run_subagent_job(std::string job_id, CancelHandle scope, SubagentRunner runner, SubagentRun run);
  Task<void> watch_subagent_stop(std::string job_id, CancelHandle scope);
  void spawn(Task<void> task);

  SubagentStoreArgs args_;
  SubagentHostTiming timing_;
  std::unique_ptr<State> state_;
  /// The subagent settings as the core last handed them on; read without the core.
  common::async::Guarded<SubagentLimits> limits_;
};

}  // namespace brackmoor::core
