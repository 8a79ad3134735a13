/*
 * Runs a unit's clean-up work on the blocking pool without holding up the start, and keeps the
 * receiver through which the shutdown learns that it has ended.
 */
#include "engine/unit/start_sweep.h"

#include "app-core/core/app_core.h"
#include "common/async/offload.h"

namespace brackmoor::engine {

namespace {

core::Task<std::size_t> sweep_on_pool(std::shared_ptr<core::AppCore> core, common::async::BlockingPool* pool,
                                      StartSweep::Work work) {
  // The closure holds its own share of the core, so the core outlives the work.
  auto run = [core, work = std::move(work)] { return work(*core); };
  auto removed = co_await common::async::offload_unless_lost(*pool, std::move(run));
  // A lost run counts as 0 removed.
  co_return removed.value_or(0);
}

}  // namespace

core::Task<core::Status> StartSweep::start(std::shared_ptr<core::CoreHandleCell> cell,
                                           common::async::BlockingPool* pool, Work work) {
  if (!cell || !pool) co_return core::Status{};
  auto core = cell->application_core();
  if (!core) co_return core::Status{};
  ended_ = core::spawn_core_result(**core, sweep_on_pool(*core, pool, std::move(work)));
  co_return core::Status{};
}

core::Task<void> StartSweep::settled() {
  // Without a started sweep there is no receiver to wait on.
  if (ended_) (void)co_await ended_->receive();
}

}  // namespace brackmoor::engine
