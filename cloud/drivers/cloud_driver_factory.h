// Where the cloud operations get the driver of a saved connection: one
// stateless factory per blocking pool that gives each driver its own copy
// of the connection. FTP and SFTP connections get the server driver, whose
// work runs through the transfer runner on that pool.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "cloud/store/cloud_driver.h"
#include "common/async/blocking_pool.h"

#include <chrono>
#include <expected>
#include <memory>

namespace brackmoor::cloud {

/// How long a driver's HTTP client may take to connect.
inline constexpr std::chrono::seconds kCloudConnectLimit{20};
/// How long one whole request may take, its answer read to the end included.
inline constexpr std::chrono::seconds kCloudRequestLimit{60};

/// Makes drivers; tests give the cloud operations one of their own.
class CloudDriverFactory {
 public:
  virtual ~CloudDriverFactory() = default;

  /// The driver of `connection`, which it keeps as its own copy, or why
  /// none can be made (the copy is then dropped, its secrets wiped).
  virtual std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_driver(CloudConfig connection) const = 0;
};

/// The engine's factory over `pool`, which outlives it and every driver it
/// makes; each driver is made with create_cloud_driver.
std::shared_ptr<const CloudDriverFactory> cloud_driver_factory(common::async::BlockingPool& pool);

/// The driver of `connection`: the server driver for FTP and SFTP, the
/// HTTP driver over a client of its own for the other kinds (a client that
/// cannot be set up is ProtocolFailed).
std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_cloud_driver(CloudConfig connection,
                                                                                  common::async::BlockingPool& pool);

}  // namespace brackmoor::cloud
