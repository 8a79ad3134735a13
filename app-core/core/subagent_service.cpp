#include "app-core/core/subagent_service.h"

#include "app-core/values/subagent_selection.h"

namespace brackmoor::core {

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

}  // namespace brackmoor::core
