/*
 * Answers questions about a project's Git setup from the workspace settings and the project's own
 * record. The queries that take a cell first obtain the core, then do their reading inside one
 * read_workspace callback, so settings, project and chat come from the same moment. The two yes/no
 * queries share one link test, so for the same workspace state they cannot both answer true.
 */
#include "app-core/core/git_lookups.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/records/access.h"

namespace brackmoor::core {

namespace {

inline constexpr const char* kChooseGitProjectText = "Choose a project.";

// The pointer leads into the workspace's settings, so use it only inside the read_workspace
// callback that supplied the workspace.
const bj::value* git_member(const WorkspaceState& workspace, std::string_view name) {
  const bj::value* git = workspace.settings.if_contains("git");
  if (!git || !git->is_object()) return nullptr;
  return git->get_object().if_contains(name);
}

// The project's "gitProviderId" names an entry of the "git" setting's "providers".
bool is_linked(const WorkspaceState& workspace, const Project& project) {
  const bj::value* account = project.extra.if_contains("gitProviderId");
  if (!account || !account->is_string()) return false;
  const bj::value* providers = git_member(workspace, "providers");
  if (!providers || !providers->is_array()) return false;
  return list_has_id(providers->get_array(), std::string_view(account->get_string()));
}

}  // namespace

// A value that is no object, or whose id is not text, matches no id but satisfies the call without
// one: [{"id":"a"}, 7] gives true for "a", false for "b", and true without an id because of the 7.
// An empty list gives false either way.
bool list_has_id(const bj::array& list, const std::optional<std::string_view>& id) {
  for (const bj::value& value : list) {
    const bj::value* member = value.is_object() ? value.get_object().if_contains("id") : nullptr;
    const bool text = member && member->is_string();
    if (id ? (text && member->get_string() == *id) : !text) return true;
  }
  return false;
}

bool project_has_git_provider(const CoreHandleCell& cell, std::string_view project_id) {
  auto core = cell.application_core();
  if (!core) return false;
  return read_workspace(**core, [&](const WorkspaceState& workspace) {
    if (!git_enabled(workspace.settings)) return false;
    const Project* project = find_project(workspace, project_id);
    return project && is_linked(workspace, *project);
  });
}

bool local_history_applies(const CoreHandleCell& cell, std::string_view project_id) {
  auto core = cell.application_core();
  if (!core) return false;
  return read_workspace(**core, [&](const WorkspaceState& workspace) {
    const bj::value* setting = workspace.settings.if_contains("localHistory");
    const bj::value* enabled =
        setting && setting->is_object() ? setting->get_object().if_contains("enabled") : nullptr;
    if (enabled && enabled->is_bool() && !enabled->get_bool()) return false;
    const Project* project = find_project(workspace, project_id);
    const bool linked = project && is_linked(workspace, *project);
    // A link alone does not rule local history out: with Git integration off a linked project
    // still gets it, and so does an id that finds no project.
    return !(linked && git_enabled(workspace.settings));
  });
}

Result<GitProjectContext> resolve_git_project(const CoreHandleCell& cell,
                                              const std::optional<std::string>& project_id) {
  auto core = cell.application_core();
  if (!core) return std::unexpected(std::move(core.error()));
  return read_workspace(**core, [&](const WorkspaceState& workspace) -> Result<GitProjectContext> {
    // An id that was passed but finds no project is an error; it does not fall back to the active
    // project.
    const std::optional<std::string>& id = project_id ? project_id : workspace.active_project_id;
    const Project* project = id ? find_project(workspace, *id) : nullptr;
    if (!project) return std::unexpected(common::CoreError::invalid(kChooseGitProjectText));
    GitProjectContext context{.project_id = project->id,
                              .folder = project->path,
                              .linked_account = std::nullopt,
                              .active_chat_id = std::nullopt,
                              .access = project->access};
    // Unlike is_linked, this does not test the id against the listed providers.
    if (const bj::value* account = project->extra.if_contains("gitProviderId"); account && account->is_string()) {
      context.linked_account = std::string(account->get_string());
    }
    const Chat* chat = workspace.active_chat_id ? find_chat(workspace, *workspace.active_chat_id) : nullptr;
    // A chat of another project must not lend its access: with p1 asked for and a chat of p2
    // active, p1's own access stays and active_chat_id is empty.
    if (chat && chat->project_id == project->id) {
      context.access = effective_access(*project, *chat);
      context.active_chat_id = chat->id;
    }
    return context;
  });
}

}  // namespace brackmoor::core
