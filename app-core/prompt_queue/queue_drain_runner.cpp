#include "app-core/prompt_queue/queue_drain_runner.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/prompt_queue/prompt_queue_edits.h"
#include "app-core/prompt_queue/queue_events.h"
#include "app-core/turn/turn_start.h"

#include <optional>
#include <utility>

namespace brackmoor::core {

namespace queue_drain_steps {

/// The chat's place in the run state's draining set, from the gate to the
/// drain's end; it is given up also when the drain is dropped unfinished.
class DrainingMark {
 public:
  DrainingMark(std::shared_ptr<AppCore> core, std::string chat_id)
      : core_(std::move(core)), chat_id_(std::move(chat_id)) {}
  DrainingMark(DrainingMark&&) = delete;
  ~DrainingMark() {
    with_run_state(*core_, [&](RunState& run) { run.draining.erase(chat_id_); });
  }

 private:
  std::shared_ptr<AppCore> core_;
  std::string chat_id_;
};

/// Step 1: no drain while the core is not ready, locked or closing, while
/// the chat runs a turn or while another drain of the chat is under way.
bool enter_drain(AppCore& core, const std::string& chat_id) {
  return with_run_state(core, [&](RunState& run) {
    if (!run.ready || run.locked || run.closing || run.running.contains(chat_id) || run.draining.contains(chat_id)) {
      return false;
    }
    run.draining.insert(chat_id);
    return true;
  });
}

/// A taken prompt given back to the head of its queue when the drain is
/// dropped before the turn's commit let go of it (its task abandoned at an
/// await): the run state's copy would otherwise stay held for good, and the
/// chat's next take would write over it. Once the commit or a put-back let
/// go of it, this does nothing.
class TakenPromptHold {
 public:
  TakenPromptHold(std::shared_ptr<AppCore> core, std::string chat_id)
      : core_(std::move(core)), chat_id_(std::move(chat_id)) {}
  TakenPromptHold(TakenPromptHold&&) = delete;
  ~TakenPromptHold() {
    if (!core_is_healthy(*core_) || !run_state_is_healthy(*core_)) return;
    try {
      put_back_taken_prompt(*core_, chat_id_);
    } catch (...) {
      return;
    }
  }

 private:
  std::shared_ptr<AppCore> core_;
  std::string chat_id_;
};

/// The queue's first prompt, taken; the run state keeps the copy for
/// putting it back until the turn's commit or the put-back lets go of it.
std::optional<QueuedPrompt> take_prompt(AppCore& core, std::string_view chat_id) {
  // Looked at first without counting as a change: a drain that finds nothing
  // to take leaves the last state view current for its "prompt-queue".
  const bool waiting = read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, chat_id);
    return chat && has_next_queued_prompt(*chat);
  });
  if (!waiting) return std::nullopt;
  return take_queued_prompt(core, chat_id);
}

/// Step 4: whether the taken prompt must wait after all.
bool held_back(AppCore& core, const std::string& chat_id) {
  const bool blocked =
      with_run_state(core, [&](RunState& run) { return run.locked || run.closing || run.running.contains(chat_id); });
  if (blocked) return true;
  return read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, chat_id);
    return chat && chat->queue_paused;
  });
}

/// Step 3's save, with the turn start's host inputs gathered, and the turn's
/// tools and instructions built, while it is written. These only read (the
/// host's environment, the project's work board, the chat's facts) and the
/// save writes only the workspace file, so neither waits for the other; the
/// recheck and the start's own checks still follow the save, and the
/// preparation builds again when the facts changed meanwhile.
Task<TurnHostInputs> save_while_gathering(std::shared_ptr<AppCore> core, std::string chat_id) {
  common::async::OneShotReceiver<Status> saved = spawn_core_result(*core, save_workspace(core));
  TurnHostInputs inputs = co_await gather_turn_host_inputs(core, std::move(chat_id));
  // Save results are not the drain's to report: the chat in memory stays as changed.
  (void)co_await saved.receive();
  co_return inputs;
}

/// Steps 2 to 7, between entering and leaving the draining set.
Task<void> drain_taken(std::shared_ptr<AppCore> core, std::string chat_id) {
  std::optional<QueuedPrompt> taken = take_prompt(*core, chat_id);
  if (!taken) co_return;
  const TakenPromptHold hold(core, chat_id);
  TurnHostInputs inputs = co_await save_while_gathering(core, chat_id);

  if (held_back(*core, chat_id)) {
    put_back_taken_prompt(*core, chat_id);
    (void)co_await save_workspace(core);
    co_return;
  }

  TurnOptions options;
  options.steering = taken->steering;
  options.queued_take = true;
  auto prepared = co_await start_chat_turn(core, chat_id, std::move(taken->prompt), std::move(taken->image_ids),
                                           std::move(taken->file_ids), std::move(options), std::move(inputs));
  if (!prepared) {
    const bool kept = put_back_taken_prompt(*core, chat_id);
    (void)co_await save_workspace(core);
    emit_run_error(*core, chat_id, prepared.error(), kept);
    co_return;
  }

  // The runner ends this unit of active work when the turn ends.
  begin_active_work(*core);
  // Its events keep their order behind this one: nothing waits for its view.
  emit_prompt_queue(*core);
  std::shared_ptr<ChatTurnRunner> runner = core->work.turn_runner;
  spawn_core_task(*core, runner->run_chat_turn(core, std::make_shared<PreparedTurn>(std::move(*prepared))));
}

}  // namespace queue_drain_steps

Task<void> drain_prompt_queue(std::shared_ptr<AppCore> core, std::string chat_id) {
  if (!queue_drain_steps::enter_drain(*core, chat_id)) co_return;
  {
    queue_drain_steps::DrainingMark mark(core, chat_id);
    co_await queue_drain_steps::drain_taken(core, chat_id);
  }
  co_await send_prompt_queue(core);
}

void QueueDrainRunner::spawn_queue_drain(std::shared_ptr<AppCore> core, std::string chat_id) {
  AppCore& target = *core;
  spawn_core_task(target, brackmoor::core::drain_prompt_queue(std::move(core), std::move(chat_id)));
}

Task<void> QueueDrainRunner::drain_prompt_queue(std::shared_ptr<AppCore> core, std::string chat_id) {
  return brackmoor::core::drain_prompt_queue(std::move(core), std::move(chat_id));
}

}  // namespace brackmoor::core
