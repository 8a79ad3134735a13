#include "app-core/mutate/mutation.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/saving.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_chats/operations.h"
#include "app-core/mutate_projects/operations.h"
#include "app-core/mutate_providers/operations.h"
#include "app-core/mutate_settings/operations.h"
#include "app-core/mutate_skills/operations.h"

#include <array>
#include <utility>

namespace brackmoor::core {

namespace {

namespace ops = mutations;

constexpr std::array<std::pair<std::string_view, MutationOperation>, 34> kOperations = {{
    {"setup", ops::setup},
    {"assistant", ops::assistant},
    {"selection", ops::selection},
    {"chat-create", ops::chat_create},
    {"chat-select", ops::chat_select},
    {"chat-delete", ops::chat_delete},
    {"chat-settings", ops::chat_settings},
    {"project", ops::project},
    {"project-select", ops::project_select},
    {"project-delete", ops::project_delete},
    {"action-select", ops::action_select},
    {"provider-save", ops::provider_save},
    {"provider-delete", ops::provider_delete},
    {"model-capacity", ops::model_capacity},
    {"multi-model-settings", ops::multi_model_settings},
    {"native-claude-settings", ops::native_claude_settings},
    {"update-settings", ops::update_settings},
    {"skill-add", ops::skill_add},
    {"skill-edit", ops::skill_edit},
    {"skill-toggle", ops::skill_toggle},
    {"skill-delete", ops::skill_delete},
    {"mcp-save", ops::mcp_save},
    {"mcp-delete", ops::mcp_delete},
    {"memory-save", ops::memory_save},
    {"memory-delete", ops::memory_delete},
    {"context-layers", ops::context_layers},
    {"context-settings", ops::context_settings},
    {"browser-settings", ops::browser_settings},
    {"sidebar-settings", ops::sidebar_settings},
    {"sidebar-settings-fast", ops::sidebar_settings},
    {"execution-settings", ops::execution_settings},
    {"subagent-settings", ops::subagent_settings},
    {"appearance-settings", ops::appearance_settings},
    {"usage-limit-settings", ops::usage_limit_settings},
}};

bool pauses_queues(std::string_view operation) {
  return operation == "project" || operation == "selection" || operation == "chat-settings" ||
         operation == "provider-save" || operation == "provider-delete" || operation == "multi-model-settings";
}

/// Runs a follow-up host action and forgets its answer.
Task<void> ignore_host_action(ActionHost& host, const char* name) {
  (void)co_await run_internal_host_action(host, name, bj::object());
}

}  // namespace

MutationOperation find_mutation_operation(std::string_view operation) {
  for (const auto& [name, run] : kOperations) {
    if (name == operation) return run;
  }
  return nullptr;
}

Task<Result<bj::value>> apply_mutation(std::shared_ptr<AppCore> core, std::string operation, bj::value value) {
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  MutationContext context{.core = core, .host = core->host, .activate = true, .created_chat_id = std::nullopt};

  if (operation == "chat-create") {
    const bj::value* activate = value.is_object() ? value.get_object().if_contains("activate") : nullptr;
    if (activate) {
      if (!activate->is_bool()) co_return std::unexpected(CoreError::invalid("Chat activation must be true or false."));
      context.activate = activate->get_bool();
    }
  }
  const bool hides_browser =
      operation == "chat-select" || operation == "project-select" || (operation == "chat-create" && context.activate);
  if (hides_browser) co_await hide_shared_browser(context.host->actions());

  const MutationOperation run = find_mutation_operation(operation);
  if (!run) co_return std::unexpected(CoreError::invalid("Unknown setting."));
  if (auto changed = co_await run(context, value); !changed) co_return std::unexpected(std::move(changed.error()));

  if (pauses_queues(operation)) {
    auto inner = core->core.lock();
    for (auto& chat : inner->workspace.chats) {
      if (chat.prompt_queue && !chat.prompt_queue->empty()) chat.queue_paused = true;
    }
  }
  if (auto saved = co_await save_workspace(core); !saved) co_return std::unexpected(std::move(saved.error()));

  if (operation == "sidebar-settings-fast") {
    bj::object answer;
    answer["sidebar"] = sidebar_to_value(core->core.lock()->workspace.sidebar);
    co_return bj::value(std::move(answer));
  }
  if (core->work.allowance) core->work.allowance->spawn_allowance_task(core);
  if (operation == "provider-save" || operation == "provider-delete") {
    co_await ignore_host_action(context.host->actions(), "core:account-refresh-all");
  }
  co_await ignore_host_action(context.host->actions(), "core:pet-clear-missing-chat");

  bj::object view = workspace_state_view(*core);
  if (context.created_chat_id) view["createdChatId"] = *context.created_chat_id;
  co_return bj::value(std::move(view));
}

CoreCommandTask MutationRunner::apply_mutation(std::shared_ptr<AppCore> core, std::string operation, bj::value value) {
  return core::apply_mutation(std::move(core), std::move(operation), std::move(value));
}

}  // namespace brackmoor::core
