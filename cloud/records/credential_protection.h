// How cloud storage seals its saved connections: an interface of four
// operations, and the engine's one implementation over the protected-value
// envelope, which refuses all work while the app lock is engaged.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "common/crypto/crypto.h"
#include "common/errors/core_error.h"
#include "services/credentials/protected_value.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// The label of the engine's protection.
inline constexpr std::string_view kOsProtectedLabel = "OS-protected";
/// The label of unprotected storage, which cloud storage refuses.
inline constexpr std::string_view kBasicTextLabel = "basic_text";

/// Cloud storage's access to protected values.
class CredentialProtection {
 public:
  virtual ~CredentialProtection() = default;

  /// Whether protection can work now.
  virtual bool is_available() const = 0;
  /// The kind of storage the values go to.
  virtual std::string_view storage_label() const = 0;
  /// The stored form of `plaintext`.
  virtual std::expected<std::vector<std::uint8_t>, CloudError> protect(
      std::span<const std::uint8_t> plaintext) const = 0;
  /// The plaintext of a stored value; the caller wipes it when done.
  virtual std::expected<std::string, CloudError> unprotect(std::span<const std::uint8_t> stored) const = 0;
};

/// True while the app lock is engaged.
using AppLockQuery = std::function<bool()>;
/// Fetches the legacy key; a failure, or no function, means there is none.
using LegacyKeyRead = std::function<common::Result<common::crypto::SecretBytes>()>;

/// The engine's protection: values sealed under the master key from the
/// bootstrap, legacy values opened with the legacy key fetched when the
/// object is made. Immutable; its operations may run on any thread at once.
class EngineCredentialProtection final : public CredentialProtection {
 public:
  EngineCredentialProtection(const EngineCredentialProtection&) = delete;
  EngineCredentialProtection& operator=(const EngineCredentialProtection&) = delete;

  // CredentialProtection
  /// The master key is present and the app is not locked.
  bool is_available() const override;
  /// "OS-protected".
  std::string_view storage_label() const override;
  /// AppLocked while locked; KeyringLocked without a master key (no other
  /// key is ever made); SecureStorageFailed when sealing fails.
  std::expected<std::vector<std::uint8_t>, CloudError> protect(std::span<const std::uint8_t> plaintext) const override;
  /// AppLocked while locked; ConnectionsUnreadable for anything that does
  /// not open. The plaintext comes in a buffer of exactly its length.
  std::expected<std::string, CloudError> unprotect(std::span<const std::uint8_t> stored) const override;

 private:
  friend std::shared_ptr<const EngineCredentialProtection> new_engine_credential_protection(
      services::CredentialKeyHandle key, AppLockQuery app_locked, const LegacyKeyRead& legacy_key);
  EngineCredentialProtection(services::CredentialKeyHandle key, AppLockQuery app_locked,
                             std::optional<common::crypto::SecretBytes> legacy_key) noexcept;

  const services::CredentialKeyHandle key_;
  const AppLockQuery app_locked_;
  const std::optional<common::crypto::SecretBytes> legacy_key_;
};

/// Builds the protection over the shared master key and the lock query,
/// fetching the legacy key once (none when the fetch fails). The object is
/// shared; its legacy key bytes are wiped when the last holder lets go.
std::shared_ptr<const EngineCredentialProtection> new_engine_credential_protection(services::CredentialKeyHandle key,
                                                                                   AppLockQuery app_locked,
                                                                                   const LegacyKeyRead& legacy_key);

}  // namespace brackmoor::cloud
