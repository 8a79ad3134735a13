#include "app-core/core/dispatch.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/saving.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"
#include "common/text/text.h"

#include <array>

namespace brackmoor::core {

namespace {

constexpr std::array<std::string_view, 101> kHostMethods = {
    "pets-state", "pets-configure", "pets-preview-size", "pets-remove", "pets-install", "setup-detect",
    "setup-connect", "setup-help", "native-detect", "native-pick-executable", "native-install-help",
    "native-start", "native-list", "native-write", "native-resize", "native-stop", "project-work-list",
    "project-work-get", "project-work-reports", "project-work-report", "project-work-export",
    "project-work-save", "project-work-update", "project-work-delete", "project-work-report-status",
    "project-work-report-delete", "vault-list", "vault-save", "vault-delete", "vault-trust", "vault-test",
    "mcp-status", "mcp-connect", "mcp-disconnect", "mcp-catalog", "command-list", "command-stop",
    "open-with-list", "open-with-open", "output-reveal", "activity-detail", "change-preview", "restore-change",
    "remote-state", "remote-configure", "remote-token", "remote-pair", "remote-revoke", "history-operation",
    "history-configure", "git-state", "git-connect", "git-remove", "git-enabled", "git-guide",
    "git-install-help", "git-identity", "git-link", "git-repositories", "git-clone", "git-operation",
    "host-info", "cloud-status", "cloud-save", "cloud-remove", "cloud-test", "cloud-trust", "cloud-list",
    "cloud-delete-plan", "cloud-delete", "cloud-upload", "cloud-discard-temp", "cloud-stage", "cloud-publish",
    "cloud-link-lookup", "account-limits", "account-limits-refresh", "openrouter-credits-open",
    "update-state", "update-check", "update-download", "update-cancel", "update-show-download",
    "update-install", "update-apply", "pick-directory", "pick-avatar", "pick-markdown", "discover",
    "login-browsers", "codex-login-open", "codex-login-copy", "codex-login", "pick-files", "attach-file",
    "file-record", "pick-images", "attach-image", "image-record", "metrics", "browser-preview"};

constexpr std::string_view kSharedBrowserPrefix = "shared-browser:";

const bj::object& args_object(const bj::value& args) {
  static const bj::object empty;
  const bj::object* object = args.if_object();
  return object ? *object : empty;
}

std::string text_arg(const bj::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

bool true_arg(const bj::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

std::vector<std::string> id_list(const bj::object& args, std::string_view key) {
  std::vector<std::string> ids;
  const auto* value = args.if_contains(key);
  if (!value || !value->is_array()) return ids;
  for (const auto& item : value->get_array()) {
    if (!item.is_string()) return {};
    ids.emplace_back(item.get_string());
  }
  return ids;
}

Result<bj::value> unavailable() { return std::unexpected(CoreError::invalid(kActionUnavailableText)); }

bool allowed_before_ready(std::string_view method, const bj::object& args) {
  if (method == "state" || method == "command-list" || method == "subagent-list" ||
      method == "project-work-list") {
    return true;
  }
  if (method == "shared-browser:layout") {
    const auto* visible = args.if_contains("visible");
    return visible && visible->is_bool() && !visible->get_bool();
  }
  return false;
}

void emit_app_lock(AppCore& core, const bj::value& state) {
  bj::object event;
  event["type"] = "app-lock";
  if (const bj::object* members = state.if_object()) {
    for (const auto& [key, value] : *members) {
      if (key != "type") event[key] = value;
    }
  }
  emit_core_event(core, std::move(event));
}

Task<Result<bj::value>> boot_ready(std::shared_ptr<AppCore> core) {
  auto boot = co_await core->host->app_lock().boot_ready();
  if (!boot) co_return std::unexpected(std::move(boot.error()));
  const bj::object* state = boot->if_object();
  const auto* ready = state ? state->if_contains("ready") : nullptr;
  const auto* version = state ? state->if_contains("version") : nullptr;
  if (!ready || !ready->is_bool() || !ready->get_bool() || !version || !version->is_string() ||
      version->get_string() != core->app_version) {
    co_return std::unexpected(CoreError::invalid(kReadinessNotCommittedText));
  }
  core->run.lock()->ready = true;
  if (core->allowance_waits_enabled && core->work.spawn_allowance_task) core->work.spawn_allowance_task(core);
  bj::object reply;
  reply["ready"] = true;
  reply["version"] = core->app_version;
  co_return bj::value(std::move(reply));
}

Task<Result<bj::value>> lock_unlock(std::shared_ptr<AppCore> core, const bj::object& args) {
  bj::value password(bj::string(text_arg(args, "password")));
  auto state = co_await core->host->app_lock().unlock_app(std::move(password));
  if (!state) co_return std::unexpected(std::move(state.error()));
  core->run.lock()->locked = reports_locked(*state);
  emit_app_lock(*core, *state);
  co_return std::move(*state);
}

/// Every working subagent job of the chat; the outcomes are dropped.
void stop_subagents(AppCore& core, std::string_view parent_chat_id) {
  (void)stop_chat_subagents(core.subagents.get(), parent_chat_id, false, false);
}

Task<Result<bj::value>> lock_now(std::shared_ptr<AppCore> core) {
  auto state = co_await core->host->app_lock().lock_app_now();
  if (!state) co_return std::unexpected(std::move(state.error()));

  std::vector<CancelHandle> turns;
  std::vector<WeakCancelHandle> sessions;
  {
    auto run = core->run.lock();
    run->locked = true;
    for (const auto& [chat_id, turn] : run->running) turns.push_back(turn.scope);
    sessions = std::exchange(run->session_scopes, {});
  }
  std::vector<std::string> chats;
  {
    auto inner = core->core.lock();
    for (auto& chat : inner->workspace.chats) {
      if (chat.prompt_queue && !chat.prompt_queue->empty()) chat.queue_paused = true;
      chat.quota_pause.reset();
      chats.push_back(chat.id);
    }
  }
  for (auto& scope : turns) cancel_with_reason(scope, kLockedReason);
  for (auto& weak : sessions) {
    if (auto scope = weak.lock()) cancel_with_reason(*scope, kLockedReason);
  }
  cancel_pending_user_waits(*core);
  emit_app_lock(*core, *state);

  HostActionContext hide{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                         .scope = new_cancel_scope()};
  (void)co_await core->host->actions().host_action("core:hide-private-surfaces", bj::object(), std::move(hide));
  for (auto& chat_id : chats) {
    co_await core->host->actions().release_chat(chat_id);
    stop_subagents(*core, chat_id);
  }
  HostActionContext lock_services{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                                  .scope = new_cancel_scope()};
  (void)co_await core->host->actions().host_action("core:lock-services", bj::object(), std::move(lock_services));
  (void)co_await save_workspace(core);
  co_return std::move(*state);
}

Task<Result<bj::value>> send_command(std::shared_ptr<AppCore> core, const bj::object& args) {
  const std::string chat_id = text_arg(args, "chatId");
  {
    auto inner = core->core.lock();
    if (Chat* chat = find_chat(inner->workspace, chat_id)) chat->quota_pause.reset();
  }
  std::string prompt = text_arg(args, "prompt");
  if (common::text::trim(prompt) == "/compact") {
    if (!core->work.start_chat_compaction) co_return unavailable();
    bj::object compact;
    compact["chatId"] = chat_id;
    co_return co_await core->work.start_chat_compaction(core, std::move(compact));
  }
  if (is_chat_running(*core, chat_id)) co_return std::unexpected(CoreError::invalid("This chat is already running."));
  if (!core->work.spawn_send_prompt) co_return unavailable();
  core->work.spawn_send_prompt(core, chat_id, std::move(prompt), id_list(args, "imageIds"), id_list(args, "fileIds"));
  bj::object reply;
  reply["started"] = true;
  co_return bj::value(std::move(reply));
}

Task<Result<bj::value>> stop_command(std::shared_ptr<AppCore> core, const bj::object& args) {
  const std::string chat_id = text_arg(args, "chatId");
  {
    auto inner = core->core.lock();
    if (Chat* chat = find_chat(inner->workspace, chat_id)) {
      chat->queue_paused = true;
      chat->quota_pause.reset();
    }
  }
  std::optional<CancelHandle> scope;
  {
    auto run = core->run.lock();
    if (auto found = run->running.find(chat_id); found != run->running.end()) {
      found->second.redirect = false;
      scope = found->second.scope;
    }
  }
  // The turn is cancelled before the save, so a failing disk never keeps it running.
  if (scope) cancel_with_reason(*scope, kStoppedByYouReason);
  auto saved = co_await save_workspace(core);
  stop_subagents(*core, chat_id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return bj::value(true);
}

Task<Result<bj::value>> approval_command(std::shared_ptr<AppCore> core, const bj::object& args) {
  const std::string id = text_arg(args, "id");
  std::optional<PendingApproval> pending;
  {
    auto run = core->run.lock();
    if (auto found = run->approvals.find(id); found != run->approvals.end()) {
      pending.emplace(std::move(found->second));
      run->approvals.erase(found);
    }
  }
  if (!pending) co_return std::unexpected(CoreError::invalid("This approval has expired."));
  pending->answer.send(true_arg(args, "accept"));
  bj::object event;
  event["type"] = "approval-closed";
  event["id"] = id;
  emit_core_event(*core, std::move(event));
  co_return bj::value(true);
}

Task<Result<bj::value>> chat_search(std::shared_ptr<AppCore> core, const bj::object& args) {
  const std::string chat_id = text_arg(args, "chatId");
  if (!find_chat(core->core.lock()->workspace, chat_id)) co_return std::unexpected(CoreError::invalid(kChatNotFoundText));
  co_return core->host->chat_index().search_chat(chat_id, text_arg(args, "query"), 8, 500'000, {});
}

Task<Result<bj::value>> usage_summary(std::shared_ptr<AppCore> core) {
  std::vector<Project> projects = core->core.lock()->workspace.projects;
  co_return core->host->usage().project_usage_summaries(projects);
}

Task<Result<bj::value>> through(const CoreCommand& command, std::shared_ptr<AppCore> core, std::string method,
                                const bj::object& args) {
  if (!command) co_return unavailable();
  co_return co_await command(std::move(core), std::move(method), args);
}

/// The core commands; none when `method` is not one of them.
Task<std::optional<Result<bj::value>>> core_command(std::shared_ptr<AppCore> core, const std::string& method,
                                                    const bj::value& args) {
  const bj::object& members = args_object(args);
  const CoreWork& work = core->work;
  if (method == "send") co_return co_await send_command(core, members);
  if (method == "stop") co_return co_await stop_command(core, members);
  if (method == "mutate" || method == "skill-edit") {
    if (!work.apply_mutation) co_return unavailable();
    // Operation and value are named before the await: g++ 12 destroys a
    // conditional's temporary twice inside a co_await.
    std::string operation = "skill-edit";
    bj::value value = members;
    if (method == "mutate") {
      operation = text_arg(members, "operation");
      const auto* given = members.if_contains("value");
      value = given ? *given : bj::value();
    }
    co_return co_await work.apply_mutation(core, std::move(operation), std::move(value));
  }
  if (method == "compact") {
    if (!work.start_chat_compaction) co_return unavailable();
    co_return co_await work.start_chat_compaction(core, members);
  }
  if (method == "approval") co_return co_await approval_command(core, members);
  if (method == "lock-configure") co_return co_await core->host->app_lock().configure_app_lock(args);
  if (method == "queue-edit" || method == "queue-remove" || method == "queue-prompt" || method == "queue-reorder" ||
      method == "queue-continue" || method == "steer-prompt") {
    co_return co_await through(work.prompt_queue_command, core, method, members);
  }
  if (method == "native-questions" || method == "native-question-answer") {
    co_return co_await through(work.question_command, core, method, members);
  }
  if (method == "tool-result") {
    co_return co_await core->host->tool_results().read_tool_result(text_arg(members, "id"), text_arg(members, "chatId"),
                                                                   members);
  }
  if (method == "chat-search") co_return co_await chat_search(core, members);
  if (method == "subagent-list" || method == "subagent-detail" || method == "subagent-stop") {
    co_return co_await through(work.subagent_command, core, method, members);
  }
  if (method == "usage-summary") co_return co_await usage_summary(core);
  if (method == "usage-report" || method == "usage-export-csv" || method == "usage-export-pdf") {
    co_return co_await run_host_action(core, method, args);
  }
  if (method == "project-memory-list" || method == "project-memory-save" || method == "project-memory-delete" ||
      method == "project-memory-search" || method == "project-memory-settings") {
    co_return co_await through(work.project_memory_command, core, method, members);
  }
  co_return std::nullopt;
}

}  // namespace

bool is_host_method(std::string_view method) {
  for (std::string_view name : kHostMethods) {
    if (name.size() == method.size() && name == method) return true;
  }
  return false;
}

Task<Result<common::json::OutgoingValue>> dispatch_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                               bj::value args) {
  auto lock_state = co_await core->host->app_lock().app_lock_state();
  if (!lock_state) co_return std::unexpected(std::move(lock_state.error()));
  core->run.lock()->locked = reports_locked(*lock_state);

  if (method == "lock-state") co_return std::move(*lock_state);
  if (method == "boot-ready") co_return co_await boot_ready(core);

  const bj::object& members = args_object(args);
  const bool ready = core->run.lock()->ready;
  if (!ready && !allowed_before_ready(method, members)) co_return std::unexpected(CoreError::invalid(kNotStartedText));
  if (ready && method == "lock-now") co_return co_await lock_now(core);
  if (ready && method == "lock-unlock") co_return co_await lock_unlock(core, members);

  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));

  if (method == "state") {
    // The largest and most frequent reply: written straight from the records.
    common::json::WrittenJson view{state_command_view_text(*core)};
    co_return common::json::OutgoingValue(std::move(view));
  }
  if (auto served = co_await core_command(core, method, args)) co_return std::move(*served);
  if (is_host_method(method) || method.starts_with(kSharedBrowserPrefix)) {
    co_return co_await run_host_action(core, std::move(method), std::move(args));
  }
  co_return std::unexpected(CoreError::invalid("Unknown Wrenhollow method: " + method));
}

}  // namespace brackmoor::core
