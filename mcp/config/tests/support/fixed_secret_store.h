// A secret store for tests: every server's private part opens as the one it
// was made with, sealing keeps nothing, and forgotten ids are listed.
#pragma once

#include "mcp/config/private_config.h"

#include <string>
#include <vector>

namespace brackmoor::mcp::testing {

class FixedSecretStore final : public McpSecretStore {
 public:
  explicit FixedSecretStore(PrivateConfig config) : config_(std::move(config)) {}

  common::async::Task<std::expected<std::optional<std::string>, std::string>> seal(std::string id,
                                                                                 PrivateConfig config) override;
  common::async::Task<std::expected<PrivateConfig, std::string>> open(std::string id,
                                                                      std::optional<std::string> encrypted_key) override;
  common::async::Task<std::expected<void, std::string>> forget(std::string id,
                                                               std::optional<std::string> encrypted_key) override;

  /// The ids forgotten, in order.
  std::vector<std::string> forgotten;

 private:
  PrivateConfig config_;
};

}  // namespace brackmoor::mcp::testing
