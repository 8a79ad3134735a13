/*
 * Seals and opens byte values under a shared master key, asking the lock query anew in every
 * protect and unprotect call. The factory fetches the legacy key once and hands it to the private
 * constructor; after that the members are only read. Sealing uses the master key alone, while
 * opening also offers the legacy key. Errors from the services layer are replaced by CloudError
 * kinds.
 */
#include "cloud/records/credential_protection.h"

#include <utility>

namespace brackmoor::cloud {

EngineCredentialProtection::EngineCredentialProtection(services::CredentialKeyHandle key, AppLockQuery app_locked,
                                                       std::optional<common::crypto::SecretBytes> legacy_key) noexcept
    : key_(std::move(key)), app_locked_(std::move(app_locked)), legacy_key_(std::move(legacy_key)) {}

// The key handle must not be null and the query must hold a function, as both are used unchecked.
// The answer can go stale, so protect tests both again.
bool EngineCredentialProtection::is_available() const { return key_->is_present() && !app_locked_(); }

std::string_view EngineCredentialProtection::storage_label() const { return kOsProtectedLabel; }

std::expected<std::vector<std::uint8_t>, CloudError> EngineCredentialProtection::protect(
    std::span<const std::uint8_t> plaintext) const {
  // The lock is tested first, so a locked app without a key reports AppLocked.
  if (app_locked_()) return std::unexpected(CloudError(CloudErrorKind::AppLocked));
  if (!key_->is_present()) return std::unexpected(CloudError(CloudErrorKind::KeyringLocked));
  auto sealed = services::protect_value(*key_, plaintext);
  if (!sealed) return std::unexpected(CloudError(CloudErrorKind::SecureStorageFailed));
  return std::move(*sealed);
}

std::expected<std::string, CloudError> EngineCredentialProtection::unprotect(
    std::span<const std::uint8_t> stored) const {
  if (app_locked_()) return std::unexpected(CloudError(CloudErrorKind::AppLocked));
  std::optional<std::span<const std::uint8_t>> legacy;
  // A view into the member, which outlives the call, so the key bytes are not copied here.
  if (legacy_key_) legacy = legacy_key_->bytes();
  auto opened = services::unprotect_value(*key_, stored, legacy);
  if (!opened) return std::unexpected(CloudError(CloudErrorKind::ConnectionsUnreadable));
  // The string is built directly inside the result, and the copy must be finished before the
  // source is wiped.
  std::expected<std::string, CloudError> plaintext(std::in_place, opened->data(), opened->size());
  common::crypto::wipe_string(*opened);
  return plaintext;
}

std::shared_ptr<const EngineCredentialProtection> new_engine_credential_protection(services::CredentialKeyHandle key,
                                                                                   AppLockQuery app_locked,
                                                                                   const LegacyKeyRead& legacy_key) {
  std::optional<common::crypto::SecretBytes> kept;
  // No source, or a failed fetch, leaves the object without a legacy key.
  if (legacy_key) {
    if (auto fetched = legacy_key()) kept.emplace(std::move(*fetched));
  }
  // std::make_shared could not reach the private constructor; this friend function can.
  return std::shared_ptr<const EngineCredentialProtection>(
      new EngineCredentialProtection(std::move(key), std::move(app_locked), std::move(kept)));
}

}  // namespace brackmoor::cloud
