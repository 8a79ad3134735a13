/*
 * Turns a set of optional tool providers into one registry. Rows of tool names and providers are
 * first collected in a fixed order and then registered one by one, and the first refusal ends the
 * build. The order matters because it decides which registration is the one refused when two of
 * them conflict.
 */
#include "engine/native_tool_families.h"

#include <utility>

namespace brackmoor::engine {

Result<std::shared_ptr<ToolRegistry>> build_native_tool_registry(NativeToolFamilies families) {
  // The registrations in the order they run; the host's own come after the
  // secret actions and before the browsers.
  std::vector<ToolFamily> rows;
  // A null provider adds no row, so its names are never offered to the registry. With only files
  // set, for example, the result holds the five file tools and nothing else.
  auto add_family = [&rows](std::vector<std::string> names, std::shared_ptr<core::ToolProvider> provider) {
    if (provider) rows.push_back({std::move(names), std::move(provider)});
  };
  add_family({"project_history"}, std::move(families.project_history));
  add_family({"list_files", "read_file", "search_files", "write_file", "edit_file"}, std::move(families.files));
  add_family({"run_command", "command_status", "command_stop"}, std::move(families.commands));
  add_family(
      {"project_work_list", "project_work_get", "project_work_report", "project_work_create_report",
       "project_work_update", "project_work_close_report", "project_work_reopen_report", "project_work_delete_report",
       "project_work_delete_item", "project_work_run_check", "project_work_check_status"},
      std::move(families.project_work));
  add_family({"mcp_search", "mcp_call", "mcp_resource"}, std::move(families.mcp));
  add_family({"secret_list"}, std::move(families.secret_list));
  add_family({"git_project"}, std::move(families.git));
  add_family({"secret_action"}, std::move(families.secret_actions));
  // The host's registrations go in as given: one without a provider is refused.
  for (ToolFamily& host_family : families.host_families) rows.push_back(std::move(host_family));
  add_family({"browser_navigate", "browser_snapshot", "browser_action"}, std::move(families.shared_browser));
  add_family({"browse_page", "browser_inspect"}, std::move(families.inspector));

  auto registry = std::make_shared<ToolRegistry>();
  for (ToolFamily& row : rows) {
    if (auto registered = registry->register_tools(std::move(row.names), std::move(row.provider)); !registered) {
      // The registry is local until the end, so the caller gets either every row registered or
      // just the error, not a partly filled registry.
      return std::unexpected(std::move(registered.error()));
    }
  }
  return registry;
}

}  // namespace brackmoor::engine
