/*
 * Turns the desktop's cloud host calls into layer requests and ties the cloud service to the app's
 * start, lock, unlock and end. One CloudUnit is captured by the row handlers and the hooks, so
 * they share its layer, link and start tokens. A call enters through its row, runs in the layer
 * and comes back as a host action outcome. The start opens the storage in a detached task that
 * signals its end through start_ended, and the shutdown waits for that signal before it stops the
 * layer. Failures of the opening or of the summary refresh become window warnings.
 */
#include "engine/cloud/cloud_subsystem.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/store/connection_checks.h"
#include "cloud/store/connection_views.h"
#include "common/errors/internal_failure.h"
#include "engine/link/window_events.h"
#include "engine/native_helpers/legacy_key.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <string_view>
#include <utility>

namespace brackmoor::engine::cloud_unit {

namespace {

/// The desktop's cloud host methods; "cloud:read" is the engine's own and
/// no host method.
constexpr std::array<std::string_view, 13> kCloudMethods = {
    "cloud-status",  "cloud-save",         "cloud-remove",     "cloud-test",   "cloud-trust",
    "cloud-list",    "cloud-delete-plan",  "cloud-delete",     "cloud-upload", "cloud-stage",
    "cloud-publish", "cloud-discard-temp", "cloud-link-lookup"};

// Ends in a space because the error's display text is appended straight after it.
constexpr const char* kAttentionPrefix = "Cloud storage needs attention: ";

// The core of the cell, or the core's refusal when it is gone.
Result<std::shared_ptr<core::AppCore>> core_of(const std::weak_ptr<core::CoreHandleCell>& cell) {
  // The weak pointer is locked for the length of the call, so cloud work does not keep the core's
  // cell alive between calls.
  const auto held = cell.lock();
  if (!held) return std::unexpected(common::CoreError::invalid(core::kCoreUnavailableText));
  return held->application_core();
}

// `unit` is taken by value, so the layer outlives the request while this coroutine is suspended.
// It needs a unit that has a layer; rows built without one must not be called.
Task<Result<core::HostActionOutcome>> cloud_host_action(std::shared_ptr<CloudUnit> unit, std::string_view name,
                                                        bj::object args, core::HostActionContext context) {
  // Stays empty when the call has no project in view, which the layer can tell apart from a
  // project with empty fields.
  std::optional<cloud::ExpectedProject> expected;
  if (context.project) {
    expected = cloud::ExpectedProject{
        .id = context.project->id, .name = context.project->name, .folder = context.project->root};
  }
  auto reply = co_await unit->layer->run_cloud_request(std::string(name), std::move(args), context.chat_id,
                                                       std::move(expected), context.scope);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return core::HostActionOutcome{.value = std::move(*reply), .effects = {}};
}

// Tells the main window that the cloud storage needs attention; a failure
// to send it is of no consequence.
void warn_main_window(const DesktopLinkPtr& link, const common::CoreError& error) {
  if (!link) return;
  // An error that displays as "disk full" reaches the window as "Cloud storage needs attention:
  // disk full".
  bj::object event{{"type", "service-warning"}, {"message", kAttentionPrefix + error.display()}};
  (void)emit_window_event(*link, "main", "brackmoor:event", bj::value(std::move(event)), false);
}

// The sidebar's summary must never carry a secret, and holds 100 views at most.
bool valid_provider_summary(const bj::array& summary) {
  // 100 views pass and 101 do not; an empty summary is valid.
  if (summary.size() > 100) return false;
  for (const bj::value& view : summary) {
    if (!view.is_object()) return false;
    // Presence of the key decides, not its value: a view {"id": "a", "token": null} refuses the
    // whole summary.
    for (std::string_view secret : {"password", "token", "encryptedKey"}) {
      if (view.get_object().contains(secret)) return false;
    }
  }
  return true;
}

// Storing is the last step, so an error on the way leaves the summary the core already has
// untouched. `unit` is a reference and must be held by the caller until the task ends.
Task<Status> rewrite_provider_summary(const std::shared_ptr<CloudUnit>& unit) {
  const auto& context = unit->layer->context();
  if (auto open = context->ensure_request_open(common::async::CancellationToken()); !open) co_return open;
  auto storage = co_await context->cloud_storage(common::async::CancellationToken());
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  // Asked again because the opening above suspends, and the context may have stopped taking
  // requests in the meantime.
  if (auto open = context->ensure_request_open(common::async::CancellationToken()); !open) co_return open;
  const auto& key = context->engine().credential_key;
  // No credential key counts as success: nothing is written and no warning follows.
  if (!key || !key->is_present()) co_return Status{};
  // Fetched before the connections are loaded, so a missing core ends the work without reading
  // them.
  auto core = core_of(unit->core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (auto unlocked = cloud::check_cloud_unlocked([context] { return context->app_locked(); }); !unlocked) {
    co_return std::unexpected(cloud::cloud_error_text(unlocked.error()));
  }
  auto connections = co_await cloud::load_cloud_connections((*storage)->connections());
  if (!connections) co_return std::unexpected(cloud::cloud_error_text(connections.error()));
  bj::array summary = cloud::cloud_connections_value(std::move(*connections));
  // Checked between building and storing, so a refused summary never reaches the core.
  if (!valid_provider_summary(summary)) {
    co_return std::unexpected(common::CoreError::invalid("Invalid cloud provider summary."));
  }
  auto stored = co_await core::store_cloud_provider_summary(std::move(*core), bj::value(std::move(summary)));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return Status{};
}

// Rewrites the sidebar's summary of the saved connections; it never fails:
// a failure reaches the main window as a warning.
Task<void> refresh_cloud_provider_summary(std::shared_ptr<CloudUnit> unit) {
  if (unit->layer->context()->app_locked()) co_return;
  // Stands until the rewrite returns; if it throws something the last handler catches, this is the
  // error the window is told about.
  Status refreshed = std::unexpected(common::CoreError::storage("The save worker stopped."));
  try {
    refreshed = co_await rewrite_provider_summary(unit);
  } catch (const boost::system::system_error&) {
    // Asio reports cancelled operations as system_error, so this kind is passed on to unwind the
    // coroutine and does not become a warning.
    throw;
  } catch (...) {
    common::report_exception(std::current_exception());
  }
  if (!refreshed) warn_main_window(unit->link, refreshed.error());
}

// Cancels its token when it goes: the opening has ended, however.
struct EndedSignal {
  common::async::CancellationToken ended;
  ~EndedSignal() { ended.cancel(); }
};

// The start's opening of the cloud storage: its failure is shown once, and
// never fails the start. The engine's end cancels it and waits for it.
Task<void> open_at_start(std::shared_ptr<CloudUnit> unit, common::async::CancellationToken scope,
                         common::async::CancellationToken ended) {
  // Made before the first way out, so a locked app, a failure and an exception all cancel the
  // token. Without it the shutdown could wait for an opening that had already ended.
  const EndedSignal signal{std::move(ended)};
  // A start behind the app lock opens nothing: the first cloud call after
  // the unlock does, and being locked is nothing to attend to.
  if (unit->layer->context()->app_locked()) co_return;
  auto opened = co_await unit->layer->context()->cloud_storage(scope);
  // An opening that fails after its scope was cancelled failed because the engine is ending, so
  // nothing is shown.
  if (!opened && !scope.is_cancelled()) warn_main_window(unit->link, opened.error());
}

}  // namespace

core::Subsystem cloud_subsystem(std::shared_ptr<CloudUnit> unit) {
  core::Subsystem subsystem;
  for (std::string_view name : kCloudMethods) {
    core::HostMethodRow row;
    row.name = name;
    // `name` may be captured as a view because it points into the constexpr table, whose literals
    // live as long as the program.
    row.handler = [unit, name](bj::object args, core::HostActionContext context) {
      return cloud_host_action(unit, name, std::move(args), std::move(context));
    };
    subsystem.host_methods.push_back(std::move(row));
  }
  subsystem.hooks.started = [unit]() -> Task<Status> {
    if (!unit->layer) co_return Status{};
    const auto here = co_await boost::asio::this_coro::executor;
    // Set before the task is spawned: the task takes a copy of this token, and the shutdown
    // decides by its presence whether there is an opening to wait for.
    unit->start_ended.emplace();
    // Detached, so a slow storage does not hold up the start; the hook reports success before the
    // opening has ended.
    boost::asio::co_spawn(here, open_at_start(unit, unit->start_scope, *unit->start_ended), boost::asio::detached);
    co_return Status{};
  };
  subsystem.hooks.lock = [unit]() -> Task<Status> {
    if (unit->layer) co_await unit->layer->stop_cloud_work();
    co_return Status{};
  };
  subsystem.hooks.unlock = [unit](bool unlocked) -> Task<void> {
    if (unit->layer && unlocked) co_await refresh_cloud_provider_summary(unit);
  };
  subsystem.hooks.shutdown = [unit]() -> Task<void> {
    if (!unit->layer) co_return;
    // The order matters: closing is announced before the waits, the start is cancelled before it
    // is waited for, and the layer stops once the opening can no longer be using the context.
    unit->layer->context()->begin_closing();
    unit->start_scope.cancel();
    if (unit->start_ended) co_await unit->start_ended->wait();
    co_await unit->layer->stop_cloud_work();
  };
  return subsystem;
}

// With rows_only the helpers are still required, but the unit gets no layer, link or core cell,
// and its hooks then do nothing.
Task<Result<core::Subsystem>> open_cloud_unit(const UnitContext& context) {
  auto helpers = context.need<host::NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  auto unit = std::make_shared<CloudUnit>();
  if (!context.rows_only) {
    unit->link = context.link;
    unit->core_cell = context.core_cell;
    std::weak_ptr<core::CoreHandleCell> cell = context.core_cell;
    cloud::CloudServiceContext::Engine engine;
    engine.app_locked = context.app_lock_probe();
    engine.chat_project_scope = [cell](const std::string& chat_id) -> Result<cloud::ChatProjectScope> {
      auto core = core_of(cell);
      if (!core) return std::unexpected(std::move(core.error()));
      auto info = core::chat_project_info(**core, chat_id);
      if (!info) return std::unexpected(std::move(info.error()));
      return cloud::ChatProjectScope{.project_id = std::move(info->project_id),
                                     .project_name = std::move(info->project_name),
                                     .project_folder = std::move(info->working_root),
                                     .access = std::move(info->access)};
    };
    engine.chat_running = [cell](const std::string& chat_id) -> Result<bool> {
      auto core = core_of(cell);
      if (!core) return std::unexpected(std::move(core.error()));
      return core::is_chat_running(**core, chat_id);
    };
    // May be null, which the summary rewrite treats like a key that is not present.
    engine.credential_key = context.credentials ? context.credentials->credential_key() : nullptr;
    engine.legacy_key = host::legacy_key_source(*helpers);
    auto service = std::make_shared<cloud::CloudServiceContext>(context.data_dir, *context.blocking_pool,
                                                                std::move(engine), cloud::open_cloud_storage);
    // The layer runs its request tasks on the executor this coroutine is running on.
    unit->layer = std::make_shared<CloudLayer>(std::move(service), co_await boost::asio::this_coro::executor);
  }
  co_return cloud_subsystem(std::move(unit));
}

}  // namespace brackmoor::engine::cloud_unit
