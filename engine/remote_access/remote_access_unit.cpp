/*
 * Assembles the remote access unit: it gathers the start facts and the optional pet source and
 * faults, builds the executor, backend and service, and wraps the unit in host rows and hooks. The
 * executor goes into the backend and the backend into the service, while the rows and hooks act on
 * the one shared unit. The completed hook makes the start-time attempt to run a server, and the
 * shutdown hook closes it.
 */
#include "engine/remote_access/remote_access_unit.h"

#include "engine/remote_access/engine_remote_access.h"
#include "engine/remote_access/remote_access_faults.h"
#include "engine/unit/unit_spec.h"
#include "remote/auth/auth_state.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine::remote_access_unit {

core::Unit make_remote_access_unit(std::shared_ptr<RemoteAccessUnit> unit) {
  core::Unit core_unit;
  add_unit_methods(core_unit, remote_access_methods(),
                   [unit](RemoteStep step, bj::object args, core::HostActionContext) {
                     return run_remote_access_step(unit, step, std::move(args));
                   });
  core_unit.hooks.shutdown = [unit]() -> Task<void> { co_await close_remote_access(*unit); };
  core_unit.hooks.completed = [unit]() -> Task<void> { co_await start_remote_access_at_start(*unit); };
  return core_unit;
}

Task<Result<core::Unit>> open_remote_access_unit(const UnitContext& context) {
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto pets = context.may_use<pets_unit::RemotePetSource>();
  if (!pets) co_return std::unexpected(std::move(pets.error()));
  auto faults = context.may_use<RemoteAccessFaults>();
  if (!faults) co_return std::unexpected(std::move(faults.error()));
  auto unit = std::make_shared<RemoteAccessUnit>();
  unit->app_locked = context.app_lock_probe();
  unit->core_cell = context.core_cell;
  // With rows_only the host rows are still made, but no page files are read and unit->service
  // keeps its initial value, which is what is provided below.
  if (!context.rows_only) {
    auto executor = std::make_shared<RemoteExecutor>();
    executor->access = RemoteCoreAccess{.core_cell = context.core_cell, .app_locked = unit->app_locked};
    executor->data_dir = context.data_dir;
    executor->pool = context.blocking_pool;
    // Kept so that later executions run on strands made from the executor of this open, not on
    // that of whichever request asked for them.
    executor->home = co_await boost::asio::this_coro::executor;
    executor->unix_now = remote::system_auth_clock().unix_seconds;
    // The page's files are read once, now; a stop and a start keep them.
    // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
    auto read_assets = [runtime = (*facts)->runtime_dir] { return load_remote_ui_asset_table(runtime); };
    // Loading reads files, so it runs on the pool and does not block this coroutine's executor.
    auto assets = co_await context.open_on_pool(std::move(read_assets));
    auto backend = std::make_shared<RemoteAccessBackend>((*facts)->version, std::move(assets), std::move(executor),
                                                         std::move(*pets));
    unit->service = std::make_shared<EngineRemoteAccess>(context.data_dir, *context.blocking_pool, context.core_cell,
                                                         std::move(backend),
                                                         std::move(*faults));
  }
  // The context gets a copy of the pointer; the unit keeps its own, since the actions and hooks
  // work through it.
  std::shared_ptr<RemoteAccessService> provided = unit->service;
  if (Status done = context.provide(std::move(provided)); !done) co_return std::unexpected(std::move(done.error()));
  co_return make_remote_access_unit(std::move(unit));
}


std::vector<UnitSpec> remote_access_unit_specs() {
  return {{.name = "remote access",
           .open = open_remote_access_unit,
           .needs = services<StartFacts>(),
           .may_use = services<pets_unit::RemotePetSource, RemoteAccessFaults>(),
           .provides = services<RemoteAccessService>(),
           // It serves the whole engine to other machines: after every unit, and closed first.
           .phase = UnitPhase::Outward}};
}

}  // namespace brackmoor::engine::remote_access_unit
