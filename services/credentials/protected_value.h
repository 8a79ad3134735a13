// The protected-value envelope: every secret kept at rest is sealed with
// AES-256-GCM under the master key the shell hands over at start.
//
// Current form ("QMX2"), 32 + n bytes for n bytes of plaintext:
//   "QMX2" | 12-byte nonce | 16-byte tag | ciphertext
// Legacy form (Chromium's os_crypt "v10"), read only, under a legacy key:
//   "v10" | 12-byte nonce | ciphertext | 16-byte tag
// Both use empty associated data. Plaintexts read back must be UTF-8.
//
// The functions touch no file and no lock and may run on any thread at once.
// Their refusals are service errors.
#pragma once

#include "common/crypto/crypto.h"
#include "common/errors/core_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::services {

inline constexpr std::string_view kEnvelopeMagic = "QMX2";
inline constexpr std::string_view kLegacyPrefix = "v10";
inline constexpr std::size_t kCredentialKeySize = 32;
inline constexpr std::size_t kEnvelopeNonceSize = 12;
inline constexpr std::size_t kEnvelopeTagSize = 16;
/// Magic, nonce and tag: the envelope's length over its plaintext's.
inline constexpr std::size_t kEnvelopeOverhead = 32;
/// Prefix, nonce and tag of the legacy form.
inline constexpr std::size_t kLegacyMinimumSize = 31;

inline constexpr std::string_view kInvalidCredentialKeyText = "Invalid protected credential key.";
inline constexpr std::string_view kUnlockToSaveText = "Unlock your system keyring to save credentials.";
inline constexpr std::string_view kCredentialEncryptionFailedText = "Credential encryption failed.";
inline constexpr std::string_view kUnlockKeyringText = "Unlock your system keyring.";
inline constexpr std::string_view kUnlockLegacyKeyText = "Unlock the original operating system credential key.";
inline constexpr std::string_view kUnprotectFailedText =
    "The protected value could not be unlocked. The encrypted original has been retained.";

/// The master key as the engine holds it: absent, or exactly 32 bytes.
/// Immutable once made; the bytes are wiped when it is released.
class CredentialKey {
 public:
  CredentialKey(const CredentialKey&) = delete;
  CredentialKey& operator=(const CredentialKey&) = delete;

  /// True when the shell passed a key.
  bool is_present() const noexcept { return key_.has_value(); }
  /// The key bytes; empty when absent.
  std::span<const std::uint8_t> bytes() const noexcept {
    return key_ ? key_->bytes() : std::span<const std::uint8_t>();
  }

 private:
  friend common::Result<std::shared_ptr<const CredentialKey>> new_credential_key(
      std::optional<common::crypto::SecretBytes> key);
  explicit CredentialKey(std::optional<common::crypto::SecretBytes> key) noexcept : key_(std::move(key)) {}

  std::optional<common::crypto::SecretBytes> key_;
};

/// The one shared, read-only handle to the master key.
using CredentialKeyHandle = std::shared_ptr<const CredentialKey>;

/// The master key from the bootstrap's decoded "masterKey": none gives an
/// absent key; present bytes must number exactly 32, else they are wiped and
/// the result is "Invalid protected credential key.".
common::Result<CredentialKeyHandle> new_credential_key(std::optional<common::crypto::SecretBytes> key);

/// Seals `plaintext` in a fresh "QMX2" envelope (a new random nonce each
/// call). Fails with a sentence for the user when the key is absent or the
/// cipher fails.
common::Result<std::vector<std::uint8_t>> protect_value(const CredentialKey& key,
                                                        std::span<const std::uint8_t> plaintext);

/// Opens a stored value: a "QMX2" envelope under the master key, anything
/// else as a legacy "v10" value under `legacy_key` when one is passed.
/// Returns the plaintext, which must be UTF-8; the caller wipes it when done.
/// Every failure is a sentence for the user and leaves the value as stored.
common::Result<std::string> unprotect_value(const CredentialKey& key, std::span<const std::uint8_t> data,
                                            std::optional<std::span<const std::uint8_t>> legacy_key);

}  // namespace brackmoor::services
