// One operation of a saved connection's driver as the cloud operations
// run it: the lock and the request's flag checked, the connection read
// again and a driver made of it, the operation raced against the flag. A
// lock that engaged meanwhile is the outcome whatever the driver said; an
// SFTP host key to trust is kept for a trust, and a provider's text loses
// the connection's secrets.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/connection_handlers.h"
#include "cloud/store/connection_views.h"
#include "common/async/run_until_cancelled.h"

#include <chrono>
#include <expected>
#include <string>
#include <utility>

namespace brackmoor::cloud {

/// `operation(driver)` yields the driver's task.
template <class Value, class Operation>
common::async::Task<std::expected<Value, CloudError>> run_driver_step(CloudStorage& storage,
                                                                      CloudServiceContext& context,
                                                                      const std::string& id,
                                                                      const common::async::CancellationToken& cancel,
                                                                      Operation operation) {
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  if (cancel.is_cancelled()) co_return std::unexpected(CloudErrorKind::Cancelled);
  auto connection = co_await find_cloud_connection(storage, id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto driver = context.drivers().create_driver(clone_cloud_config(*connection));
  if (!driver) co_return std::unexpected(std::move(driver.error()));
  auto running = operation(**driver);
  auto raced = co_await common::async::run_until_cancelled(cancel, std::move(running));
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  if (!raced) co_return std::unexpected(CloudErrorKind::Cancelled);
  if (*raced) {
    if constexpr (std::is_void_v<Value>) {
      co_return std::expected<void, CloudError>();
    } else {
      co_return std::move(**raced);
    }
  }
  CloudError failure = std::move(raced->error());
  if (failure.kind() == CloudErrorKind::HostKeyNeedsTrust) {
    storage.caches().observe_host_key(
        HostKeyObservation{.connection_id = id, .fingerprint = failure.text(), .at = std::chrono::steady_clock::now()});
    co_return std::unexpected(std::move(failure));
  }
  co_return std::unexpected(redact_connection_credentials(std::move(failure), *connection));
}

}  // namespace brackmoor::cloud
