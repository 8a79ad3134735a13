#include "cloud/drivers/cloud_driver_factory.h"

#include "cloud/drivers/http_driver.h"
#include "cloud/drivers/server_driver.h"
#include "common/http/http_client.h"

#include <utility>

namespace brackmoor::cloud {

namespace {

class FactoryOfConnectionDrivers final : public CloudDriverFactory {
 public:
  explicit FactoryOfConnectionDrivers(common::async::BlockingPool& pool) : pool_(pool) {}

  // CloudDriverFactory
  std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_driver(CloudConfig connection) const override {
    return create_cloud_driver(std::move(connection), pool_);
  }

 private:
  common::async::BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<const CloudDriverFactory> cloud_driver_factory(common::async::BlockingPool& pool) {
  return std::make_shared<FactoryOfConnectionDrivers>(pool);
}

std::expected<std::shared_ptr<const CloudDriver>, CloudError> create_cloud_driver(CloudConfig connection,
                                                                                  common::async::BlockingPool& pool) {
  if (connection.type == CloudKind::Ftp || connection.type == CloudKind::Sftp) {
    return std::shared_ptr<const CloudDriver>(make_server_driver(std::move(connection), pool));
  }
  // The defaults are the client's whole promise here: no proxy, no
  // redirect followed, TLS verified against the system's trust store.
  auto client = common::http::Client::create();
  if (!client) return std::unexpected(CloudErrorKind::ProtocolFailed);
  return make_http_driver(std::move(connection), std::move(*client));
}

}  // namespace brackmoor::cloud
