#include "engine/update/update_unit.h"

#include "common/async/offload.h"
#include "common/os/owned_file.h"
#include "engine/app_lock/app_lock_unit.h"
#include "engine/unit/session_services.h"
#include "engine/unit/unit_spec.h"
#include "engine/update/download_files.h"
#include "updates/release_staging.h"
#include "updates/update_runtime.h"
#include "updates/update_storage.h"

#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <utility>

namespace brackmoor::engine::update_unit {

namespace {

// The origin the program was built for; nothing at run time names another.
constexpr std::string_view kUpdateOrigin = BRACKMOOR_UPDATE_ORIGIN;

/// A fresh data folder has no update storage yet; the folders are made
/// before the coordinator reads the pointer files, so that their absence
/// reads as no pointers rather than as a failure of the start.
std::expected<void, updates::UpdateError> prepare_update_storage(const updates::UpdateRuntime& runtime) {
  struct stat st {};
  if (::lstat(runtime.update_storage_folder.c_str(), &st) == 0) return {};
  return updates::ensure_update_storage(runtime);
}

/// The release folder the running runtime was started from, if it is one.
std::string running_release(const updates::UpdateRuntime& runtime) {
  const std::filesystem::path below =
      runtime.payload_folder.lexically_relative(runtime.update_storage_folder / "releases");
  if (below.empty() || *below.begin() == ".." || *below.begin() == ".") return {};
  return below.begin()->string();
}

/// A download, a staging run or a pointer's write that a kill cut short
/// leaves its files behind. The start takes the download files and the
/// pointers' temporary files no live write holds and, while no writer is at
/// work in the storage, the staging folders and the release folders no
/// pointer names; with a writer at work they wait for the next start.
/// Nothing of it can fail the start.
void clear_update_leftovers(const updates::UpdateRuntime& runtime) {
  const std::filesystem::path& storage = runtime.update_storage_folder;
  (void)remove_unheld_downloads(storage / "downloads");
  for (const std::filesystem::path& folder : {storage, storage / "staged"}) {
    (void)common::os::remove_unheld_files_below(folder, common::os::is_temporary_file_name, 0);
  }
  // Every staging run takes the writer lock, so without its file there is
  // nothing of one to take, and the file is not made for nothing.
  struct stat st {};
  if (::lstat((storage / updates::kWriterLockName).c_str(), &st) != 0) return;
  auto lock = updates::try_writer_lock(storage);
  if (!lock || !*lock) return;
  updates::sweep_unfinished_staging(storage, running_release(runtime));
}

}  // namespace

core::Unit make_update_unit(std::shared_ptr<UpdateService> service) {
  core::Unit unit;
  UnitMethodWrapper<UpdateStep> wrap;
  if (service) {
    wrap = [service](UpdateStep step, bj::object args, core::HostActionContext context) {
      return reply_outcome(run_update_step(service, step, std::move(args), std::move(context.scope)));
    };
  }
  add_unit_methods(unit, update_methods(), std::move(wrap));
  if (!service) return unit;
  unit.hooks.started = [service]() -> Task<Status> { co_return refresh_automatic_checks(service); };
  unit.hooks.lock = [service]() -> Task<Status> {
    cancel_running_update(*service);
    co_return Status{};
  };
  unit.hooks.unlock = [service](bool) -> Task<void> {
    wake_update_checks(*service);
    co_return;
  };
  unit.hooks.shutdown = [service]() { return stop_update_service(service); };
  return unit;
}

Task<Result<core::Unit>> open_update_unit(const UnitContext& context) {
  if (context.rows_only) co_return make_update_unit(nullptr);
  auto session = context.need<const SessionServices>();
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Set apart: g++ 12 mishandles a temporary of ?: inside a coroutine.
  std::shared_ptr<const updates::UpdateRuntime> runtime;
  if (*session) runtime = (*session)->update_runtime();
  if (!runtime) co_return make_update_unit(nullptr);
  auto boot = context.need<app_lock_unit::BootFlag>();
  if (!boot) co_return std::unexpected(std::move(boot.error()));

  auto prepare = [runtime]() -> std::expected<void, updates::UpdateError> {
    if (auto prepared = prepare_update_storage(*runtime); !prepared) return prepared;
    clear_update_leftovers(*runtime);
    return {};
  };
  Task<std::expected<void, updates::UpdateError>> preparing =
      common::async::offload(*context.blocking_pool, std::move(prepare));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(common::CoreError::service(updates::update_error_message(prepared.error())));
  const std::function<bool()> locked = context.app_lock_probe();
  auto coordinator = create_update_coordinator(runtime, update_state_listener(locked, context.link),
                                               *context.blocking_pool, kUpdateOrigin);
  if (!coordinator) {
    co_return std::unexpected(common::CoreError::service(updates::update_error_message(coordinator.error())));
  }
  // Awaited apart: g++ 12 mishandles a co_await inside a braced initializer.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto service = std::make_shared<UpdateService>(UpdateServiceParts{.core_cell = context.core_cell,
                                                                    .locked = locked,
                                                                    .ready = app_lock_unit::BootFlag::of(*boot),
                                                                    .link = context.link,
                                                                    .executor = std::move(executor),
                                                                    .checks_allowed = true},
                                                 std::move(*coordinator));
  if (auto provided = context.provide(service); !provided) co_return std::unexpected(std::move(provided.error()));
  co_return make_update_unit(std::move(service));
}


std::vector<UnitSpec> update_unit_specs() {
  return {{.name = "update",
           .open = open_update_unit,
           .needs = services<SessionServices, app_lock_unit::BootFlag>(),
           .provides = services<UpdateService>(),
           .closes_after = {"command jobs"}}};
}

}  // namespace brackmoor::engine::update_unit
