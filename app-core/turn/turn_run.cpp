#include "app-core/turn/turn_run.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_job_host.h"
#include "app-core/core/events.h"
#include "app-core/core/local_history_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/queue_drain.h"
#include "app-core/core/saving.h"
#include "app-core/turn/model_rounds.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/turn_parts.h"
#include "app-core/turn/turn_saves.h"
#include "app-core/turn/turn_state.h"
#include "app-core/turn/turn_waits.h"
#include "common/async/oneshot.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <utility>

namespace brackmoor::core {

namespace turn_run_steps {

/// {"type", "chatId", "messageId", "state"} and then `after`'s members
/// through the core's events, done once the window has it.
Task<void> announce(std::shared_ptr<AppCore> core, std::string_view type, const TurnState& turn,
                    bj::object after = {}) {
  bj::object event;
  event.reserve(4);
  event.emplace("type", type);
  event.emplace("chatId", turn.chat_id);
  event.emplace("messageId", turn.message_id);
  co_await send_state_event(std::move(core), std::move(event), std::move(after));
}

/// Hands a copy of the chat, taken under the core lock, to the search index.
void index_turn_chat(AppCore& core, const std::string& chat_id) {
  std::optional<Chat> copy = read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Chat> {
    const Chat* chat = find_chat(workspace, chat_id);
    return chat ? std::optional<Chat>(*chat) : std::nullopt;
  });
  if (copy) core.host->role<ChatIndexHost>().index_chat(std::move(*copy));
}

/// Takes a local-history checkpoint of the turn's project.
Task<Status> take_checkpoint(std::shared_ptr<TurnState> turn, const char* label) {
  AppCore& core = *turn->core;
  ProjectRef project{.id = turn->project.id, .name = turn->project.name, .root = turn->project.path};
  co_return co_await core.host->role<LocalHistoryHost>().checkpoint_local_history(std::move(project), turn->chat_id,
                                                                                   label);
}

/// A checkpoint's failure becomes a "history-warning".
void warn_of_checkpoint(const std::shared_ptr<TurnState>& turn, const Status& taken) {
  if (taken) return;
  bj::object warning;
  warning.emplace("type", page_event("history-warning"));
  warning.emplace("message", taken.error().display());
  apply_native_event(turn, std::move(warning));
}

Task<void> checkpoint(const std::shared_ptr<TurnState>& turn, const char* label) {
  const Status taken = co_await take_checkpoint(turn, label);
  warn_of_checkpoint(turn, taken);
}

/// Starts a checkpoint in a task of its own; its outcome comes back through
/// the receiver.
common::async::OneShotReceiver<Status> start_checkpoint(const std::shared_ptr<TurnState>& turn, const char* label) {
  return spawn_core_result(*turn->core, take_checkpoint(turn, label));
}

/// Runs the rounds; an exception thrown inside them is the rounds' failure
/// with the internal-error text, unless the core itself is broken (none).
Task<std::optional<Status>> guarded_rounds(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> prepared) {
  std::shared_ptr<TurnState> turn = prepared->turn;
  bool thrown = false;
  std::optional<Status> rounds;
  try {
    rounds = co_await run_model_rounds(core, std::move(prepared));
  } catch (...) {
    thrown = true;
  }
  if (!thrown) co_return rounds;
  if (!core_is_healthy(*core) || turn->failure_text.poisoned()) co_return std::nullopt;
  record_turn_failure(*turn, kInternalErrorStoppedText);
  co_return Status{std::unexpected(CoreError::service(kInternalErrorStoppedText))};
}

/// What the outcome depends on besides the rounds' result.
struct TurnFacts {
  bool allowance_paused = false;
  bool redirected = false;
  std::optional<std::string> stop_reason;
};

TurnFacts read_turn_facts(AppCore& core, const TurnState& turn) {
  return with_workspace_and_run(core, [&](WorkspaceState& workspace, RunState& run) {
    TurnFacts facts;
    if (auto found = run.running.find(turn.chat_id); found != run.running.end()) {
      facts.redirected = found->second.redirect;
    }
    const Chat* chat = find_chat(workspace, turn.chat_id);
    if (!chat) return facts;
    facts.allowance_paused = chat->quota_pause.has_value();
    const Message* message = find_message(*chat, turn.message_id);
    const bj::value* reason = message ? message->extra.if_contains("stopReason") : nullptr;
    if (reason && reason->is_string()) facts.stop_reason = std::string(reason->get_string());
    return facts;
  });
}

/// The final status and notice of the message, by the first matching row.
std::pair<const char*, const char*> final_status(bool cancelled, const TurnFacts& facts,
                                                 const std::optional<std::string>& error) {
  if (cancelled && facts.allowance_paused) return {"paused", kAllowancePausedNotice};
  if (facts.redirected) return {"interrupted", kRedirectedNotice};
  if (!error) return {"completed", nullptr};
  return {"failed", nullptr};
}

/// Writes the outcome into the chat; whether the next queued prompt may
/// start, or none when the chat is gone.
std::optional<bool> settle_chat(AppCore& core, const TurnState& turn, bool cancelled, const TurnFacts& facts,
                                const std::optional<std::string>& error) {
  return with_workspace(core, [&](WorkspaceState& workspace) -> std::optional<bool> {
    Chat* chat = find_chat(workspace, turn.chat_id);
    if (!chat) return std::nullopt;
    const auto [status, notice] = final_status(cancelled, facts, error);
    if (Message* message = find_message(*chat, turn.message_id)) {
      message->error = error;
      message->status = status;
      if (notice) message->extra["pauseNotice"] = notice;
    }
    if (error) chat->queue_paused = true;
    if (!(cancelled && facts.allowance_paused)) chat->quota_pause.reset();
    return !turn.internal_agent && !error && !chat->quota_pause.has_value();
  });
}

}  // namespace turn_run_steps

std::string stop_reason_text(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string(kStoppedByYouReason);
}

std::optional<std::string> turn_error_text(const Status& rounds, const std::optional<std::string>& recorded_failure,
                                           bool cancelled, bool allowance_paused, bool redirected,
                                           const std::optional<std::string>& stop_reason,
                                           const std::optional<std::string>& scope_reason) {
  if (rounds) return std::nullopt;
  if (recorded_failure) return recorded_failure;
  if (cancelled) {
    if (allowance_paused || redirected) return std::nullopt;
    // A stop without a recorded reason names what stopped it: the app lock
    // or shutdown cancel with their own texts, a plain stop with none.
    return stop_reason_text(stop_reason ? stop_reason : scope_reason);
  }
  return rounds.error().display();
}

Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> prepared) {
  namespace steps = turn_run_steps;
  std::shared_ptr<TurnState> turn = prepared->turn;

  steps::index_turn_chat(*core, turn->chat_id);
  begin_turn_parts(turn, prepared->prompt_text);
  {
    // The view "started" carries is written on the blocking pool while the
    // save waits for the disk; the event goes once both are done.
    std::optional<common::async::OneShotReceiver<std::shared_ptr<const std::string>>> view;
    (void)co_await save_workspace_while_written(core, [&] { view = hold_state_view(*core); });
    co_await steps::announce(core, page_event("started"), *turn);
  }
  announce_turn_wait(*turn, TurnWait::Checkpoint);
  co_await steps::checkpoint(turn, kCheckpointBefore);

  std::optional<Status> rounds = co_await steps::guarded_rounds(core, std::move(prepared));
  // A broken core ends the session; nothing here may touch it again, nor a
  // window's end save into it.
  if (!rounds) {
    end_turn_saves(*turn);
    co_return;
  }

  const bool cancelled = is_cancelled(turn->cancel);
  const steps::TurnFacts facts = steps::read_turn_facts(*core, *turn);
  const std::optional<std::string> error =
      turn_error_text(*rounds, turn_failure(*turn), cancelled, facts.allowance_paused, facts.redirected,
                      facts.stop_reason, cancel_reason(turn->cancel));
  if (error) {
    bj::object event;
    event.emplace("type", page_event("error"));
    event.emplace("message", *error);
    apply_native_event(turn, std::move(event));
  }

  co_await run_parts_at_end(turn, *rounds && !cancelled);
  if (turn->internal_agent) co_await core->host->role<CommandJobHost>().stop_command_jobs(turn->chat_id);
  // The closing checkpoint reads the project's files and the save writes the
  // workspace: neither waits for the other, and both end before "finished".
  // Its warning, if any, still comes before "finished" and changes no record
  // that the save writes.
  common::async::OneShotReceiver<Status> closing = steps::start_checkpoint(
      turn, cancelled ? kCheckpointStopped : (*rounds ? kCheckpointFinished : kCheckpointFailed));

  // The final save below writes everything the turn did: no window of its own waits any more.
  end_turn_saves(*turn);
  const std::optional<bool> next_prompt = steps::settle_chat(*core, *turn, cancelled, facts, error);
  // As at the start, the view "finished" carries is written during the save.
  std::optional<common::async::OneShotReceiver<std::shared_ptr<const std::string>>> view;
  if (next_prompt) {
    (void)co_await save_workspace_while_written(core, [&] { view = hold_state_view(*core); });
    // The settled chat goes to the search index once it is saved, as it then
    // stands: its run's commit would otherwise share the disk with the save
    // that "finished" waits for, and the chat as it stands is never older
    // than what another change meanwhile handed to the index.
    steps::index_turn_chat(*core, turn->chat_id);
  }
  // No outcome only when the engine stops under the turn: nothing is left to warn.
  const std::optional<Status> taken = co_await closing.receive();
  if (taken) steps::warn_of_checkpoint(turn, *taken);
  // The entry goes also when the chat was deleted meanwhile: a stale entry
  // would keep every "finish active work first" check refusing.
  with_run_state(*core, [&](RunState& run) { run.running.erase(turn->chat_id); });
  if (next_prompt) {
    // Whether the chat's queue now moves by itself: the window cannot tell
    // from the view alone (an agent's chat, an allowance pause, a failure).
    const bool drains = *next_prompt && core->work.drain;
    bj::object after;
    after.emplace("queueDrains", drains);
    co_await steps::announce(core, page_event("finished"), *turn, std::move(after));
    view.reset();
    if (drains) core->work.drain->spawn_queue_drain(core, turn->chat_id);
  }
  end_active_work(*core);
}

Task<void> TurnRunner::run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> turn) {
  return core::run_chat_turn(std::move(core), std::move(turn));
}

}  // namespace brackmoor::core
