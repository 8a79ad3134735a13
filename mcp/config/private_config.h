// The private part's JSON form and the store that seals it under the owner
// "mcp:<id>" through the credential keeper.
#pragma once

#include "common/async/task.h"
#include "mcp/config/server_config.h"
#include "services/credentials/credential_access.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::mcp {

/// {"args":[…],"env":{…},"headers":{…}}, compact, maps in name order.
std::string private_config_json(const PrivateConfig& config);

/// Reads the JSON form (or a three-element array); none when it is not one.
std::optional<PrivateConfig> read_private_config(std::string_view text);

/// Whether an opened part is the one its entry summarises: as many args and
/// the same env and header names (a part kept only for an earlier run opens empty).
bool matches_summary(const PrivateConfig& opened, const McpServerConfig& config);

/// The sealed private parts of the servers.
class McpSecretStore {
 public:
  virtual ~McpSecretStore() = default;
  /// The text to store as "encryptedKey", none when it is kept for this run only, or the refusal.
  virtual common::async::Task<std::expected<std::optional<std::string>, std::string>> seal(
      std::string id, PrivateConfig config) = 0;
  /// The private part, or the refusal.
  virtual common::async::Task<std::expected<PrivateConfig, std::string>> open(
      std::string id, std::optional<std::string> encrypted_key) = 0;
  /// Forgets the part kept for this run.
  virtual common::async::Task<std::expected<void, std::string>> forget(std::string id,
                                                                       std::optional<std::string> encrypted_key) = 0;
};

/// The store over the credential keeper.
std::shared_ptr<McpSecretStore> new_credential_secret_store(services::CredentialAccessHandle credentials);

}  // namespace brackmoor::mcp
