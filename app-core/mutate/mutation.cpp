/*
 * Finds the named operation in a constant table and runs it with the steps its row asks for.
 * apply_mutation checks the lock, reads the activation, hides the browser if needed, runs the
 * operation, pauses queues, saves, and then runs the steps left in the context. It answers with
 * the sidebar alone or, after the follow-up host actions, with the whole state view.
 * MutationContext links these stages: it carries the activation into the operation and a created
 * chat's id out to the answer. An error from the lock check, the operation or the save ends the
 * request at once.
 */
#include "app-core/mutate/mutation.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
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

/// When an operation hides the shared browser before it runs.
enum class BrowserHide {
  No,
  Always,
  /// Only when the new chat is activated.
  WhenActivated,
};

/// One mutation: its name, its operation and what the mutation does around it.
struct MutationRow {
  // Views a string literal, so the names handed out by mutation_operation_names stay valid for the
  // whole run.
  std::string_view name;
  MutationOperation run = nullptr;
  /// Reads the value's "activate" (a boolean, true when absent) before it runs.
  bool reads_activation = false;
  BrowserHide hides_browser = BrowserHide::No;
  /// Pauses every chat's non-empty prompt queue once it changed models or providers.
  bool pauses_queues = false;
  /// Answers {"sidebar": …} instead of the state view, without the follow-up host actions.
  bool answers_sidebar = false;
  /// Refreshes every provider account's limits afterwards.
  bool refreshes_accounts = false;
};

// The size must match the number of rows. Too many rows do not compile, but too few would leave
// rows with an empty name and a null run, which an empty operation name would then match. Flags
// left out of a row keep the defaults of MutationRow.
constexpr std::array<MutationRow, 34> kOperations = {{
    {.name = "setup", .run = ops::setup},
    {.name = "assistant", .run = ops::assistant},
    {.name = "selection", .run = ops::selection, .pauses_queues = true},
    {.name = "chat-create", .run = ops::chat_create, .reads_activation = true,
     .hides_browser = BrowserHide::WhenActivated},
    {.name = "chat-select", .run = ops::chat_select, .hides_browser = BrowserHide::Always},
    {.name = "chat-delete", .run = ops::chat_delete},
    {.name = "chat-settings", .run = ops::chat_settings, .pauses_queues = true},
    {.name = "project", .run = ops::project, .pauses_queues = true},
    {.name = "project-select", .run = ops::project_select, .hides_browser = BrowserHide::Always},
    {.name = "project-delete", .run = ops::project_delete},
    {.name = "action-select", .run = ops::action_select},
    {.name = "provider-save", .run = ops::provider_save, .pauses_queues = true, .refreshes_accounts = true},
    {.name = "provider-delete", .run = ops::provider_delete, .pauses_queues = true, .refreshes_accounts = true},
    {.name = "model-capacity", .run = ops::model_capacity},
    {.name = "multi-model-settings", .run = ops::multi_model_settings, .pauses_queues = true},
    {.name = "native-claude-settings", .run = ops::native_claude_settings},
    {.name = "update-settings", .run = ops::update_settings},
    {.name = "skill-add", .run = ops::skill_add},
    {.name = "skill-edit", .run = ops::skill_edit},
    {.name = "skill-toggle", .run = ops::skill_toggle},
    {.name = "skill-delete", .run = ops::skill_delete},
    {.name = "mcp-save", .run = ops::mcp_save},
    {.name = "mcp-delete", .run = ops::mcp_delete},
    {.name = "memory-save", .run = ops::memory_save},
    {.name = "memory-delete", .run = ops::memory_delete},
    {.name = "context-layers", .run = ops::context_layers},
    {.name = "context-settings", .run = ops::context_settings},
    {.name = "browser-settings", .run = ops::browser_settings},
    {.name = "sidebar-settings", .run = ops::sidebar_settings},
    {.name = "sidebar-settings-fast", .run = ops::sidebar_settings, .answers_sidebar = true},
    {.name = "execution-settings", .run = ops::execution_settings},
    {.name = "subagent-settings", .run = ops::subagent_settings},
    {.name = "appearance-settings", .run = ops::appearance_settings},
    {.name = "usage-limit-settings", .run = ops::usage_limit_settings},
}};

/// The row of that exact name, or none.
const MutationRow* find_mutation_row(std::string_view operation) {
  // Compares whole names, case included, so "sidebar-settings" never matches
  // "sidebar-settings-fast". The returned pointer refers to the constant table and stays valid.
  for (const MutationRow& row : kOperations) {
    if (row.name == operation) return &row;
  }
  return nullptr;
}

/// Runs a follow-up host action and forgets its answer.
Task<void> ignore_host_action(ActionHost& host, const char* name) {
  (void)co_await run_internal_host_action(host, name, bj::object());
}

}  // namespace

// Gives the bare operation. Calling it directly skips the lock check, the queue pause, the save
// and the other steps of apply_mutation.
MutationOperation find_mutation_operation(std::string_view operation) {
  const MutationRow* row = find_mutation_row(operation);
  return row ? row->run : nullptr;
}

std::vector<std::string_view> mutation_operation_names() {
  std::vector<std::string_view> names;
  names.reserve(kOperations.size());
  for (const MutationRow& row : kOperations) names.push_back(row.name);
  return names;
}

Task<Result<common::json::OutgoingValue>> apply_mutation(std::shared_ptr<AppCore> core, std::string operation,
                                                          bj::value value) {
  // Comes first so that a locked core changes nothing, not even the shared browser, and does not
  // reveal whether the name is known.
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  // activate starts as true, which also holds for the operations whose row does not read it.
  MutationContext context{.core = core, .host = core->host, .activate = true, .created_chat_id = std::nullopt};
  const MutationRow* row = find_mutation_row(operation);

  if (row && row->reads_activation) {
    // A value that is not an object, or has no "activate", leaves the default of true. A member
    // that is present must be a boolean, so even null is refused.
    const bj::value* activate = value.is_object() ? value.get_object().if_contains("activate") : nullptr;
    if (activate) {
      if (!activate->is_bool()) co_return std::unexpected(CoreError::invalid("Chat activation must be true or false."));
      context.activate = activate->get_bool();
    }
  }
  // chat-create with activate false leaves the browser as it is, while chat-select hides it
  // whatever the value says. An unknown name has no row and hides nothing.
  const bool hides_browser = row && (row->hides_browser == BrowserHide::Always ||
                                     (row->hides_browser == BrowserHide::WhenActivated && context.activate));
  if (hides_browser) co_await hide_shared_browser(context.host->role<ActionHost>());

  if (!row) co_return std::unexpected(CoreError::invalid("Unknown setting."));
  // The operation receives references to context and value. Both live in this coroutine's frame,
  // so they outlast any suspension inside it.
  if (auto changed = co_await row->run(context, value); !changed) co_return std::unexpected(std::move(changed.error()));

  // Happens before the save, so the pause is stored together with the change that caused it. Chats
  // with no queue or an empty one keep their flag.
  if (row->pauses_queues) {
    with_workspace(*core, [](WorkspaceState& workspace) {
      for (auto& chat : workspace.chats) {
        if (chat.prompt_queue && !chat.prompt_queue->empty()) chat.queue_paused = true;
      }
    });
  }
  if (auto saved = co_await save_workspace(core); !saved) co_return std::unexpected(std::move(saved.error()));
  // Steps run one after another in the order they were added, and only once the save has
  // succeeded.
  for (const auto& step : context.after_saved) co_await step();

  // Returns before the allowance pass and both host actions, so the fast variant skips all of
  // these, but not the save or the steps after it.
  if (row->answers_sidebar) {
    bj::object answer;
    answer["sidebar"] =
        read_workspace(*core, [](const WorkspaceState& workspace) { return sidebar_to_value(workspace.sidebar); });
    co_return common::json::OutgoingValue(bj::value(std::move(answer)));
  }
  // The core is passed to the lambda as a parameter instead of being captured: a coroutine copies
  // its parameters into its own frame, while captures would be gone with the temporary lambda.
  if (core->work.allowance) {
    // A changed workspace may pause or release a chat; the pass runs on beside the answer.
    spawn_core_task(*core, [](std::shared_ptr<AppCore> core) -> Task<void> {
      (void)co_await core->work.allowance->start_allowance_waits(core);
    }(core));
  }
  // Host action answers are dropped, so an error answer from one does not turn a saved change into
  // a failed request.
  if (row->refreshes_accounts)
    co_await ignore_host_action(context.host->role<ActionHost>(), "core:account-refresh-all");
  co_await ignore_host_action(context.host->role<ActionHost>(), "core:pet-clear-missing-chat");

  // Built last, so the view is made after the follow-up actions. The id is empty unless the
  // operation created a chat.
  co_return co_await state_view_answer(core, context.created_chat_id);
}

// The core:: prefix is needed: without it the name would find this member function, which would
// call itself without end.
CoreAnswerTask MutationRunner::apply_mutation(std::shared_ptr<AppCore> core, std::string operation, bj::value value) {
  return core::apply_mutation(std::move(core), std::move(operation), std::move(value));
}

}  // namespace brackmoor::core
