// Which of a parent chat's subagent jobs a stop request reaches.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

/// What the selection reads of one job snapshot: its "id", "status" and
/// "mode" members.
struct SubagentJobView {
  std::string_view id;
  std::string_view status;  ///< "running" and "stopping" are still working
  std::string_view mode;    ///< "multi-model" for Multi-Model workers
};

/// The ids of the jobs among `jobs` (one parent chat's snapshots, most
/// recently registered first) that are still working, in their given order.
/// `only_multi_model` keeps only Multi-Model workers; `except_multi_model`
/// keeps everything but them; with both set nothing is kept.
std::vector<std::string> select_jobs_to_stop(std::span<const SubagentJobView> jobs, bool only_multi_model,
                                             bool except_multi_model);

}  // namespace brackmoor::core
