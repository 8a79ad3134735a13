/*
 * Creates the chat of a managed worktree and switches the archived flag on all chats of one. Both
 * functions first read copies and make their checks, returning an error before anything is
 * changed, and then hand an apply and an undo step to the workspace updater. The two meet in the
 * chat's "managedWorktree" record: creation stores the canonical folder there as "path", and
 * archiving reads it back to find the chats that share the folder. Because other changes can
 * happen between a step and its undo, the undo looks chats up by id.
 */
#include "app-core/git_changes/worktree_chats.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "app-core/core/subagent_service.h"
#include "app-core/mutate_base/helpers.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <utility>
#include <vector>

namespace brackmoor::core {

namespace {

constexpr std::size_t kWorktreeTitleCharacters = 100;

// A turn in the run state settles the answer before any jobs are listed. Without a subagent
// service there are no jobs to ask about, so the chat counts as idle.
bool chat_is_working(AppCore& core, const std::string& chat_id) {
  const bool running = with_run_state(core, [&](const RunState& run) { return run.running.contains(chat_id); });
  if (running) return true;
  if (!core.subagents) return false;
  for (const SubagentJobSnapshot& job : core.subagents->list_subagent_jobs(chat_id)) {
    if (is_working_subagent_status(job.status)) return true;
  }
  return false;
}

}  // namespace

Task<Result<bj::object>> create_worktree_chat(std::shared_ptr<AppCore> core, std::string project_id,
                                              std::string folder, std::string name, bj::object managed_worktree,
                                              std::optional<std::string> parent_chat_id) {
  // The copy is taken before the host is awaited, so the settings are those the source chat had at
  // the time of the call. Without a copy the new chat keeps the defaults of its fresh record.
  const std::optional<Chat> parent = project_chat_copy(*core, parent_chat_id ? parent_chat_id : std::string(),
                                                       project_id);
  if (!project_exists(*core, project_id)) co_return std::unexpected(CoreError::invalid(kParentProjectGoneText));
  auto canonical = co_await core->host->role<EnvironmentHost>().resolve_project_directory(std::move(folder));
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  // Replaces any "path" the caller put in the record, so that the stored one is the host's
  // canonical text, which archiving later searches by.
  managed_worktree["path"] = *canonical;

  Chat chat = new_chat_record();
  chat.id = common::text::new_uuid_v4();
  chat.project_id = project_id;
  chat.title = std::string(kWorktreeChatTitlePrefix) +
               std::string(common::text::truncate_scalars(name, kWorktreeTitleCharacters));
  chat.created_at = now_timestamp();
  if (parent) {
    chat.access = parent->access;
    chat.selection = parent->selection;
  }
  chat.extra.emplace("managedWorktree", std::move(managed_worktree));
  // The id and the JSON form have to be taken here, because the chat is moved into the apply step
  // below.
  const std::string id = chat.id;
  bj::object shown = chat_to_value(chat);
  // The undo removes by id and not by position, since chats may have been added or removed while
  // the save was under way.
  WorkspaceChange<bool> change{
      .apply = [chat = std::move(chat)](WorkspaceState& workspace) -> Result<bool> {
        workspace.chats.push_back(chat);
        return true;
      },
      .undo = [id](WorkspaceState& workspace) {
        std::erase_if(workspace.chats, [&](const Chat& made) { return made.id == id; });
      }};
  auto applied = co_await run_workspace_updater(core, std::move(change));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return shown;
}

Task<Status> archive_worktree_chats(std::shared_ptr<AppCore> core, std::string chat_id, bool archived) {
  const std::optional<Chat> chat = chat_copy(*core, chat_id);
  if (!chat) co_return std::unexpected(CoreError::invalid(kWorktreeChatGoneText));
  const bj::value* managed = chat->extra.if_contains("managedWorktree");
  // A missing record, a record that is no object and a path that is missing or no string all end
  // in the same refusal. The pointer reaches into the local `chat`, which must outlive its use.
  const bj::value* path = managed && managed->is_object() ? managed->get_object().if_contains("path") : nullptr;
  if (!path || !path->is_string()) co_return std::unexpected(CoreError::invalid(kNotManagedWorktreeText));
  // This one list serves both the checks and the apply step.
  const std::vector<std::string> chats =
      chats_in_worktree_folder(*core, chat->project_id, std::string_view(path->get_string()));
  // Restoring skips these checks, so it also works while a chat of the worktree runs.
  if (archived) {
    for (const std::string& id : chats) {
      if (chat_is_working(*core, id)) co_return std::unexpected(CoreError::invalid(kStopWorktreeChatsText));
    }
    // The host is asked by project, not by chat or folder, so the answer is not tied to this
    // worktree's chats.
    if (core->host->role<CommandJobHost>().command_jobs_running(chat->project_id)) {
      co_return std::unexpected(CoreError::invalid(kStopWorktreeChatsText));
    }
  }
  // Each chat as the change left it is kept, so the undo restores only the
  // chats nobody changed since.
  auto before = std::make_shared<std::vector<Chat>>();
  // Apply and undo share both lists, which grow in step: entry i of `before` and entry i of
  // `after` are the same chat.
  auto after = std::make_shared<std::vector<Chat>>();
  WorkspaceChange<bool> change{
      .apply = [chats, archived, before, after](WorkspaceState& workspace) -> Result<bool> {
        for (const std::string& id : chats) {
          Chat* found = find_chat(workspace, id);
          // A chat deleted since the list was made is skipped and enters neither list.
          if (!found) continue;
          before->push_back(*found);
          found->extra["worktreeArchived"] = archived;
          after->push_back(*found);
        }
        return true;
      },
      .undo = [before, after](WorkspaceState& workspace) {
        for (std::size_t i = 0; i < before->size(); ++i) {
          Chat* found = find_chat(workspace, (*before)[i].id);
          // A chat renamed after the apply step no longer equals its `after` copy, so it is left
          // alone and the rename survives.
          if (found && *found == (*after)[i]) *found = (*before)[i];
        }
      }};
  auto applied = co_await run_workspace_updater(core, std::move(change));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return Status{};
}

}  // namespace brackmoor::core
