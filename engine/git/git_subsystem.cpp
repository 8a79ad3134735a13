/*
 * Builds the record that registers Git with the core: a handler row for each entry of
 * kGitHostMethods, one tool family and two hooks. Handlers, tool and hooks hold copies of the same
 * host handle, so closing it at shutdown reaches them all. Locking only resets cancellation and
 * leaves the host open.
 */
#include "engine/git/git_subsystem.h"

#include "engine/git/git_project_tool.h"

namespace brackmoor::engine::git {

core::Subsystem git_subsystem(GitHostHandle host, local_history::LocalHistoryHandle history, GitDesktop desktop) {
  core::Subsystem unit;
  unit.name = "git";
  auto shared = std::make_shared<const GitDesktop>(std::move(desktop));
  for (const GitHostMethod& method : kGitHostMethods) {
    core::HostMethodRow row;
    row.name = method.name;
    // method refers to a row of the table and not to a loop copy, so the capture stays valid after
    // the loop.
    row.handler = [host, shared, &method](bj::object args, core::HostActionContext context) {
      return handle_git_host_method(host, *shared, method, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  core::ToolFamilyRow family;
  // Offered at every access: the tool refuses and asks by its own rules.
  family.tools.push_back(core::ToolTraits{
      .name = kGitProjectTool, .read_only = true, .needs_approval = false, .offer = core::ToolOffer::NotInternal});
  family.provider = std::make_shared<GitProjectTool>(host, std::move(history));
  unit.tool_families.push_back(std::move(family));
  unit.hooks.lock = [host]() -> Task<common::Status> {
    host->reset_git_cancellation();
    co_return common::Status{};
  };
  unit.hooks.shutdown = [host]() -> Task<void> {
    host->close_git_host();
    co_return;
  };
  return unit;
}

}  // namespace brackmoor::engine::git
