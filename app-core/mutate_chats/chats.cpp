// "chat-create", "chat-select", "chat-delete" and "chat-settings".
#include "app-core/core/action_host.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_base/shared_checks.h"
#include "app-core/mutate_chats/operations.h"
#include "app-core/mutate_chats/value_members.h"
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
constexpr std::string_view kManagedWorktree = "managedWorktree";

/// How long "chat-delete" waits for each stopped subagent job, and how often it looks.
constexpr std::chrono::milliseconds kJobSettleLimit{5000};

CoreError invalid(std::string_view text) { return CoreError::invalid(std::string(text)); }

/// Whether the parent chat has a subagent job that still works.
bool has_working_subagents(AppCore& core, std::string_view chat_id) {
  if (!core.subagents) return false;
  const auto jobs = core.subagents->list_subagent_jobs(chat_id);
  return std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return is_working_subagent_status(job.status); });
}

}  // namespace

Task<Status> chat_create(MutationContext& context, const bj::value& value) {
  auto inner = context.core->core.lock();
  WorkspaceState& workspace = inner->workspace;

  std::optional<std::string> project_id;
  if (const bj::value& given = member_of(value, "projectId"); given.is_string()) {
    project_id = std::string(given.get_string());
  } else {
    project_id = workspace.active_project_id;
  }
  const Project* project = project_id ? find_project(workspace, *project_id) : nullptr;
  if (!project) co_return std::unexpected(invalid(kAddProjectFirst));

  std::string title(kDefaultChatTitle);
  if (const bj::value* given = member_ptr(value, "title")) {
    auto checked = required_text(given, kChatTitleLabel, kMaxChatTitle);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    title = std::move(*checked);
  }
  std::optional<Selection> chosen;
  if (const bj::value* given = member_ptr(value, "selection")) {
    auto resolved = resolve_selection(workspace, *given);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    chosen = std::move(*resolved);
  }

  Chat chat = new_chat_record();
  chat.id = common::text::new_uuid_v4();
  chat.project_id = project->id;
  chat.title = std::move(title);
  chat.access = std::string(kInheritAccess);
  chat.selection = std::move(chosen);
  chat.created_at = now_timestamp();
  if (workspace.active_chat_id) {
    const Chat* active = find_chat(workspace, *workspace.active_chat_id);
    const bj::value* worktree = active && active->project_id == chat.project_id
                                    ? active->extra.if_contains(kManagedWorktree)
                                    : nullptr;
    if (worktree) chat.extra[kManagedWorktree] = *worktree;
  }

  if (context.activate) {
    workspace.active_chat_id = chat.id;
    workspace.active_project_id = chat.project_id;
  } else {
    context.created_chat_id = chat.id;
  }
  workspace.chats.push_back(std::move(chat));
  co_return Status();
}

Task<Status> chat_select(MutationContext& context, const bj::value& value) {
  const std::string chat_id = value.is_string() ? std::string(value.get_string()) : std::string();
  auto inner = context.core->core.lock();
  WorkspaceState& workspace = inner->workspace;
  const Chat* chat = find_chat(workspace, chat_id);
  if (!chat || !is_visible_chat(*chat)) co_return std::unexpected(invalid(kChatNotFoundText));
  workspace.active_chat_id = chat->id;
  workspace.active_project_id = chat->project_id;
  co_return Status();
}

Task<Status> chat_delete(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  DesktopHost& host = *context.host;
  const std::string chat_id = value.is_string() ? std::string(value.get_string()) : std::string();

  // The chat's work is stopped before anything is checked, and stays stopped
  // when the deletion is refused.
  const std::vector<std::string> stopped = stop_chat_subagents(core.subagents.get(), chat_id, false, false);
  for (const std::string& job_id : stopped) {
    (void)co_await wait_for_subagent_settled(core.subagents, chat_id, job_id, kJobSettleLimit, std::nullopt);
  }
  co_await host.command_jobs().stop_command_jobs(chat_id);
  co_await host.actions().release_chat(chat_id);

  if (is_chat_running(core, chat_id)) co_return std::unexpected(invalid(kStopChatFirst));

  std::vector<std::string> workers;
  {
    auto inner = core.core.lock();
    for (const Chat& chat : inner->workspace.chats) {
      if (chat.multi_model_worker && chat.parent_chat_id == chat_id) workers.push_back(chat.id);
    }
  }
  for (const std::string& worker_id : workers) {
    if (is_chat_running(core, worker_id)) co_return std::unexpected(invalid(kStopChatFirst));
    co_await host.command_jobs().stop_command_jobs(worker_id);
    host.chat_index().unindex_chat(worker_id);
  }

  {
    auto inner = core.core.lock();
    WorkspaceState& workspace = inner->workspace;
    bool removed_chat = false;
    std::erase_if(workspace.chats, [&](const Chat& chat) {
      if (!removed_chat && chat.id == chat_id) {
        removed_chat = true;
        return true;
      }
      return std::find(workers.begin(), workers.end(), chat.id) != workers.end();
    });
    if (workspace.active_chat_id == chat_id) workspace.active_chat_id.reset();
  }
  host.chat_index().unindex_chat(chat_id);
  co_return Status();
}

Task<Status> chat_settings(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const std::string chat_id = text_member_of(value, "id");
  {
    auto inner = core.core.lock();
    if (!find_chat(inner->workspace, chat_id)) co_return std::unexpected(invalid(kChatNotFoundText));
  }
  if (is_chat_running(core, chat_id)) co_return std::unexpected(invalid(kChatBusy));
  if (has_working_subagents(core, chat_id)) co_return std::unexpected(invalid(kChatBusy));

  auto inner = core.core.lock();
  WorkspaceState& workspace = inner->workspace;

  std::optional<std::optional<Selection>> new_selection;
  if (const bj::value* given = member_ptr(value, "selection")) {
    auto resolved = resolve_selection(workspace, *given);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    new_selection = std::move(*resolved);
  }
  std::optional<std::string> new_access;
  if (const bj::value& given = member_of(value, "access"); given.is_string() && !given.get_string().empty()) {
    if (given.get_string() == kInheritAccess) {
      new_access = std::string(kInheritAccess);
    } else {
      auto level = parse_access_level(given);
      if (!level) co_return std::unexpected(std::move(level.error()));
      new_access = std::move(*level);
    }
  }
  std::optional<std::string> new_title;
  if (const bj::value& given = member_of(value, "title"); given.is_string() && !given.get_string().empty()) {
    auto checked = required_text(&given, kChatTitleLabel, kMaxChatTitle);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    new_title = std::move(*checked);
  }

  // The lock has been held since the checks above, so this is the chat that
  // is written below (none when it went away before the lock was taken).
  Chat* chat = find_chat(workspace, chat_id);
  std::optional<MultiModelConfig> new_multi_model;
  if (chat && chat->multi_model && chat->multi_model->enabled && new_selection) {
    if (!*new_selection) co_return std::unexpected(invalid(kFollowGlobalInMultiModel));
    const bj::value pair_value(bj::object{{"primary", selection_to_value(**new_selection)},
                                          {"secondary", selection_to_value(chat->multi_model->secondary)}});
    auto pair = resolve_role_pair(workspace, pair_value);
    if (!pair) co_return std::unexpected(std::move(pair.error()));
    new_multi_model = *chat->multi_model;
    new_multi_model->primary = std::move(pair->first);
    new_multi_model->secondary = std::move(pair->second);
  }

  if (!chat) co_return std::unexpected(invalid(kChatNotFoundText));
  if (new_selection) {
    chat->selection = std::move(*new_selection);
    chat->quota_pause.reset();
  }
  if (new_multi_model) chat->multi_model = std::move(new_multi_model);
  if (new_access) {
    chat->access = std::move(*new_access);
    chat->quota_pause.reset();
  }
  if (new_title) chat->title = std::move(*new_title);
  co_return Status();
}

}  // namespace brackmoor::core::mutations
