/*
 * Stops a parent chat's jobs in bulk and waits for a single job to settle, both through the
 * SubagentService interface. The two share no state, and a null service leaves them nothing to do.
 */
#include "app-core/core/subagent_service.h"

#include "app-core/values/subagent_selection.h"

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
  // The returned ids are the picked ones, including a job whose stop failed.
  for (const auto& id : picked) (void)service->stop_subagent(id, parent_chat_id);
  return picked;
}

Task<Result<std::optional<SubagentJobSnapshot>>> wait_for_subagent_settled(std::shared_ptr<SubagentService> service,
                                                                          std::string parent_chat_id,
                                                                          std::string job_id,
                                                                          std::chrono::milliseconds limit,
                                                                          std::optional<CancelHandle> cancel) {
  if (!service) co_return std::optional<SubagentJobSnapshot>();
  // Fixed once so that repeated waits share one limit: of 500 ms, a wait that returns after 200 ms
  // with the job still running leaves at most 300 ms for the next.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<SubagentJobSnapshot> last;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Clamped at zero, since a negative count would become a huge unsigned wait.
    const auto left = now >= deadline ? std::chrono::milliseconds{0}
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto wait_ms = static_cast<std::uint64_t>(left.count());
    auto waited = co_await service->wait_for_subagent(parent_chat_id, job_id, wait_ms, cancel, wait_ms);
    if (!waited) {
      if (waited.error().kind() == common::CoreErrorKind::Cancelled) co_return std::unexpected(std::move(waited.error()));
      // Other failures are not passed on: the caller gets the last snapshot seen, or none if the
      // first wait failed.
      co_return last;
    }
    last = std::move(*waited);
    // A zero wait_ms marks the final look, so even a zero limit asks the service once.
    if (!is_working_subagent_status(last->status) || wait_ms == 0) co_return last;
  }
}

}  // namespace brackmoor::core
