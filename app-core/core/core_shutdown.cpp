#include "app-core/core/core_shutdown.h"

#include "app-core/core/app_core.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/async/timeouts.h"

namespace brackmoor::core {

namespace {

/// Waits until no work is counted active, or until the deadline.
Task<void> drain_active_work(AppCore& core, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::uint64_t seen = core.idle_notifier.generation();
    if (with_run_state(core, [](RunState& run) { return run.active_work; }) == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    auto woken = co_await common::async::with_timeout(core.idle_notifier.wait_since(seen), deadline - now);
    if (!woken) co_return;
  }
}

}  // namespace

Task<void> shutdown_core(std::shared_ptr<AppCore> core, std::function<Task<void>()> close_host,
                         std::chrono::steady_clock::duration drain) {
  if (!core_is_healthy(*core)) {
    for (const CancelHandle& scope : running_turn_scopes_even_if_broken(*core)) {
      cancel_with_reason(scope, kClosingReason);
    }
    if (close_host) co_await close_host();
    co_return;
  }
  begin_core_shutdown(*core);
  if (core->subagents) co_await core->subagents.get()->shutdown_subagents();
  co_await drain_active_work(*core, std::chrono::steady_clock::now() + drain);
  // Usage reports already handed over are written before the host closes the ledger.
  co_await settle_usage_recordings(*core, std::chrono::seconds(10));
  if (close_host) co_await close_host();
  if (core_is_healthy(*core)) (void)co_await save_workspace(core);
}

}  // namespace brackmoor::core
