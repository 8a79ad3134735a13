/*
 * Filters job views by status and then by mode, copying each kept id into its own string so the
 * result does not depend on the views' storage.
 */
#include "app-core/values/subagent_selection.h"

namespace brackmoor::core {
namespace {

constexpr std::string_view kMultiModelMode = "multi-model";

}  // namespace

std::vector<std::string> select_jobs_to_stop(std::span<const SubagentJobView> jobs, bool only_multi_model,
                                             bool except_multi_model) {
  std::vector<std::string> ids;
  for (const SubagentJobView& job : jobs) {
    if (job.status != "running" && job.status != "stopping") continue;
    // An exact match: an empty mode or "Multi-Model" counts as not multi-model.
    const bool multi_model = job.mode == kMultiModelMode;
    if (only_multi_model && !multi_model) continue;
    if (except_multi_model && multi_model) continue;
    ids.emplace_back(job.id);
  }
  return ids;
}

}  // namespace brackmoor::core
