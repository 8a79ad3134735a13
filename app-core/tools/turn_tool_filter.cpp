// Which of a turn's candidate definitions (built-in, worker and provider
// tools, in that order) the model is offered.
#include "app-core/tools/builtin_tools.h"

#include <boost/json/value.hpp>

#include <array>
#include <set>
#include <string>
#include <utility>

namespace brackmoor::core {

namespace turn_tool_filter {

constexpr std::string_view kGitProjectTool = "git_project";
constexpr std::string_view kBrowsePageTool = "browse_page";
constexpr std::string_view kReadAccess = "read";
constexpr std::array<std::string_view, 3> kWorkerTools{"worker_assign", "worker_wait", "worker_stop"};
/// The tools that change files, run programs or act through a server.
constexpr std::array<std::string_view, 5> kWritingTools{"edit_file", "write_file", "run_command", "restore_file_change",
                                                        "mcp_call"};

bool is_one_of(std::string_view name, const auto& names) {
  for (std::string_view listed : names) {
    if (name == listed) return true;
  }
  return false;
}

/// The candidate's "name" when it is a text; anything else counts as "".
std::string_view candidate_name(const bj::value& candidate) {
  const auto* tool = candidate.if_object();
  if (tool == nullptr) return {};
  const bj::value* name = tool->if_contains("name");
  if (name == nullptr || !name->is_string()) return {};
  return name->get_string();
}

bool removed(std::string_view name, const TurnToolFilter& filter) {
  if (name == kGitProjectTool) return filter.internal_agent;
  if (name.starts_with("git_")) return !filter.git_enabled || !filter.project_provider_link || filter.internal_agent;
  if (name.starts_with("agent_")) return !filter.subagents_enabled || filter.internal_agent;
  if (is_one_of(name, kWorkerTools)) return !filter.multi_model_pair || filter.internal_agent;
  if (name.starts_with("browser_") || name == kBrowsePageTool) return filter.internal_agent;
  if (is_one_of(name, kWritingTools)) return filter.access == kReadAccess;
  return false;
}

}  // namespace turn_tool_filter

bj::array filter_turn_tools(bj::array candidates, const TurnToolFilter& filter) {
  using namespace turn_tool_filter;
  std::set<std::string, std::less<>> seen;
  bj::array offered(candidates.storage());
  offered.reserve(candidates.size());
  for (bj::value& candidate : candidates) {
    // A repeat is dropped even when the first of its name was removed by a rule.
    if (!seen.emplace(candidate_name(candidate)).second) continue;
    if (removed(candidate_name(candidate), filter)) continue;
    offered.push_back(std::move(candidate));
  }
  return offered;
}

}  // namespace brackmoor::core
