#include "app-core/core/subagent_service.h"

#include "app-core/values/subagent_selection.h"
#include "common/async/timeouts.h"

#include <algorithm>

namespace brackmoor::core {

bool is_working_subagent_status(std::string_view status) { return status == "running" || status == "stopping"; }

std::vector<std::string> stop_chat_subagents(SubagentService* service, std::string_view parent_chat_id,
                                             bool only_multi_model, bool except_multi_model) {
  if (!service) return {};
  const auto jobs = service->list_subagent_jobs(parent_chat_id);
  std::vector<SubagentJobView> views;
  views.reserve(jobs.size());
  for (const auto& job : jobs) views.push_back({job.id, job.status, job.mode});
  auto picked = select_jobs_to_stop(views, only_multi_model, except_multi_model);
  for (const auto& id : picked) (void)service->stop_subagent(id, parent_chat_id);
  return picked;
}

Task<Result<std::optional<SubagentJobSnapshot>>> wait_for_subagent_settled(
    std::shared_ptr<SubagentService> service, std::string parent_chat_id, std::string job_id,
    std::chrono::milliseconds limit, std::optional<CancelHandle> cancel, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<SubagentJobSnapshot> last;
  for (;;) {
    if (cancel && is_cancelled(*cancel)) {
      co_return std::unexpected(CoreError::cancelled(cancel_reason(*cancel).value_or("Cancelled.")));
    }
    if (!service) co_return last;
    const auto jobs = service->list_subagent_jobs(parent_chat_id);
    const auto job = std::find_if(jobs.begin(), jobs.end(), [&](const auto& entry) { return entry.id == job_id; });
    if (job == jobs.end()) co_return last;
    last = *job;
    if (!is_working_subagent_status(job->status)) co_return last;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return last;
    const std::chrono::steady_clock::duration pause = std::min<std::chrono::steady_clock::duration>(poll, deadline - now);
    if (!co_await common::async::sleep_for_quietly(pause)) co_return last;
  }
}

}  // namespace brackmoor::core
