/*
 * Implements a store with fixed answers, so that tests need neither keys nor encryption.
 */
#include "mcp/config/tests/support/fixed_secret_store.h"

namespace brackmoor::mcp::testing {

common::async::Task<std::expected<std::optional<std::string>, std::string>> FixedSecretStore::seal(std::string,
                                                                                                 PrivateConfig) {
  // Success without sealed text, so the caller has nothing to save.
  co_return std::optional<std::string>();
}

common::async::Task<std::expected<PrivateConfig, std::string>> FixedSecretStore::open(std::string,
                                                                                      std::optional<std::string>) {
  // Returns a copy, so repeated opens give the same part, even after forget.
  co_return config_;
}

common::async::Task<std::expected<void, std::string>> FixedSecretStore::forget(std::string id,
                                                                               std::optional<std::string>) {
  // An id forgotten twice is listed twice.
  forgotten.push_back(std::move(id));
  co_return std::expected<void, std::string>{};
}

}  // namespace brackmoor::mcp::testing
