// "chat-create", "chat-select", "chat-delete" and "chat-settings".
#include "app-core/core/action_host.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/subagent_service.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_base/shared_checks.h"
#include "app-core/mutate_chats/operations.h"
#include "app-core/mutate_chats/value_members.h"
#include "app-core/mutate_projects/kept_chats.h"
#include "common/text/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::core::mutations {

namespace {

constexpr std::string_view kAddProjectFirst = "Add a project first.";
constexpr std::string_view kStopChatFirst = "Stop the chat first.";
constexpr std::string_view kChatBusy = "Stop this chat before changing its model or access.";
constexpr std::string_view kFollowGlobalInMultiModel = "Turn off Multi-Model Mode before following the global model.";
constexpr std::string_view kSameRoleModels =
    "Choose a different Secondary model or effort. The same provider with a different model is fine.";
constexpr std::string_view kChatTitleLabel = "Chat title";
constexpr std::size_t kMaxChatTitle = 120;
constexpr std::string_view kDefaultChatTitle = "New chat";
// The key in a chat's extra members that holds its worktree. new_project_chat copies it from chat
// to chat.
constexpr std::string_view kManagedWorktree = "managedWorktree";

/// How long "chat-delete" waits for each stopped subagent job, and how often it looks.
constexpr std::chrono::milliseconds kJobSettleLimit{5000};

CoreError invalid(std::string_view text) { return CoreError::invalid(std::string(text)); }

/// What the deleted chats kept outside the workspace goes: their stored tool
/// results, their images and text attachments (but those a chat still there
/// names), their command jobs' records and their subagents' finished jobs.
/// What a failure leaves, the next start removes (no chat names it then).
Task<void> remove_deleted_chat_records(std::shared_ptr<AppCore> core, std::shared_ptr<DesktopHost> host,
                                       std::vector<std::string> chat_ids) {
  (void)co_await host->role<ToolResultHost>().remove_chat_tool_results(chat_ids);
  // Read only now, with the deleted chats already out of the workspace, so that just the remaining
  // chats' names protect a record. If c2 is deleted while c3 names img-1, the image stays.
  KeptChats kept = workspace_kept_chats(*core);
  (void)co_await host->role<ImageHost>().remove_chat_media(chat_ids, std::move(kept.named_records));
  co_await host->role<CommandJobHost>().remove_chat_command_jobs(chat_ids);
  if (core->subagents) (void)core->subagents->forget_chat_jobs(std::set<std::string>(chat_ids.begin(), chat_ids.end()));
}

/// The chats that exist only for the chat: its Multi-Model workers and its
/// subagents' chats, which no one else opens.
bool is_child_of(const Chat& chat, std::string_view parent_id) {
  // The parent id alone is not enough: without one of the two flags a chat with a parent is an
  // ordinary chat and is not deleted along with it.
  return (chat.multi_model_worker || chat.internal_agent) && chat.parent_chat_id == parent_id;
}

/// Whether the parent chat has a subagent job that still works.
bool has_working_subagents(AppCore& core, std::string_view chat_id) {
  if (!core.subagents) return false;
  const auto jobs = core.subagents->list_subagent_jobs(chat_id);
  return std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return is_working_subagent_status(job.status); });
}

/// The title a "chat-create" value asks for, or the default one.
Result<std::string> requested_chat_title(const bj::value& value) {
  // The default is only for a value without a title. A title that is there but blank goes to
  // required_text and is refused.
  if (const bj::value* given = member_ptr(value, "title")) return required_text(given, kChatTitleLabel, kMaxChatTitle);
  return std::string(kDefaultChatTitle);
}

/// A new chat of `project_id`; it shares the active chat's managed worktree
/// when that chat is of the same project.
Chat new_project_chat(const WorkspaceState& workspace, const std::string& project_id, std::string title,
                      std::optional<Selection> selection) {
  Chat chat = new_chat_record();
  chat.id = common::text::new_uuid_v4();
  chat.project_id = project_id;
  chat.title = std::move(title);
  // Set directly, because "inherit" is not one of the levels that parse_access_level accepts.
  chat.access = std::string(kInheritAccess);
  chat.selection = std::move(selection);
  chat.created_at = now_timestamp();
  if (workspace.active_chat_id) {
    const Chat* active = find_chat(workspace, *workspace.active_chat_id);
    // The active id may name a chat that is not found, so the pointer is tested before use. A chat
    // of another project gives no worktree, as does one without the key.
    const bj::value* worktree = active && active->project_id == chat.project_id
                                    ? active->extra.if_contains(kManagedWorktree)
                                    : nullptr;
    if (worktree) chat.extra[kManagedWorktree] = *worktree;
  }
  return chat;
}

/// The access and title a "chat-settings" value asks for (none: unchanged).
/// They need no workspace, so they are read before the lock; their refusals
/// still come after the selection's.
struct RequestedChatTexts {
  // Each member has three outcomes: an error to report later, an empty optional for "leave as it
  // is", or the new text.
  Result<std::optional<std::string>> access;
  Result<std::optional<std::string>> title;
};

RequestedChatTexts requested_chat_texts(const bj::value& value) {
  // Both start as "unchanged", so only a non-empty string in the value can alter them.
  RequestedChatTexts texts{std::optional<std::string>(), std::optional<std::string>()};
  // An empty string or a value of another type counts as not given and is not refused.
  if (const bj::value& given = member_of(value, "access"); given.is_string() && !given.get_string().empty()) {
    if (given.get_string() == kInheritAccess) {
      texts.access = std::optional<std::string>(kInheritAccess);
    } else if (auto level = parse_access_level(given)) {
      texts.access = std::optional<std::string>(std::move(*level));
    } else {
      texts.access = std::unexpected(std::move(level.error()));
    }
  }
  // Here "" leaves the title alone, while "   " is not empty, reaches required_text and is refused
  // once trimmed.
  if (const bj::value& given = member_of(value, "title"); given.is_string() && !given.get_string().empty()) {
    if (auto checked = required_text(&given, kChatTitleLabel, kMaxChatTitle)) {
      texts.title = std::optional<std::string>(std::move(*checked));
    } else {
      texts.title = std::unexpected(std::move(checked.error()));
    }
  }
  return texts;
}

/// The chat's Multi-Model pair with a new primary model, when the chat is in
/// Multi-Model Mode and a selection was asked for; none otherwise.
Result<std::optional<MultiModelConfig>> repaired_multi_model(const WorkspaceState& workspace, const Chat* chat,
                                                             const std::optional<std::optional<Selection>>& selection) {
  // The outer optional of the selection tells whether one was asked for at all. Without it, or
  // outside Multi-Model Mode, the answer is a success that holds no set-up.
  if (!chat || !chat->multi_model || !chat->multi_model->enabled || !selection) return std::nullopt;
  // An empty inner optional asks to follow the global model, which would leave the pair without a
  // primary.
  if (!*selection) return std::unexpected(invalid(kFollowGlobalInMultiModel));
  // The pair is put back into JSON so that resolve_role_pair applies the same checks as for a new
  // set-up. The stored secondary is checked again as well: if its model is no longer configured,
  // the new primary is refused too.
  const bj::value pair_value(bj::object{{"primary", selection_to_value(**selection)},
                                        {"secondary", selection_to_value(chat->multi_model->secondary)}});
  auto pair = resolve_role_pair(workspace, pair_value);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // Starting from a copy keeps the worker chat, the selection to restore and the extra members.
  // Only the two roles are replaced.
  MultiModelConfig config = *chat->multi_model;
  config.primary = std::move(pair->first);
  config.secondary = std::move(pair->second);
  return config;
}

}  // namespace

// Everything from the choice of project to the insertion happens in one step on the workspace, and
// nothing is written before all the checks have passed.
Task<Status> chat_create(MutationContext& context, const bj::value& value) {
  // Worked out before the workspace is entered, but reported only after the project check, so a
  // request with both faults hears about the project first.
  Result<std::string> title = requested_chat_title(value);
  const bool activate = context.activate;
  auto created = with_workspace(*context.core, [&](WorkspaceState& workspace) -> Result<std::string> {
    std::optional<std::string> project_id;
    // A projectId that is a string is final: if it names no project, the request is refused and
    // does not fall back to the active project.
    if (const bj::value& given = member_of(value, "projectId"); given.is_string()) {
      project_id = std::string(given.get_string());
    } else {
      project_id = workspace.active_project_id;
    }
    const Project* project = project_id ? find_project(workspace, *project_id) : nullptr;
    if (!project) return std::unexpected(invalid(kAddProjectFirst));
    if (!title) return std::unexpected(std::move(title.error()));
    // Stays empty both when no selection is given and when it is given as null, as
    // resolve_selection answers null with no selection.
    std::optional<Selection> chosen;
    if (const bj::value* given = member_ptr(value, "selection")) {
      auto resolved = resolve_selection(workspace, *given);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      chosen = std::move(*resolved);
    }

    // Must come before the activation below, because new_project_chat takes the worktree from the
    // chat that is active until now.
    Chat chat = new_project_chat(workspace, project->id, std::move(*title), std::move(chosen));
    std::string chat_id = chat.id;
    if (activate) {
      // The active chat and project change together, so that the active project is the one the
      // active chat belongs to.
      workspace.active_chat_id = chat.id;
      workspace.active_project_id = chat.project_id;
    }
    workspace.chats.push_back(std::move(chat));
    return chat_id;
  });
  if (!created) co_return std::unexpected(std::move(created.error()));
  // The id is passed on only for a chat that was not opened, and the answer then carries it as
  // "createdChatId". An opened chat is found as the active one.
  if (!activate) context.created_chat_id = std::move(*created);
  co_return Status();
}

Task<Status> chat_select(MutationContext& context, const bj::value& value) {
  // A value that is not a string becomes an empty id, and the lookup below decides what happens to
  // it.
  const std::string chat_id = value.is_string() ? std::string(value.get_string()) : std::string();
  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) -> Status {
    const Chat* chat = find_chat(workspace, chat_id);
    // A chat that is not visible gets the same sentence as one that does not exist, so it cannot
    // be selected by its id.
    if (!chat || !is_visible_chat(*chat)) return std::unexpected(invalid(kChatNotFoundText));
    workspace.active_chat_id = chat->id;
    workspace.active_project_id = chat->project_id;
    return Status();
  });
}

// Works in stages: stop the chat's work, refuse if a turn still runs, gather the child chats, take
// all of them out of the workspace, and queue the removal of their records. The workspace is not
// held across the awaits, so ids and not pointers are carried from stage to stage.
Task<Status> chat_delete(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  DesktopHost& host = *context.host;
  const std::string chat_id = value.is_string() ? std::string(value.get_string()) : std::string();

  // The chat's work is stopped before anything is checked, and stays stopped
  // when the deletion is refused.
  const std::vector<std::string> stopped = stop_chat_subagents(core.subagents.get(), chat_id, false, false);
  // The jobs are waited for one after another, each with its own limit: three jobs that do not
  // settle can take about 15 seconds. The outcome is ignored, so a slow job does not by itself
  // refuse the deletion.
  for (const std::string& job_id : stopped) {
    (void)co_await wait_for_subagent_settled(core.subagents, chat_id, job_id, kJobSettleLimit, std::nullopt);
  }
  co_await host.role<CommandJobHost>().stop_command_jobs(chat_id);
  co_await host.role<ActionHost>().release_chat(chat_id);

  // Checked after the awaits above, since a turn may have begun or ended meanwhile. A running turn
  // of the chat itself is not stopped here but refuses the deletion.
  if (is_chat_running(core, chat_id)) co_return std::unexpected(invalid(kStopChatFirst));

  // Only direct children are gathered, by one pass over the chats. Their ids are copied because
  // the loop below awaits the host.
  const std::vector<std::string> children = read_workspace(core, [&](const WorkspaceState& workspace) {
    std::vector<std::string> ids;
    for (const Chat& chat : workspace.chats) {
      if (is_child_of(chat, chat_id)) ids.push_back(chat.id);
    }
    return ids;
  });
  for (const std::string& child_id : children) {
    // One running child is enough to refuse the deletion of the parent, which is still in the
    // workspace at this point.
    if (is_chat_running(core, child_id)) co_return std::unexpected(invalid(kStopChatFirst));
    co_await host.role<CommandJobHost>().stop_command_jobs(child_id);
    host.role<ChatIndexHost>().unindex_chat(child_id);
  }

  const bool removed_any = with_workspace(core, [&](WorkspaceState& workspace) {
    const std::size_t before = workspace.chats.size();
    // Limits the removal to the first chat with this id. The predicate holds the flag by
    // reference, so the algorithm may copy the predicate without losing it.
    bool removed_chat = false;
    std::erase_if(workspace.chats, [&](const Chat& chat) {
      if (!removed_chat && chat.id == chat_id) {
        removed_chat = true;
        return true;
      }
      return std::find(children.begin(), children.end(), chat.id) != children.end();
    });
    // Only the active chat is cleared. The active project stays, so a following "chat-create"
    // without a projectId still has one to use.
    if (workspace.active_chat_id == chat_id) workspace.active_chat_id.reset();
    // Comparing sizes also catches the case where only children were found. An id that matches
    // nothing gives false, and the request still succeeds.
    return workspace.chats.size() != before;
  });
  host.role<ChatIndexHost>().unindex_chat(chat_id);
  if (removed_any) {
    // The parent comes first and the children follow, so deleting c2 with its child s2 gives
    // "c2,s2".
    std::vector<std::string> deleted{chat_id};
    deleted.insert(deleted.end(), children.begin(), children.end());
    // Queued and not run here, because the records may go only once the save has succeeded. The
    // lambda holds its own shared pointers and ids, as this coroutine may be over by then, and it
    // hands copies to the coroutine it starts.
    context.after_saved.push_back([core = context.core, host = context.host, deleted = std::move(deleted)] {
      return remove_deleted_chat_records(core, host, deleted);
    });
  }
  co_return Status();
}

// Applies a new selection, access and title as one change. All refusals come before the first
// write, so a refused request leaves the chat as it was.
Task<Status> chat_settings(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const std::string chat_id = text_member_of(value, "id");
  const bool found =
      read_workspace(core, [&](const WorkspaceState& workspace) { return find_chat(workspace, chat_id) != nullptr; });
  if (!found) co_return std::unexpected(invalid(kChatNotFoundText));
  if (is_chat_running(core, chat_id)) co_return std::unexpected(invalid(kChatBusy));
  // Subagents that still work make the chat busy even when it has no running turn of its own.
  if (has_working_subagents(core, chat_id)) co_return std::unexpected(invalid(kChatBusy));

  RequestedChatTexts texts = requested_chat_texts(value);
  co_return with_workspace(core, [&](WorkspaceState& workspace) -> Status {
    // Three cases need telling apart: unset when the value has no selection, set but empty for a
    // null that means the global model, and set with a provider and model.
    std::optional<std::optional<Selection>> new_selection;
    if (const bj::value* given = member_ptr(value, "selection")) {
      auto resolved = resolve_selection(workspace, *given);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      new_selection = std::move(*resolved);
    }
    // The order of the refusals is fixed: selection, then access, then title, and the Multi-Model
    // checks last.
    if (!texts.access) return std::unexpected(std::move(texts.access.error()));
    if (!texts.title) return std::unexpected(std::move(texts.title.error()));

    // The checks above ran under this holding of the lock, so this is the
    // chat that is written below (none when it went away before it).
    Chat* chat = find_chat(workspace, chat_id);
    // Works on a copy, so the chat is still unchanged if the pair is refused. It also accepts a
    // null chat, which is reported just below.
    auto new_multi_model = repaired_multi_model(workspace, chat, new_selection);
    if (!new_multi_model) return std::unexpected(std::move(new_multi_model.error()));
    if (!chat) return std::unexpected(invalid(kChatNotFoundText));
    if (new_selection) {
      chat->selection = std::move(*new_selection);
      // The pause belonged to the former choice, so a new selection lifts it. New access does the
      // same below, while a new title alone leaves it standing.
      chat->quota_pause.reset();
    }
    // The Result was checked above. This tests the optional inside it, which is empty unless the
    // chat is in Multi-Model Mode and got a new selection.
    if (*new_multi_model) chat->multi_model = std::move(*new_multi_model);
    if (*texts.access) {
      chat->access = std::move(**texts.access);
      chat->quota_pause.reset();
    }
    if (*texts.title) chat->title = std::move(**texts.title);
    return Status();
  });
}

}  // namespace brackmoor::core::mutations
