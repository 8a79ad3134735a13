/*
 * Answers the credentials role by calling the credential keeper, and tells the change listener
 * when a key was stored or forgotten. Opening the unit provides the change notifier first, then a
 * role that shares it, and sets a shutdown hook that clears the session keys. Role and hook hold
 * the same keeper handle, taken from the unit context.
 */
#include "engine/credentials/credential_unit.h"

#include "app-core/mutate_providers/provider_records.h"
#include "common/crypto/crypto.h"
#include "engine/unit/unit_spec.h"

#include <utility>

namespace brackmoor::engine::credentials_unit {

namespace {

Task<void> clear_session_keys(services::CredentialAccessHandle credentials) {
  services::clear_session_credentials(*credentials);
  co_return;
}

}  // namespace

bool CredentialRole::credential_available(const core::CredentialRecord& record) {
  return services::has_credential(*credentials_, {record.owner, record.encrypted_key});
}

std::string CredentialRole::key_storage_label() {
  const auto& key = credentials_->credential_key();
  // A null key object and a key object that holds no key both give the session-only label.
  return key && key->is_present() ? kProtectedKeyLabel : kSessionOnlyKeyLabel;
}

Task<Result<std::optional<std::string>>> CredentialRole::store_credential(std::string owner,
                                                                          std::optional<std::string> secret) {
  std::optional<std::string_view> given;
  if (secret) given = *secret;
  auto stored = services::protect_credential(*credentials_, owner, given);
  // The keeper reads the secret through a view of this string, so the wipe must come after that
  // call. It runs on failure too, while the listener hears only of success.
  if (secret) common::crypto::wipe_string(*secret);
  if (stored) changes_->changed();
  co_return stored;
}

void CredentialRole::forget_credential(std::string_view owner) {
  services::forget_session_credential(*credentials_, owner);
  // Notifies without asking whether the owner had a session key, so a listener must tolerate calls
  // that changed nothing.
  changes_->changed();
}

bool CredentialRole::provider_key_available(const bj::object& provider) {
  auto record = core::provider_from_value(bj::value(provider));
  if (!record) return false;
  // The lookup uses the provider's management key, named after the record's id; a value that does
  // not parse as a provider has already answered false.
  const services::CredentialRecord management_key{core::management_key_credential_name(record->id),
                                                  core::encrypted_management_key_of(*record)};
  return services::has_credential(*credentials_, management_key);
}

Task<Result<core::Unit>> open_credential_unit(const UnitContext& context) {
  auto changes = std::make_shared<CredentialChanges>();
  if (auto provided = context.provide(changes); !provided) co_return std::unexpected(std::move(provided.error()));
  std::shared_ptr<core::CredentialHost> role = std::make_shared<CredentialRole>(context.credentials, std::move(changes));
  if (auto provided = context.provide<core::CredentialHost>(std::move(role)); !provided) co_return std::unexpected(std::move(provided.error()));
  core::Unit unit;
  unit.hooks.shutdown = [credentials = context.credentials] { return clear_session_keys(credentials); };
  co_return unit;
}


std::vector<UnitSpec> credentials_unit_specs() {
  return {{.name = "credentials",
           .open = open_credential_unit,
           .provides = services<CredentialChanges, core::CredentialHost>(),
           // Its shutdown clears the session keys every unit's credential access reads.
           .phase = UnitPhase::Foundation}};
}

}  // namespace brackmoor::engine::credentials_unit
