/*
 * Reads the workspace again when a reviewed action is about to run and compares project, folder,
 * chat and access with the reviewed values. The comparisons share one read_workspace callback, so
 * they see the same state, and the first mismatch decides the refusal.
 */
#include "app-core/core/secret_action_lookups.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/records/access.h"

namespace brackmoor::core {

Status recheck_action_context(const CoreHandleCell& cell, const ActionContext& context) {
  auto core = cell.application_core();
  if (!core) return std::unexpected(std::move(core.error()));
  return read_workspace(**core, [&](const WorkspaceState& workspace) -> Status {
    const auto refuse = [](const char* text) { return std::unexpected(common::CoreError::invalid(text)); };
    const Project* project = find_project(workspace, context.project_id);
    if (project == nullptr) return refuse("The project no longer exists.");
    const Chat* chat = context.chat_id ? find_chat(workspace, *context.chat_id) : nullptr;
    const bool chat_here = chat != nullptr && chat->project_id == project->id;
    // A chat in a managed worktree works in the worktree's folder.
    const std::string folder = chat_here ? chat_worktree_context(workspace, *project, *chat).root : project->path;
    // Without its chat the folder falls back to the project's path, so a vanished chat that was
    // reviewed in a worktree elsewhere is refused here, before the missing-chat check.
    if (folder != context.project_path) return refuse("The project folder changed while reviewing this action.");
    if (context.chat_id && !chat_here) return refuse("The chat no longer exists.");
    const std::string access = chat_here ? effective_access(*project, *chat) : project->access;
    if (context.requested_access != "read" && access == "read") {
      return refuse("The project or chat now has read-only access.");
    }
    return {};
  });
}

}  // namespace brackmoor::core
