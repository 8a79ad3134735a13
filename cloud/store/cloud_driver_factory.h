// Where the cloud operations get the driver of a saved connection: one
// shared, stateless factory that gives each driver its own copy of the
// connection and an HTTP client of its own. The client reads no proxy
// settings, never follows a redirect and always verifies TLS; it keeps no
// time limits of its own, so the driver races each wait against the two
// limits below.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "cloud/store/cloud_driver.h"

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

/// The one factory of the engine, the same object on every call; it makes
/// each driver with create_cloud_driver.
std::shared_ptr<const CloudDriverFactory> cloud_driver_factory();

/// The driver of `connection` with a new HTTP client: ProtocolFailed when
/// the client cannot be set up, and for a connection of a kind that no
/// driver of this build serves, which in this build is each of them: the
/// HTTP and the FTP and SFTP drivers are not part of it.
std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_cloud_driver(CloudConfig connection);

}  // namespace brackmoor::cloud
