/*
 * Opens the catalogue at the start and serves the two host methods built on it. Opening loads the
 * files on the pool, builds the provider runtime over the catalogue, sets up discovery with the
 * runtime's client and credentials, and provides all three before the unit is made. The handlers
 * and the shutdown hook share one object, through which shutdown stops the refreshes that the
 * handlers started.
 */
#include "engine/model_catalog/model_catalog_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/mutate_providers/provider_records.h"
#include "app-core/records/model_info.h"
#include "common/async/guarded.h"
#include "common/async/task_set.h"
#include "engine/link/window_events.h"
#include "engine/model_catalog/catalog_loading.h"
#include "engine/model_catalog/catalog_refresh.h"
#include "engine/provider_runtime/app_native_environment.h"
#include "engine/provider_runtime/provider_runtime.h"
#include "engine/provider_runtime/provider_turn_records.h"
#include "engine/unit/unit_spec.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <optional>

namespace brackmoor::engine::model_catalog_unit {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::async::Task;

namespace model_catalog_local {

constexpr std::string_view kDiscoverMethod = "discover";
constexpr std::string_view kCatalogRefreshMethod = "core:catalog-refresh";

/// The refreshes started and not yet ended; the engine's end stops them.
class RefreshTasks {
 public:
  // The closed check and the spawn happen under one lock, so closing cannot slip in between and
  // miss a task. The set is made at the first start, when an executor is at hand. A refresh
  // already running does not hold back another.
  void start(const boost::asio::any_io_executor& executor, std::shared_ptr<const ModelCatalogParts> parts) {
    const auto held = held_.lock();
    if (held->closed) return;
    if (!held->tasks) held->tasks.emplace(executor);
    held->tasks->spawn(run_catalog_refresh(std::move(parts)));
  }

  // Marks the holder closed and takes the set out under the lock, then cancels and waits with the
  // lock released. Waiting inside the lock would hold it across a suspension. A second call finds
  // no set and returns at once.
  Task<void> close() {
    std::optional<common::async::TaskSet<void>> tasks;
    {
      const auto held = held_.lock();
      held->closed = true;
      tasks = std::move(held->tasks);
      // Moving from an optional leaves it engaged with a moved-from value, so it is emptied
      // explicitly.
      held->tasks.reset();
    }
    if (!tasks) co_return;
    tasks->cancel_all();
    co_await tasks->join_all();
  }

 private:
  struct Held {
    std::optional<common::async::TaskSet<void>> tasks;
    bool closed = false;
  };
  common::async::Guarded<Held> held_;
};

// Shared by both handlers and the shutdown hook, each of which holds a reference, so it lives
// until the last of them is gone.
struct Unit {
  std::shared_ptr<const ModelCatalogParts> parts;
  RefreshTasks refreshes;
};

/// Starts one refresh unless the app is locked.
Task<void> spawn_model_catalog_refresh(std::shared_ptr<Unit> unit) {
  if (unit->parts->is_app_locked()) co_return;
  // The refresh runs on the executor of the coroutine that asked for it, but as a task of the
  // holder's set, so this call does not wait for its end.
  unit->refreshes.start(co_await boost::asio::this_coro::executor, unit->parts);
}

// Reads the arguments as a provider draft against the current workspace, asks that provider for
// its models and returns them as records. Nothing is written to the workspace here.
Task<Result<core::HostActionOutcome>> discover(std::shared_ptr<Unit> unit, bj::object args,
                                               core::HostActionContext context) {
  const ModelCatalogParts& parts = *unit->parts;
  auto core = parts.core_cell->application_core();
  if (!core) co_return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  if (auto unlocked = core::ensure_core_unlocked(**core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  // A copy, because the arguments are read again below for the key.
  const bj::value draft(args);
  auto provider = read_workspace(**core, [&](const core::WorkspaceState& workspace) {
    return core::provider_from_json(parts.data_dir, workspace, draft);
  });
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  std::optional<std::string> key;
  // A key that is absent or not a string leaves the request without one of its own, rather than
  // failing it.
  if (const bj::value* given = args.if_contains("apiKey"); given != nullptr && given->is_string()) {
    key = std::string(given->get_string());
  }
  providers::DiscoveryRequest request{
      .provider = to_client_provider(*provider), .command = provider->command, .api_key = std::move(key)};
  // The caller's scope is handed on, so cancelling the host action reaches the discovery too.
  auto found = co_await providers::discover_models_cancellable(parts.discovery, std::move(request), context.scope);
  if (!found) co_return std::unexpected(std::move(found.error()));
  bj::array models;
  models.reserve(found->size());
  for (bj::object& details : *found) {
    auto model = core::model_info_from_value(bj::value(std::move(details)));
    // Stricter than the refresh, which drops a description it cannot read: here one such
    // description fails the whole request.
    if (!model) co_return std::unexpected(CoreError::storage(std::move(model.error().message)));
    models.emplace_back(core::write_model_info_record(*model));
  }
  co_return core::HostActionOutcome{.value = std::move(models), .effects = {}};
}

}  // namespace model_catalog_local

core::Unit make_model_catalog_unit(ModelCatalogParts parts) {
  using namespace model_catalog_local;
  auto unit = std::make_shared<Unit>();
  unit->parts = std::make_shared<const ModelCatalogParts>(std::move(parts));

  core::Unit core_unit;
  core::HostMethodRow discover_row;
  discover_row.name = kDiscoverMethod;
  discover_row.handler = [unit](bj::object args, core::HostActionContext context) {
    return discover(unit, std::move(args), std::move(context));
  };
  core_unit.host_methods.push_back(std::move(discover_row));

  core::HostMethodRow refresh_row;
  refresh_row.name = kCatalogRefreshMethod;
  refresh_row.reach = core::HostMethodReach::Internal;
  // The answer comes once the start has been tried, not when the refresh ends. It is the same when
  // the app is locked and no refresh was started.
  refresh_row.handler = [unit](bj::object, core::HostActionContext) -> Task<Result<core::HostActionOutcome>> {
    co_await spawn_model_catalog_refresh(unit);
    co_return core::HostActionOutcome{.value = bj::object{{"refreshing", true}}, .effects = {}};
  };
  core_unit.host_methods.push_back(std::move(refresh_row));

  core_unit.hooks.shutdown = [unit]() -> Task<void> { co_await unit->refreshes.close(); };
  return core_unit;
}

Task<Result<core::Unit>> open_model_catalog_unit(const UnitContext& context) {
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  // The paths are copied into the closure, since it runs on the blocking pool, where the file
  // reads do not hold up the caller's executor.
  auto load = [runtime = (*facts)->runtime_dir, data = context.data_dir] {
    return load_model_catalog_and_directory(runtime, data);
  };
  auto catalog = co_await context.open_on_pool(std::move(load));
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto environment =
      std::make_shared<AppNativeEnvironment>((*facts)->reporting_skill, context.core_cell, context.privacy_lock);
  auto runtime = context.open_here([&] {
    return build_provider_runtime(context.data_dir, context.credentials, std::move(environment),
                                  *context.blocking_pool, *catalog);
  });
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  auto discovery = std::make_shared<providers::DiscoveryContext>();
  discovery->catalog = *catalog;
  // A successful build can still yield no runtime. Discovery then carries the catalogue alone,
  // without client, settings or key lookup.
  if (*runtime) {
    discovery->client = (*runtime)->http().client;
    discovery->settings = (*runtime)->http().settings;
    // The key is looked up when discovery asks for it, so the discovery context holds the
    // credentials handle and not the keys.
    discovery->provider_api_key = [keys = (*runtime)->http().credentials](const providers::Provider& provider) {
      return keys->reveal_provider_credential(provider);
    };
  }
  // All three are provided while the list is built, before the first result is checked. The
  // catalogue is moved from further down, so this has to come first.
  for (Status provided : {context.provide(*catalog), context.provide(*runtime),
                          context.provide(std::shared_ptr<const providers::DiscoveryContext>(discovery))}) {
    if (!provided) co_return std::unexpected(std::move(provided.error()));
  }
  ModelCatalogParts parts;
  parts.catalog = std::move(*catalog);
  parts.discovery = std::move(discovery);
  parts.core_cell = context.core_cell;
  parts.data_dir = context.data_dir;
  parts.blocking_pool = context.blocking_pool;
  // A probe and not a value, so the refresh sees the lock's state at the moment it asks.
  parts.is_app_locked = context.app_lock_probe();
  // The catalogue event is droppable: a busy link skips it.
  parts.emit_event = [link = context.link](bj::value event) {
    (void)emit_window_event(*link, "main", kPageEventChannel, std::move(event), true);
  };
  co_return make_model_catalog_unit(std::move(parts));
}


// The needs and provides listed here mirror what the open function asks of the context and hands
// to it; a service added there belongs here as well.
std::vector<UnitSpec> model_catalog_unit_specs() {
  return {{.name = "model catalogue",
           .open = open_model_catalog_unit,
           .needs = services<StartFacts>(),
           .provides = services<providers::InstalledModelCatalog, EngineProviderRuntime, providers::DiscoveryContext>()}};
}

}  // namespace brackmoor::engine::model_catalog_unit
