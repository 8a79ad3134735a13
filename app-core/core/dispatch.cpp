/*
 * Serves the front end's calls by name. dispatch_core_command reads the lock state from the host
 * and stores it, looks up the request's row, applies the start-up gate and then the lock gate, and
 * runs the row's command or passes the call to serve_host_action. The rows in kCoreCommands bind
 * names and gates to coroutines: some act here, others hand the arguments to optional work held in
 * core->work. Commands change the run state and the workspace in short with_run_state and
 * with_workspace steps and copy out what they need, so no await happens inside such a step.
 */
#include "app-core/core/dispatch.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/approvals.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/command_rows.h"
#include "app-core/core/desktop_methods.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "app-core/core/tool_result_host.h"
#include "common/text/text.h"

#include <array>

namespace brackmoor::core {

namespace {

// A missing key and a value of another type both read as empty text, so a caller cannot tell them
// from an argument sent empty.
std::string text_arg(const bj::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Only the boolean true counts: a missing key, the text "true" and the number 1 all read as false.
bool true_arg(const bj::object& args, std::string_view key) {
  const auto* value = args.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

// The refusal for a command whose work was not supplied to this core.
Result<bj::value> unavailable() { return std::unexpected(CoreError::invalid(kActionUnavailableText)); }

// Sends the host's lock state to the page as an event; a state that is no object gives an event
// with nothing but its type.
void emit_app_lock(AppCore& core, const bj::value& state) {
  bj::object event;
  event["type"] = page_event("app-lock");
  if (const bj::object* members = state.if_object()) {
    for (const auto& [key, value] : *members) {
      // A "type" member in the host's state must not replace the event's own, because
      // emit_core_event lets events through a locked app by that type.
      if (key != "type") event[key] = value;
    }
  }
  emit_core_event(core, std::move(event));
}

// Records that the front end is ready, but only after the host confirms it for this very app
// version; until then the dispatcher keeps refusing rows that are not open before readiness.
Task<Result<bj::value>> boot_ready(std::shared_ptr<AppCore> core) {
  auto boot = co_await core->host->role<AppLockHost>().boot_ready();
  if (!boot) co_return std::unexpected(std::move(boot.error()));
  const bj::object* state = boot->if_object();
  const auto* ready = state ? state->if_contains("ready") : nullptr;
  const auto* version = state ? state->if_contains("version") : nullptr;
  // Both members must be present and of the right type: {"ready": true} without a version is
  // refused just as a version that differs from app_version is.
  if (!ready || !ready->is_bool() || !ready->get_bool() || !version || !version->is_string() ||
      version->get_string() != core->app_version) {
    co_return std::unexpected(CoreError::invalid(kReadinessNotCommittedText));
  }
  with_run_state(*core, [](RunState& run) { run.ready = true; });
  // Started only once readiness is recorded, and only when waits are enabled and the allowance
  // work was supplied.
  if (core->allowance_waits_enabled && core->work.allowance) core->work.allowance->spawn_allowance_task(core);
  bj::object reply;
  reply["ready"] = true;
  reply["version"] = core->app_version;
  reply["bootId"] = core->boot_id;
  co_return bj::value(std::move(reply));
}

// Unlocks through the host, then brings the core's lock flag and the page in line with the state
// that comes back.
Task<Result<bj::value>> lock_unlock(std::shared_ptr<AppCore> core, const bj::object& args) {
  bj::value password(bj::string(text_arg(args, "password")));
  auto state = co_await core->host->role<AppLockHost>().unlock_app(std::move(password));
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The flag follows what the host reports, not the mere success of the call: a returned state
  // that still says locked keeps the core locked.
  set_app_locked(*core, reports_locked(*state));
  emit_app_lock(*core, *state);
  co_return std::move(*state);
}

/// Every working subagent job of the chat; the outcomes are dropped.
void stop_subagents(AppCore& core, std::string_view parent_chat_id) {
  (void)stop_chat_subagents(core.subagents.get(), parent_chat_id, false, false);
}

/// The running turns' scopes and the sessions' scopes that a lock cancels.
struct LockedOutScopes {
  // Strong handles, copied from the running turns, so each scope can still be cancelled after its
  // turn has left the running list.
  std::vector<CancelHandle> turns;
  // Weak handles: a session that has ended in the meantime fails to lock and is skipped.
  std::vector<WeakCancelHandle> sessions;
};

// Locks the host first, so a failure there leaves the core as it was. Then it marks the run state
// locked, pauses the chats, cancels the running work, tells the page, and lets the host hide,
// release and lock what it holds. The order matters: the flag is set before anything is cancelled,
// so work that reacts to its cancel already finds the app locked.
Task<Result<bj::value>> lock_now(std::shared_ptr<AppCore> core) {
  auto state = co_await core->host->role<AppLockHost>().lock_app_now();
  if (!state) co_return std::unexpected(std::move(state.error()));

  // Setting the flag and collecting the scopes is one step, so no turn can join the running list
  // between the two and be missed.
  LockedOutScopes scopes = with_run_state(*core, [](RunState& run) {
    run.locked = true;
    LockedOutScopes taken;
    for (const auto& [chat_id, turn] : run.running) taken.turns.push_back(turn.scope);
    // The exchange leaves the session list empty, so a later lock does not cancel the same
    // sessions again.
    taken.sessions = std::exchange(run.session_scopes, {});
    return taken;
  });
  // The ids are copied out because the loop further down awaits the host for each chat, which must
  // not happen while the workspace is held.
  std::vector<std::string> chats = with_workspace(*core, [](WorkspaceState& workspace) {
    std::vector<std::string> ids;
    for (auto& chat : workspace.chats) {
      // Only a chat with prompts waiting is marked paused; an empty or absent queue keeps its flag
      // as it was. The quota pause is dropped for every chat.
      if (chat.prompt_queue && !chat.prompt_queue->empty()) chat.queue_paused = true;
      chat.quota_pause.reset();
      ids.push_back(chat.id);
    }
    return ids;
  });
  // Cancelled after the run-state step has ended, so whatever a cancel sets off can enter the run
  // state itself.
  for (auto& scope : scopes.turns) cancel_with_reason(scope, kLockedReason);
  for (auto& weak : scopes.sessions) {
    if (auto scope = weak.lock()) cancel_with_reason(*scope, kLockedReason);
  }
  cancel_pending_user_waits(*core);
  // The page hears of the lock before the host calls below, which may take their time.
  emit_app_lock(*core, *state);

  // A fresh scope, apart from the ones just cancelled, so this action does not start out
  // cancelled.
  HostActionContext hide{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                         .scope = new_cancel_scope()};
  (void)co_await core->host->role<ActionHost>().host_action("core:hide-private-surfaces", bj::object(),
                                                            std::move(hide));
  for (auto& chat_id : chats) {
    // Chats are released one after another, and each chat's subagents are stopped once the host
    // has let that chat go.
    co_await core->host->role<ActionHost>().release_chat(chat_id);
    stop_subagents(*core, chat_id);
  }
  HostActionContext lock_services{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                                  .scope = new_cancel_scope()};
  (void)co_await core->host->role<ActionHost>().host_action("core:lock-services", bj::object(),
                                                            std::move(lock_services));
  (void)co_await save_workspace(core);
  // The outcomes of the two host actions and of the save were dropped on purpose of the reply: the
  // lock already holds in the run state, and the caller gets the host's lock state whatever they
  // returned.
  co_return std::move(*state);
}

/// "state": the largest and most frequent reply, written straight from the
/// records on the blocking pool, and shared by the answers that wait to be
/// written while the workspace and its running chats stay as they were.
CoreAnswerTask state_command(CommandCall call) {
  std::shared_ptr<const std::string> view = co_await shared_state_command_view(std::move(call.core));
  // The text stays empty and the shared pointer carries the view, so callers answered from the
  // same view do not each copy it.
  co_return common::json::OutgoingValue(common::json::WrittenJson{.text = {}, .shared = std::move(view)});
}

/// "lock-state": the lock state the dispatcher has just read.
CoreAnswerTask lock_state_command(CommandCall call) { co_return common::json::OutgoingValue(call.lock_state); }

CoreAnswerTask boot_ready_command(CommandCall call) { co_return as_reply(co_await boot_ready(std::move(call.core))); }

CoreAnswerTask lock_now_command(CommandCall call) { co_return as_reply(co_await lock_now(std::move(call.core))); }

CoreAnswerTask lock_unlock_command(CommandCall call) {
  // The call lives in this coroutine's frame until the await ends, so the argument object passed
  // by reference outlives lock_unlock's use of it.
  co_return as_reply(co_await lock_unlock(std::move(call.core), args_object(call.args)));
}

// Starts a turn, or a compaction when the prompt is exactly "/compact". The chat's quota pause is
// lifted first, even when the request is then refused.
Task<Result<bj::value>> send_command(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  const bj::object& args = args_object(value);
  const std::string chat_id = text_arg(args, "chatId");
  with_workspace(*core, [&](WorkspaceState& workspace) {
    if (Chat* chat = find_chat(workspace, chat_id)) chat->quota_pause.reset();
  });
  std::string prompt = text_arg(args, "prompt");
  // Surrounding white space is ignored, so " /compact " starts a compaction, while "/compact now"
  // is sent as an ordinary prompt. This branch comes before the running check, which therefore
  // does not apply to a compaction.
  if (common::text::trim(prompt) == "/compact") {
    if (!core->work.compaction) co_return unavailable();
    bj::object compact;
    compact["chatId"] = chat_id;
    co_return co_await core->work.compaction->start_chat_compaction(core, std::move(compact));
  }
  if (is_chat_running(*core, chat_id)) co_return std::unexpected(CoreError::invalid("This chat is already running."));
  if (!core->work.turns) co_return unavailable();
  // The turn is only spawned here; "started" in the reply means it was handed over, not that it
  // has finished.
  core->work.turns->spawn_send_prompt(core, chat_id, std::move(prompt), read_id_list(args.if_contains("imageIds")),
                                      read_id_list(args.if_contains("fileIds")));
  bj::object reply;
  reply["started"] = true;
  co_return bj::value(std::move(reply));
}

// Stops the chat's turn and subagents and pauses its queue, so the next queued prompt does not
// follow the stopped one. The pause is set even when no turn is running.
Task<Result<bj::value>> stop_command(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  const std::string chat_id = text_arg(args_object(value), "chatId");
  with_workspace(*core, [&](WorkspaceState& workspace) {
    if (Chat* chat = find_chat(workspace, chat_id)) {
      chat->queue_paused = true;
      chat->quota_pause.reset();
    }
  });
  // The scope is copied out and cancelled after this step; a chat without a running turn gives no
  // scope, and the rest of the stop still runs.
  std::optional<CancelHandle> scope = with_run_state(*core, [&](RunState& run) -> std::optional<CancelHandle> {
    auto found = run.running.find(chat_id);
    if (found == run.running.end()) return std::nullopt;
    // Cleared in the same step that takes the scope, so whoever looks at the turn after the cancel
    // finds no redirect pending.
    found->second.redirect = false;
    return found->second.scope;
  });
  // The turn is cancelled before the save, so a failing disk never keeps it running.
  if (scope) cancel_with_reason(*scope, kStoppedByYouReason);
  // The result is kept back until the subagents are stopped as well; only then is a failed save
  // reported.
  auto saved = co_await save_workspace(core);
  stop_subagents(*core, chat_id);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return bj::value(true);
}

/// "mutate": the operation and value named in the arguments.
CoreAnswerTask mutate_command(CommandCall call) {
  std::shared_ptr<AppCore> core = std::move(call.core);
  if (!core->work.mutations) co_return as_reply(unavailable());
  const bj::object& args = args_object(call.args);
  // Operation and value are named before the await: g++ 12 destroys a
  // conditional's temporary twice inside a co_await.
  std::string operation = text_arg(args, "operation");
  const auto* given = args.if_contains("value");
  // An absent "value" reaches the mutation as null.
  bj::value operand = given ? *given : bj::value();
  co_return co_await core->work.mutations->apply_mutation(core, std::move(operation), std::move(operand));
}

/// "skill-edit": the "skill-edit" mutation with the arguments as its value.
CoreAnswerTask skill_edit_command(CommandCall call) {
  std::shared_ptr<AppCore> core = std::move(call.core);
  if (!core->work.mutations) co_return as_reply(unavailable());
  // The whole argument object is copied as the operand; unlike "mutate", nothing is unpacked from
  // it.
  bj::value operand = args_object(call.args);
  co_return co_await core->work.mutations->apply_mutation(core, "skill-edit", std::move(operand));
}

// Answers one waiting approval and tells the page that it is closed.
Task<Result<bj::value>> approval_command(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  const bj::object& args = args_object(value);
  const std::string id = text_arg(args, "id");
  std::optional<PendingApproval> pending = with_run_state(*core, [&](RunState& run) -> std::optional<PendingApproval> {
    auto found = run.approvals.find(id);
    if (found == run.approvals.end()) return std::nullopt;
    // Taking and erasing the entry in one step means an id can be answered once: a second answer
    // finds nothing and gets the expired text.
    PendingApproval taken = std::move(found->second);
    run.approvals.erase(found);
    return taken;
  });
  if (!pending) co_return std::unexpected(CoreError::invalid(kApprovalExpiredText));
  // Anything but a boolean true in "accept" declines, a missing member included.
  pending->answer.send(true_arg(args, "accept"));
  bj::object event;
  event["type"] = page_event("approval-closed");
  event["id"] = id;
  emit_core_event(*core, std::move(event));
  co_return bj::value(true);
}

/// "pending-approvals": the approvals waiting, as "native-questions" lists the questions.
CoreAnswerTask pending_approvals_command(CommandCall call) {
  co_return common::json::OutgoingValue(bj::value(pending_approvals(*call.core)));
}

Task<Result<bj::value>> lock_configure_command(std::shared_ptr<AppCore> core, const std::string&,
                                               const bj::value& value) {
  // The arguments go to the host unchanged. No lock flag is set and no event is sent here; the
  // dispatcher reads the lock state afresh on the next call.
  co_return co_await core->host->role<AppLockHost>().configure_app_lock(value);
}

Task<Result<bj::value>> tool_result_command(std::shared_ptr<AppCore> core, const std::string&,
                                            const bj::value& value) {
  const bj::object& args = args_object(value);
  co_return co_await core->host->role<ToolResultHost>().read_tool_result(text_arg(args, "id"), text_arg(args, "chatId"),
                                                                         args);
}

/// Hands the command to `operation` of the core work in `slot`; not
/// available when that work was not supplied.
template <auto slot, auto operation>
CoreAnswerTask handed_on(CommandCall call) {
  // `slot` picks the work and `operation` the method on it. For "queue-edit" this becomes
  // core->work.prompt_queue->edit_queued_prompt(core, args).
  auto* work = (call.core->work.*slot).get();
  if (!work) co_return as_reply(unavailable());
  // call.core is passed on but not moved out: `work` is a raw pointer into the core, and the call
  // in this frame keeps that core alive during the await.
  co_return as_reply(co_await (work->*operation)(call.core, args_object(call.args)));
}

// Gates of the core's commands: most are served once the front end is
// ready, refused while the app is locked and held while an update installs.
// A stop and the answers to what waits on the person keep a pool of their
// own, so they are served while long work fills the ordinary one.
constexpr RequestGates kCommandWhenReady{};
// Sets the admission alone; the other gates keep their defaults.
constexpr RequestGates kUrgentWhenReady{.admission = Admission::Urgent};
// For "stop", which must also get through while an update installs.
constexpr RequestGates kUrgentDuringUpdate{.update = UpdateGate::Passes, .admission = Admission::Urgent};

// Spelled-out gates stand in the order before-ready, lock, update, admission, and an admission
// left off takes its default. The four lock and start-up commands at the top are served while
// locked, as they are how a page learns of the lock or leaves it; "state" is open before readiness
// but refused while locked. The array size must follow the rows: too small does not compile, too
// large leaves blank rows at the end.
constexpr std::array<CommandRow, 22> kCoreCommands = {{
    {"lock-state", {BeforeReady::Yes, LockGate::Served, UpdateGate::Status}, lock_state_command},
    {"boot-ready", {BeforeReady::Yes, LockGate::Served, UpdateGate::Held}, boot_ready_command},
    {"lock-now", {BeforeReady::No, LockGate::Served, UpdateGate::Passes, Admission::Urgent}, lock_now_command},
    {"lock-unlock", {BeforeReady::No, LockGate::Served, UpdateGate::Held}, lock_unlock_command},
    {"state", {BeforeReady::Yes, LockGate::Refused, UpdateGate::Status}, state_command},
    {"send", kCommandWhenReady, answered<send_command>},
    {"stop", kUrgentDuringUpdate, answered<stop_command>},
    {"mutate", kCommandWhenReady, mutate_command},
    {"skill-edit", kCommandWhenReady, skill_edit_command},
    {"compact", kCommandWhenReady, handed_on<&CoreWork::compaction, &ChatCompaction::start_chat_compaction>},
    {"approval", kUrgentWhenReady, answered<approval_command>},
    {"pending-approvals", kCommandWhenReady, pending_approvals_command},
    {"lock-configure", kCommandWhenReady, answered<lock_configure_command>},
    {"queue-edit", kCommandWhenReady, handed_on<&CoreWork::prompt_queue, &PromptQueueCommands::edit_queued_prompt>},
    {"queue-remove", kCommandWhenReady, handed_on<&CoreWork::prompt_queue, &PromptQueueCommands::remove_queued_prompt>},
    {"queue-prompt", kCommandWhenReady, handed_on<&CoreWork::prompt_queue, &PromptQueueCommands::queue_prompt>},
    {"queue-reorder", kCommandWhenReady, handed_on<&CoreWork::prompt_queue, &PromptQueueCommands::reorder_queue>},
    {"queue-continue", kCommandWhenReady, handed_on<&CoreWork::prompt_queue, &PromptQueueCommands::continue_queue>},
    {"steer-prompt", kCommandWhenReady, handed_on<&CoreWork::prompt_queue, &PromptQueueCommands::steer_prompt>},
    {"native-questions", kCommandWhenReady, handed_on<&CoreWork::questions, &QuestionCommands::pending_questions>},
    {"native-question-answer", kUrgentWhenReady, handed_on<&CoreWork::questions, &QuestionCommands::answer_question>},
    {"tool-result", kCommandWhenReady, answered<tool_result_command>},
}};

/// Whether the request may be served before the front end said "boot-ready".
bool served_before_ready(const DispatchRow* row, const bj::value& args) {
  // A name without a row is not served early, so before readiness it gets the "not started" text
  // and not the "unknown method" one.
  if (!row) return false;
  switch (row->gates.before_ready) {
    case BeforeReady::Yes:
      return true;
    case BeforeReady::WhenHidden: {
      const auto* visible = args_object(args).if_contains("visible");
      // Needs an explicit boolean false: without "visible" the request counts as one for a visible
      // window and has to wait.
      return visible && visible->is_bool() && !visible->get_bool();
    }
    case BeforeReady::No:
      break;
  }
  return false;
}

}  // namespace

std::vector<CommandRow> core_command_rows() { return {kCoreCommands.begin(), kCoreCommands.end()}; }

// Takes the units by value, so the placeholder unit can go in front without touching the caller's
// list. The core's own rows travel separately from the units.
Result<std::shared_ptr<const UnitTables>> build_core_tables(std::vector<Unit> units) {
  units.insert(units.begin(), desktop_method_placeholders());
  return build_unit_tables(core_command_rows(), std::move(units));
}

Task<Result<common::json::OutgoingValue>> dispatch_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                               bj::value args) {
  // Asked of the host for each request; when the host cannot tell, the request is refused before
  // any gate is looked at.
  auto lock_state = co_await core->host->role<AppLockHost>().app_lock_state();
  if (!lock_state) co_return std::unexpected(std::move(lock_state.error()));
  // Stored before the gates, since ensure_core_unlocked and the event functions go by the core's
  // own flag.
  set_app_locked(*core, reports_locked(*lock_state));

  // Only the start-up and lock gates are applied below; the row's update and admission gates are
  // not consulted here.
  const DispatchRow* row = core->tables->find_request(method);
  const bool ready = with_run_state(*core, [](RunState& run) { return run.ready; });
  if (!ready && !served_before_ready(row, args)) co_return std::unexpected(CoreError::invalid(kNotStartedText));
  // An unknown name passes the lock gate too, so a locked app answers it with the lock refusal and
  // does not reveal whether the method exists.
  if (!row || row->gates.lock == LockGate::Refused) {
    if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  }
  if (!row) co_return std::unexpected(CoreError::invalid("Unknown Wrenhollow method: " + method));
  if (row->command) {
    // Named first: g++ 12 destroys a brace-initialised temporary of a co_await twice.
    CommandCall call{.core = core, .method = method, .args = args, .lock_state = *lock_state};
    co_return co_await row->command(std::move(call));
  }
  // A row without a command of its own names a host method.
  co_return co_await serve_host_action(core, std::move(method), std::move(args));
}

}  // namespace brackmoor::core
