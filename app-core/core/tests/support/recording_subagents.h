// A subagent registry whose jobs the test sets and whose stops it records.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/subagent_service.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::testing {

/// A registry double answered from its own listing: a wait looks at the
/// parent's list every few milliseconds (the test changes its jobs from
/// outside), starts are refused, the limits handed in are kept and the
/// close does nothing.
class PollingSubagents : public SubagentService {
 public:
  /// Refused: the double starts no work.
  Result<SubagentJobSnapshot> start_subagent(SubagentRunner runner, SubagentRequest request,
                                             SubagentStartOptions options) override;
  /// None: the double has no look-up by id alone.
  std::optional<SubagentJobSnapshot> find_subagent_job(std::string_view job_id) override;
  /// 0: the double counts nothing unless it says otherwise.
  std::size_t count_active_subagents(std::optional<std::string_view> project_id) override;
  std::uint32_t concurrency_limit() override { return 2; }
  /// Kept for the test to read (last_limits).
  void set_limits(SubagentLimits limits) override;
  /// The limits handed in last; the zero limits before any.
  SubagentLimits last_limits();
  /// The job's snapshot as set, at once.
  Task<Result<SubagentJobSnapshot>> wait_for_subagent(std::string parent_chat_id, std::string job_id,
                                                      std::uint64_t wait_ms, std::optional<CancelHandle> cancel,
                                                      std::uint64_t max_ms) override;
  Task<Result<TaskSlot>> wait_for_task_slot(std::chrono::steady_clock::time_point deadline,
                                            std::vector<CancelHandle> scopes) override;
  /// None: the double keeps no finished jobs.
  std::set<std::string> finished_job_parents() override;
  /// Noted for forgets(); nothing to forget.
  std::size_t forget_chat_jobs(const std::set<std::string>& parent_chat_ids) override;
  /// The parent chats of each forget asked for, in order.
  std::vector<std::set<std::string>> forgets();
  Task<void> shutdown_subagents() override;

 private:
  std::mutex limits_mutex_;
  SubagentLimits limits_;
  std::vector<std::set<std::string>> forgets_;
};

/// A subagent registry whose jobs the test sets and whose stops it records;
/// every stop is refused as already finished.
class RecordingSubagents final : public PollingSubagents {
 public:
  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) override;
  Result<SubagentJobSnapshot> stop_subagent(std::string_view job_id, std::string_view parent_chat_id) override;
  std::optional<SubagentJobSnapshot> find_subagent_job(std::string_view job_id) override;
  std::size_t count_active_subagents(std::optional<std::string_view> project_id) override;

  /// Jobs by parent chat id, in registry order.
  std::map<std::string, std::vector<SubagentJobSnapshot>> jobs;
  /// "job@parent" of each stop asked for, in order.
  std::vector<std::string> stops;

 private:
  std::mutex mutex_;
};

}  // namespace brackmoor::core::testing
