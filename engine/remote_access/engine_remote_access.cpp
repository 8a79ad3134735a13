/*
 * Starts the remote access server from its settings and keeps its tokens and last start error. A
 * start plans and checks the address, loads the saved tokens on the blocking pool, and only then
 * opens the server on the calling coroutine's executor. Saving takes the live tokens from the
 * running server and writes them to the same data folder. Settings are read from the application
 * core when there is one.
 */
#include "engine/remote_access/engine_remote_access.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "common/async/offload.h"
#include "remote/auth/token_file.h"
#include "remote/routes/remote_router.h"
#include "remote/wire/readers.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine::remote_access_unit {

using common::CoreError;

// The pool is held by reference and must outlive this object. core_cell and faults may be null;
// backend may not, since end_mutations() dereferences it.
EngineRemoteAccess::EngineRemoteAccess(std::filesystem::path data_dir, common::async::BlockingPool& pool,
                                       std::shared_ptr<core::CoreHandleCell> core_cell,
                                       std::shared_ptr<RemoteAccessBackend> backend,
                                       std::shared_ptr<RemoteAccessFaults> faults)
    : data_dir_(std::move(data_dir)),
      pool_(pool),
      core_cell_(std::move(core_cell)),
      backend_(std::move(backend)),
      faults_(std::move(faults)) {}

Task<Result<std::shared_ptr<remote::RemoteServer>>> EngineRemoteAccess::start_remote_access(remote::Settings settings) {
  // Bad settings are refused here, before any file is read or socket opened.
  auto bind = remote_bind_from_settings(settings);
  if (!bind) co_return std::unexpected(std::move(bind.error()));
  auto hosts = check_remote_bind(*bind);
  if (!hosts) co_return std::unexpected(std::move(hosts.error()));
  // The saved tokens are in the state before the server listens: a client
  // that connects at once is never refused a token that was issued to it.
  auto load = [data = data_dir_] { return remote::load_remote_auth_state(data); };
  auto auth = co_await common::async::offload(pool_, std::move(load));
  if (!auth) co_return std::unexpected(std::move(auth.error()));

  // When faults are present they wrap the backend, so the server sees the wrapped one while
  // backend_ stays the original.
  remote::RemoteServerConfig config{.bind_address = bind->address,
                                    .port = bind->port,
                                    .lan = bind->lan,
                                    .lan_hosts = {},
                                    .backend = faults_ ? faults_->served(backend_) : backend_,
                                    .auth = std::move(*auth),
                                    .timings = {}};
  const remote::RouterFactory routes = [](std::shared_ptr<const remote::RemoteServerState> state) {
    return remote::build_remote_router(std::move(state));
  };
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = remote::RemoteServer::start(executor, std::move(config), routes);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return std::move(*started);
}

Task<Status> EngineRemoteAccess::save_remote_tokens(std::shared_ptr<remote::RemoteServer> server) {
  if (faults_) {
    if (auto failure = faults_->save_failure()) co_return std::unexpected(CoreError::storage(std::move(*failure)));
  }
  // The tokens are collected here, before the offload, and the lambda owns them and the path, so
  // the pool thread never touches the server.
  auto write = [data = data_dir_, tokens = server->auth().collect_live_tokens()] {
    return remote::write_remote_tokens(data, tokens);
  };
  auto written = co_await common::async::offload(pool_, std::move(write));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Status{};
}

remote::Settings EngineRemoteAccess::read_remote_settings() {
  // No cell, no core yet and no stored value all give the default settings, so callers cannot tell
  // these cases apart.
  if (!core_cell_) return {};
  auto core = core_cell_->application_core();
  if (!core) return {};
  std::optional<boost::json::value> stored = core::setting_copy(**core, "remoteAccess");
  if (!stored) return {};
  // An unreadable value means the defaults: remote access stays off.
  return remote::wire::read_settings_stored(*stored).value_or(remote::Settings{});
}

// Returns a copy made under the lock, so the caller holds no reference into guarded state.
std::optional<std::string> EngineRemoteAccess::last_start_error() { return *last_start_error_.lock(); }

void EngineRemoteAccess::clear_last_start_error() { last_start_error_.lock()->reset(); }

Task<void> EngineRemoteAccess::end_mutations() { co_await close_remote_executor(*backend_->executor()); }

void EngineRemoteAccess::record_start_error(std::string text) { *last_start_error_.lock() = std::move(text); }

}  // namespace brackmoor::engine::remote_access_unit
