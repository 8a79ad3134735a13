/*
 * Answers subagent calls from jobs the test fills in, in two layers. The base class gives fixed
 * answers and a polling wait that reads jobs through the virtual list_subagent_jobs. The derived
 * class implements that listing, so the wait sees whatever the listing holds at each look. Its
 * methods read jobs and record stops under their own mutex, while the base class has a separate
 * one for the limits and the noted forgets.
 */
#include "app-core/core/tests/support/recording_subagents.h"

#include "common/async/timeouts.h"

namespace brackmoor::core::testing {

std::vector<SubagentJobSnapshot> RecordingSubagents::list_subagent_jobs(std::string_view parent_chat_id) {
  std::lock_guard lock(mutex_);
  auto found = jobs.find(std::string(parent_chat_id));
  // An unknown parent gives an empty list, not an error; the wait then reports the job as not
  // found.
  return found == jobs.end() ? std::vector<SubagentJobSnapshot>() : found->second;
}

Result<SubagentJobSnapshot> RecordingSubagents::stop_subagent(std::string_view job_id,
                                                              std::string_view parent_chat_id) {
  std::lock_guard lock(mutex_);
  // Noted before the refusal, so a test can see the attempt: a stop of "j1" for chat "c1" reads
  // "j1@c1".
  stops.push_back(std::string(job_id) + "@" + std::string(parent_chat_id));
  return std::unexpected(CoreError::invalid("already finished"));
}

Result<SubagentJobSnapshot> PollingSubagents::start_subagent(SubagentRunner, SubagentRequest,
                                                               SubagentStartOptions) {
  return std::unexpected(CoreError::invalid("no subagents in this test"));
}

std::optional<SubagentJobSnapshot> RecordingSubagents::find_subagent_job(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  for (const auto& [parent, list] : jobs) {
    for (const auto& job : list) {
      if (job.id == job_id) return job;
    }
  }
  return std::nullopt;
}

std::size_t RecordingSubagents::count_active_subagents(std::optional<std::string_view> project_id) {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [parent, list] : jobs) {
    for (const auto& job : list) {
      // Without a project id the working jobs of every project count, otherwise only those of that
      // project.
      if (is_working_subagent_status(job.status) && (!project_id || job.project_id == *project_id)) ++count;
    }
  }
  return count;
}

std::optional<SubagentJobSnapshot> PollingSubagents::find_subagent_job(std::string_view) { return std::nullopt; }

std::size_t PollingSubagents::count_active_subagents(std::optional<std::string_view>) { return 0; }

Task<Result<SubagentJobSnapshot>> PollingSubagents::wait_for_subagent(std::string parent_chat_id,
                                                                        std::string job_id, std::uint64_t wait_ms,
                                                                        std::optional<CancelHandle> cancel,
                                                                        std::uint64_t) {
  // The test changes its jobs from outside: look again every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Checked before the job is looked up, so a cancelled wait ends with the cancel error even
    // when the job has already finished.
    if (cancel && is_cancelled(*cancel)) co_return std::unexpected(cancelled_error(*cancel));
    std::optional<SubagentJobSnapshot> found;
    for (auto& job : list_subagent_jobs(parent_chat_id)) {
      if (job.id == job_id) found = std::move(job);
    }
    if (!found) co_return std::unexpected(CoreError::invalid("Subagent was not found."));
    // The deadline is tested after the look-up, so a wait of 0 ms still returns the job as it
    // stands. A wait of 25 ms looks at about 0, 10, 20 and 30 ms, and the last look returns the
    // job though it is still working.
    if (!is_working_subagent_status(found->status) || std::chrono::steady_clock::now() >= deadline) {
      co_return std::move(*found);
    }
    // If the sleep reports false, the wait ends early with the last snapshot, whose status is
    // still a working one.
    if (!co_await common::async::sleep_for_quietly(std::chrono::milliseconds(10))) co_return std::move(*found);
  }
}

Task<Result<TaskSlot>> PollingSubagents::wait_for_task_slot(std::chrono::steady_clock::time_point,
                                                              std::vector<CancelHandle>) {
  co_return TaskSlot::TimedOut;
}

std::set<std::string> PollingSubagents::finished_job_parents() { return {}; }

std::size_t PollingSubagents::forget_chat_jobs(const std::set<std::string>& parent_chat_ids) {
  std::lock_guard lock(limits_mutex_);
  forgets_.push_back(parent_chat_ids);
  return 0;
}

std::vector<std::set<std::string>> PollingSubagents::forgets() {
  std::lock_guard lock(limits_mutex_);
  return forgets_;
}

Task<void> PollingSubagents::shutdown_subagents() { co_return; }

void PollingSubagents::set_limits(SubagentLimits limits) {
  std::lock_guard lock(limits_mutex_);
  limits_ = limits;
}

SubagentLimits PollingSubagents::last_limits() {
  std::lock_guard lock(limits_mutex_);
  return limits_;
}

}  // namespace brackmoor::core::testing
