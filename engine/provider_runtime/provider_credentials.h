// Where the model client gets a provider's key: the engine's credential
// keeper, by the provider's id and its stored protected text.
#pragma once

#include "providers/http_turn/runtime_services.h"

#include <memory>

namespace brackmoor::services {
class CredentialReader;
}  // namespace brackmoor::services

namespace brackmoor::engine {

class KeeperCredentialSource final : public providers::ProviderCredentialSource {
 public:
  explicit KeeperCredentialSource(std::shared_ptr<services::CredentialReader> keeper);

  /// The session-only key kept for the provider's id, else its "encryptedKey"
  /// unprotected; none when it has neither.
  common::async::Task<common::Result<std::optional<std::string>>> reveal_provider_credential(
      const providers::Provider& provider) override;

 private:
  const std::shared_ptr<services::CredentialReader> keeper_;
};

}  // namespace brackmoor::engine
