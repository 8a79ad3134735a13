#include "app-core/turn/turn_saves.h"

#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"

#include <optional>

namespace brackmoor::core {

namespace {

using Clock = std::chrono::steady_clock;

/// What a step on the window leaves to do once its lock is let go.
struct SaveStep {
  bool ask = false;
  /// How long from now the window ends, when a task is to wait for it.
  std::optional<Clock::duration> wait_for_end = std::nullopt;
  /// The requests the window had when that task was armed.
  std::uint64_t requests = 0;
};

void mark_request(TurnSaveWindow& window, Clock::time_point now) {
  window.asked_at = now;
  window.unsaved = false;
  ++window.requests;
}

/// Arms the wait for the window's end, from now.
SaveStep arm_window_end(TurnSaveWindow& window, Clock::time_point now) {
  window.awaiting_end = true;
  const Clock::time_point end = window.asked_at + kTurnSaveInterval;
  return SaveStep{.wait_for_end = end > now ? end - now : Clock::duration::zero(), .requests = window.requests};
}

/// Asks for a background save, unless the engine is closing: its last save
/// writes everything then, and one asked after that would outlive the core.
void ask_for_save(const std::shared_ptr<TurnState>& turn) {
  AppCore& core = *turn->core;
  if (with_run_state(core, [](RunState& run) { return run.closing; })) return;
  spawn_background_save(turn->core);
}

void follow(const std::shared_ptr<TurnState>& turn, const SaveStep& step);

/// Waits for the window's end; when its events are still not asked for then
/// and no request came meanwhile, asks. A request that came meanwhile opened
/// a later window, whose end is waited for in turn.
Task<void> await_window_end(std::weak_ptr<TurnState> weak, CancelHandle ended, Clock::duration wait,
                            std::uint64_t requests) {
  const bool slept = co_await common::async::run_until_cancelled(ended, common::async::sleep_for(wait));
  const std::shared_ptr<TurnState> turn = weak.lock();
  if (!turn) co_return;
  const SaveStep step = [&] {
    auto window = turn->saves.lock();
    window->awaiting_end = false;
    if (!slept || window->ended || !window->unsaved) return SaveStep{};
    const Clock::time_point now = turn->clock();
    if (window->requests != requests) return arm_window_end(*window, now);
    mark_request(*window, now);
    return SaveStep{.ask = true};
  }();
  follow(turn, step);
}

void follow(const std::shared_ptr<TurnState>& turn, const SaveStep& step) {
  if (step.ask) ask_for_save(turn);
  if (step.wait_for_end) {
    spawn_core_task(*turn->core, await_window_end(turn, turn->saves_ended, *step.wait_for_end, step.requests));
  }
}

}  // namespace

void note_turn_event(const std::shared_ptr<TurnState>& turn) {
  const Clock::time_point now = turn->clock();
  const SaveStep step = [&] {
    auto window = turn->saves.lock();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window->asked_at);
    if (elapsed > kTurnSaveInterval) {
      mark_request(*window, now);
      return SaveStep{.ask = true};
    }
    window->unsaved = true;
    // Once the turn's final save took over, nothing waits for a window's end.
    if (window->awaiting_end || window->ended) return SaveStep{};
    return arm_window_end(*window, now);
  }();
  follow(turn, step);
}

void save_before_wait(const std::shared_ptr<TurnState>& turn) {
  const Clock::time_point now = turn->clock();
  {
    auto window = turn->saves.lock();
    if (window->ended || !window->unsaved) return;
    mark_request(*window, now);
  }
  ask_for_save(turn);
}

void end_turn_saves(TurnState& turn) {
  turn.saves.lock()->ended = true;
  cancel_with_reason(turn.saves_ended, std::string());
}

}  // namespace brackmoor::core
