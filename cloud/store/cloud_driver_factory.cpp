#include "cloud/store/cloud_driver_factory.h"

#include "common/http/http_client.h"

#include <utility>

namespace brackmoor::cloud {

namespace {

class FactoryOfConnectionDrivers final : public CloudDriverFactory {
 public:
  // CloudDriverFactory
  std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_driver(CloudConfig connection) const override {
    return create_cloud_driver(std::move(connection));
  }
};

}  // namespace

std::shared_ptr<const CloudDriverFactory> cloud_driver_factory() {
  static const std::shared_ptr<const CloudDriverFactory> factory = std::make_shared<FactoryOfConnectionDrivers>();
  return factory;
}

std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_cloud_driver(
    [[maybe_unused]] CloudConfig connection) {
  // The defaults are the client's whole promise here: no proxy, no
  // redirect followed, TLS verified against the system's trust store.
  auto client = common::http::Client::create();
  if (!client) return std::unexpected(CloudErrorKind::ProtocolFailed);
  // No driver of this build serves a connection of any kind: such a
  // connection cannot be reached. The client and the connection's copy go
  // here, its secrets wiped.
  return std::unexpected(CloudErrorKind::ProtocolFailed);
}

}  // namespace brackmoor::cloud
