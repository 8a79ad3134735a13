#include "cloud/store/cloud_store.h"

#include "cloud/local/cloud_folder.h"
#include "cloud/records/connections_file.h"

#include <cstdint>
#include <span>
#include <utility>

namespace brackmoor::cloud {

namespace {

// The keyring refusal comes before the save waits for the lock, so that a
// locked keyring never queues behind another save.
bool store_protection_usable(const CredentialProtection* protection) {
  return protection != nullptr && protection->is_available() && protection->storage_label() != kBasicTextLabel;
}

std::span<const std::uint8_t> store_bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

CloudStore::CloudStore(std::filesystem::path connections_file, std::shared_ptr<const CredentialProtection> protection,
                       std::optional<std::string> stored)
    : connections_file_(std::move(connections_file)),
      protection_(std::move(protection)),
      cached_(stored ? std::make_shared<const std::string>(std::move(*stored)) : nullptr) {}

common::async::Task<std::expected<std::vector<CloudConfig>, CloudError>> load_cloud_connections(CloudStore& store) {
  if (!store_protection_usable(store.protection_.get())) co_return std::unexpected(CloudErrorKind::KeyringLocked);
  const CloudStore::Cached cached = *store.cached_.lock();
  if (!cached) co_return connections_from_envelope(*store.protection_, std::nullopt);
  co_return connections_from_envelope(*store.protection_, store_bytes_of(*cached));
}

common::async::Task<std::expected<void, CloudError>> save_cloud_connections(CloudStore& store,
                                                                            std::vector<CloudConfig> connections) {
  if (!store_protection_usable(store.protection_.get())) co_return std::unexpected(CloudErrorKind::KeyringLocked);
  const common::async::Permit held = co_await store.save_lock_.acquire();
  auto envelope = connections_to_envelope(*store.protection_, connections);
  if (!envelope) co_return std::unexpected(std::move(envelope.error()));
  auto written = std::make_shared<const std::string>(envelope->begin(), envelope->end());
  if (auto replaced = local::write_cloud_file_atomically(store.connections_file_, *written); !replaced) {
    co_return std::unexpected(std::move(replaced.error()));
  }
  *store.cached_.lock() = std::move(written);
  co_return std::expected<void, CloudError>();
}

}  // namespace brackmoor::cloud
