// "multi-model-settings": Multi-Model Mode of one chat on or off.
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_settings/operations.h"
#include "app-core/mutate_settings/settings_values.h"

#include <utility>

namespace brackmoor::core::mutations {

namespace {

/// A running turn, or a subagent job of the chat that still works.
bool chat_is_busy(AppCore& core, std::string_view chat_id) {
  if (is_chat_running(core, chat_id)) return true;
  if (!core.subagents) return false;
  for (const SubagentJobSnapshot& job : core.subagents->list_subagent_jobs(chat_id)) {
    // A job that is still stopping counts as busy, since it has not ended yet.
    if (job.status == "running" || job.status == "stopping") return true;
  }
  return false;
}

// The roles are resolved before anything is written, so an error leaves the chat unchanged.
Status switch_on(WorkspaceState& workspace, Chat& chat, const bj::value& value) {
  auto roles = resolve_role_pair(workspace, value);
  if (!roles) return std::unexpected(std::move(roles.error()));
  const bool was_on = chat.multi_model && chat.multi_model->enabled;
  // While the mode is on, chat.selection holds the first role, not the user's earlier choice. Take
  // a chat on A, switched on with B and C, then again with D and E: the selection to restore must
  // stay A, not become B.
  std::optional<Selection> restore = was_on ? chat.multi_model->restore_selection : chat.selection;
  std::optional<std::string> worker;
  if (chat.multi_model && chat.multi_model->worker_chat_id) {
    const Chat* worker_chat = find_chat(std::as_const(workspace), *chat.multi_model->worker_chat_id);
    // The earlier worker is reused only if its chat still exists and belongs to this chat.
    if (worker_chat && worker_chat->parent_chat_id == chat.id) worker = worker_chat->id;
  }
  // Copied before the next statement moves the same role into the configuration.
  chat.selection = roles->first;
  chat.multi_model = build_multi_model_config(std::move(roles->first), std::move(roles->second), std::move(restore),
                                              std::move(worker));
  chat.quota_pause.reset();
  return {};
}

// The configuration stays in place with enabled set to false, so a later switch_on can still find
// the worker chat.
void switch_off(const WorkspaceState& workspace, Chat& chat) {
  if (!chat.multi_model) return;
  MultiModelConfig& config = *chat.multi_model;
  std::optional<Selection> restored;
  if (config.restore_selection) {
    // The saved selection is resolved again because the workspace may have changed meanwhile. If
    // that fails, the chat is left with no selection.
    auto checked = resolve_selection(workspace, bj::value(selection_to_value(*config.restore_selection)));
    if (checked) restored = std::move(*checked);
  }
  chat.selection = std::move(restored);
  chat.quota_pause.reset();
  config.enabled = false;
  config.updated_at = now_timestamp();
}

Status change_multi_model(WorkspaceState& workspace, const std::string& chat_id, bool busy, const bj::value& value) {
  Chat* chat = find_chat(workspace, chat_id);
  if (!chat || chat->internal_agent) return std::unexpected(CoreError::invalid("Open a project chat first."));
  if (busy) {
    return std::unexpected(CoreError::invalid(
        "Multi-Model settings can change only while this chat is idle. Stop or finish the current response and its "
        "worker first."));
  }
  const bj::value& enabled = member_of(value, "enabled");
  // Anything but a JSON true, a missing member included, goes on to switch_off.
  if (enabled.is_bool() && enabled.get_bool()) return switch_on(workspace, *chat, value);
  switch_off(workspace, *chat);
  return {};
}

}  // namespace

Task<Status> multi_model_settings(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const std::string chat_id = text_member_of(value, "chatId");
  const bool busy = chat_is_busy(core, chat_id);
  co_return with_workspace(
      core, [&](WorkspaceState& workspace) { return change_multi_model(workspace, chat_id, busy, value); });
}

}  // namespace brackmoor::core::mutations
