#include "app-core/core/tests/support/recording_subagents.h"

namespace brackmoor::core::testing {

std::vector<SubagentJobSnapshot> RecordingSubagents::list_subagent_jobs(std::string_view parent_chat_id) {
  std::lock_guard lock(mutex_);
  auto found = jobs.find(std::string(parent_chat_id));
  return found == jobs.end() ? std::vector<SubagentJobSnapshot>() : found->second;
}

Status RecordingSubagents::stop_subagent(std::string_view job_id, std::string_view parent_chat_id) {
  std::lock_guard lock(mutex_);
  stops.push_back(std::string(job_id) + "@" + std::string(parent_chat_id));
  return std::unexpected(CoreError::invalid("already finished"));
}

}  // namespace brackmoor::core::testing
