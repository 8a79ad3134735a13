/*
 * Turns a provider's record into a request to the keeper, with the provider's id as owner.
 */
#include "engine/provider_runtime/provider_credentials.h"

#include "app-core/records/provider.h"
#include "services/credentials/credential_access.h"

#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::engine {

KeeperCredentialSource::KeeperCredentialSource(std::shared_ptr<services::CredentialReader> keeper)
    : keeper_(std::move(keeper)) {}

common::async::Task<common::Result<std::optional<std::string>>> KeeperCredentialSource::reveal_provider_credential(
    const providers::Provider& provider) {
  services::CredentialRecord record{.owner = provider.id, .encrypted_key = std::nullopt};
  // A missing field, or one that is not text, leaves the key unset, and the keeper is still asked.
  if (const auto* stored = provider.extra.if_contains(core::kEncryptedKeyField); stored && stored->is_string()) {
    record.encrypted_key = std::string(stored->get_string());
  }
  // The record lives in the coroutine's frame, so it outlasts the wait.
  co_return co_await keeper_->reveal(record);
}

}  // namespace brackmoor::engine
