/*
 * Starts the remote server over the fixture backend in a fixed order: the bind address is worked
 * out and checked, the saved tokens are loaded, then the server starts, and the first step that
 * fails ends the start with its error. Token file reads and writes run on the blocking pool, in
 * closures that hold their own copy of the data directory. Of the shared switches, only the
 * failing save is read here.
 */
#include "engine/remote_access_fixture/fixture_service.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "common/async/offload.h"
#include "remote/auth/token_file.h"
#include "remote/routes/remote_router.h"
#include "remote/wire/ip_address.h"
#include "remote/wire/readers.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine::remote_access::fixture {

using common::CoreError;

// The pool is kept by reference, so it must outlive this object; the core cell, the backend and
// the switches are shared.
FixtureRemoteAccess::FixtureRemoteAccess(std::filesystem::path data_dir, common::async::BlockingPool& pool,
                                         std::shared_ptr<core::CoreHandleCell> core_cell,
                                         std::shared_ptr<FixtureBackend> backend,
                                         std::shared_ptr<FixtureSwitches> switches)
    : data_dir_(std::move(data_dir)),
      pool_(pool),
      core_cell_(std::move(core_cell)),
      backend_(std::move(backend)),
      switches_(std::move(switches)) {}

Task<Result<std::shared_ptr<remote::RemoteServer>>> FixtureRemoteAccess::start_remote_access(
    remote::Settings settings) {
  auto bind = remote_bind_from_settings(settings);
  // Both bind refusals come before the token load, so settings that cannot be served cost no file
  // access and never reach the server's start.
  if (!bind) co_return std::unexpected(std::move(bind.error()));
  if (auto hosts = check_remote_bind(*bind); !hosts) co_return std::unexpected(std::move(hosts.error()));
  // The saved tokens are in the state before the server listens.
  auto load = [data = data_dir_] { return remote::load_remote_auth_state(data); };
  auto auth = co_await common::async::offload(pool_, std::move(load));
  if (!auth) co_return std::unexpected(CoreError::storage(std::move(auth.error())));

  remote::RemoteServerConfig config{.bind_address = bind->address,
                                    .port = bind->port,
                                    .lan = settings.lan,
                                    .lan_hosts = {},
                                    .backend = backend_,
                                    .auth = std::move(*auth),
                                    .timings = {}};
  const remote::RouterFactory routes = [](std::shared_ptr<const remote::RemoteServerState> state) {
    return remote::build_remote_router(std::move(state));
  };
  // The server gets the executor this coroutine runs on, not the blocking pool, which serves the
  // token file alone.
  auto executor = co_await boost::asio::this_coro::executor;
  auto started = remote::RemoteServer::start(executor, std::move(config), routes);
  if (!started) co_return std::unexpected(CoreError::service(std::move(started.error())));
  co_return std::move(*started);
}

Task<Status> FixtureRemoteAccess::save_remote_tokens(std::shared_ptr<remote::RemoteServer> server) {
  // Refused before the tokens are collected or the pool is used, so a token file already on disk
  // stays as it is.
  if (switches_->fail_save.load()) co_return std::unexpected(CoreError::storage(kSaveSwitchedOffText));
  // The live tokens are collected here, before the hand-over to the pool; the closure then writes
  // that list and does not go back to the server for it.
  auto write = [data = data_dir_, tokens = server->auth().collect_live_tokens()] {
    return remote::write_remote_tokens(data, tokens);
  };
  auto written = co_await common::async::offload(pool_, std::move(write));
  if (!written) co_return std::unexpected(CoreError::storage(std::move(written.error())));
  co_return Status{};
}

// Default settings stand in for four cases the caller cannot tell apart: no core cell, no core in
// it, nothing stored under the key, and a stored value that does not read as settings.
remote::Settings FixtureRemoteAccess::read_remote_settings() {
  if (!core_cell_) return {};
  auto core = core_cell_->application_core();
  if (!core) return {};
  std::optional<boost::json::value> stored = core::setting_copy(**core, "remoteAccess");
  if (!stored) return {};
  return remote::wire::read_settings_stored(*stored).value_or(remote::Settings{});
}

}  // namespace brackmoor::engine::remote_access::fixture
