#include "app-core/turn/turn_saves.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"

#include <optional>

namespace brackmoor::core {

namespace {

using SaveClock = std::chrono::steady_clock;

/// What a step on the window leaves to do once its lock is let go.
struct TurnSaveStep {
  bool ask = false;
  /// How long from now the window ends, when a task is to wait for it.
  std::optional<SaveClock::duration> wait_for_end = std::nullopt;
  /// The requests the window had when that task was armed.
  std::uint64_t requests = 0;
};

void mark_save_request(TurnSaveWindow& window, SaveClock::time_point now) {
  window.asked_at = now;
  window.unsaved = false;
  ++window.requests;
}

/// Arms the wait for the window's end, from now.
TurnSaveStep arm_window_end(TurnSaveWindow& window, SaveClock::time_point now) {
  window.awaiting_end = true;
  const SaveClock::time_point end = window.asked_at + kTurnSaveInterval;
  return TurnSaveStep{.wait_for_end = end > now ? end - now : SaveClock::duration::zero(), .requests = window.requests};
}

/// The engine's last save writes everything once it is closing, and a save
/// asked after that would outlive the core: none is asked then.
bool engine_is_closing(AppCore& core) {
  return with_run_state(core, [](RunState& run) { return run.closing; });
}

/// Asks for a background save, unless the engine is closing.
void ask_for_turn_save(const std::shared_ptr<TurnState>& turn) {
  if (!engine_is_closing(*turn->core)) spawn_background_save(turn->core);
}

void follow_save_step(const std::shared_ptr<TurnState>& turn, const TurnSaveStep& step);

/// Waits for the window's end; when its events are still not asked for then
/// and no request came meanwhile, asks. A request that came meanwhile opened
/// a later window, whose end is waited for in turn.
Task<void> await_window_end(std::weak_ptr<TurnState> weak, CancelHandle ended, SaveClock::duration wait,
                            std::uint64_t requests) {
  const bool slept = co_await common::async::run_until_cancelled(ended, common::async::sleep_for(wait));
  const std::shared_ptr<TurnState> turn = weak.lock();
  if (!turn) co_return;
  const TurnSaveStep step = [&] {
    auto window = turn->saves.lock();
    window->awaiting_end = false;
    if (!slept || window->ended || !window->unsaved) return TurnSaveStep{};
    const SaveClock::time_point now = turn->clock();
    if (window->requests != requests) return arm_window_end(*window, now);
    mark_save_request(*window, now);
    return TurnSaveStep{.ask = true};
  }();
  follow_save_step(turn, step);
}

void follow_save_step(const std::shared_ptr<TurnState>& turn, const TurnSaveStep& step) {
  if (step.ask) ask_for_turn_save(turn);
  if (step.wait_for_end) {
    spawn_core_task(*turn->core, await_window_end(turn, turn->saves_ended, *step.wait_for_end, step.requests));
  }
}

/// Marks a request made at once, when events came since the last one.
bool request_save_now(TurnState& turn) {
  const SaveClock::time_point now = turn.clock();
  auto window = turn.saves.lock();
  if (window->ended || !window->unsaved) return false;
  mark_save_request(*window, now);
  return true;
}

}  // namespace

void note_turn_event(const std::shared_ptr<TurnState>& turn) {
  const SaveClock::time_point now = turn->clock();
  const TurnSaveStep step = [&] {
    auto window = turn->saves.lock();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window->asked_at);
    if (elapsed > kTurnSaveInterval) {
      mark_save_request(*window, now);
      return TurnSaveStep{.ask = true};
    }
    window->unsaved = true;
    // Once the turn's final save took over, nothing waits for a window's end.
    if (window->awaiting_end || window->ended) return TurnSaveStep{};
    return arm_window_end(*window, now);
  }();
  follow_save_step(turn, step);
}

void save_before_wait(const std::shared_ptr<TurnState>& turn) {
  if (request_save_now(*turn)) ask_for_turn_save(turn);
}

namespace {

/// Asks for the save once the call has run for the grace, unless it ended first.
Task<void> save_when_call_waits(std::weak_ptr<TurnState> weak, CancelHandle ended) {
  const bool waited = co_await common::async::run_until_cancelled(ended, common::async::sleep_for(kToolWaitGrace));
  if (!waited) co_return;
  if (const std::shared_ptr<TurnState> turn = weak.lock()) save_before_wait(turn);
}

}  // namespace

ToolCallWait::ToolCallWait(const std::shared_ptr<TurnState>& turn) : ended_(new_cancel_scope()) {
  spawn_core_task(*turn->core, save_when_call_waits(turn, ended_));
}

ToolCallWait::~ToolCallWait() { cancel_with_reason(ended_, std::string()); }

Task<void> save_before_asking(std::shared_ptr<TurnState> turn) {
  if (!request_save_now(*turn) || engine_is_closing(*turn->core)) co_return;
  co_await run_background_save(turn->core);
}

void end_turn_saves(TurnState& turn) {
  turn.saves.lock()->ended = true;
  cancel_with_reason(turn.saves_ended, std::string());
}

}  // namespace brackmoor::core
