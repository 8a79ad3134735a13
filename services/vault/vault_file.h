// The Secrets vault's one file, vault/secrets.v1.enc.json in the data
// folder: a compact wrapper {"schema":1,"encrypted":"<Base64>"} whose text is
// the protected value of the whole vault document {"schema":1,"entries":[…]}.
// Nothing of it is ever written in clear, and a file that cannot be read,
// decoded or decrypted is never overwritten: only a vault read successfully
// is stored again.
//
// Every function here blocks on the disk or on the cipher; callers run them
// on the blocking pool. Their failures are storage errors with their texts,
// except the legacy probe's refusals of a file it cannot read (invalid).
#pragma once

#include "common/async/guarded.h"
#include "common/crypto/crypto.h"
#include "common/errors/core_error.h"
#include "services/credentials/protected_value.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::services {

namespace bj = boost::json;

inline constexpr std::string_view kVaultFile = "vault/secrets.v1.enc.json";
/// The largest vault file read or written.
inline constexpr std::uint64_t kVaultFileLimit = 8'000'000;
/// The largest raw envelope file the legacy-form probe reads.
inline constexpr std::uint64_t kEnvelopeFileLimit = 16'777'216;
/// The most entries the vault holds, all projects together.
inline constexpr std::size_t kVaultEntryLimit = 500;

inline constexpr std::string_view kVaultUnreadableText =
    "The encrypted Secrets vault could not be read. Preserve it before repairing it.";
inline constexpr std::string_view kInvalidVaultFormatText = "Invalid encrypted vault format.";
inline constexpr std::string_view kVaultProbeUnreadableText =
    "The encrypted Secrets vault could not be read. Its original file is retained.";
inline constexpr std::string_view kInvalidVaultProbeText = "Invalid encrypted Secrets vault.";
inline constexpr std::string_view kVaultKeyringLockedText =
    "Unlock your operating system keyring to use the encrypted Secrets vault. No plaintext or session-only vault is "
    "written.";
inline constexpr std::string_view kInvalidVaultTextText = "Invalid encrypted vault";
inline constexpr std::string_view kVaultNotUnlockedText =
    "The Secrets vault could not be unlocked. Unlock the original OS account/keyring; the encrypted file has been "
    "preserved.";
inline constexpr std::string_view kInvalidVaultContentText = "Invalid vault content";
inline constexpr std::string_view kVaultTooLargeText =
    "The encrypted vault would exceed its 8 MB limit. The previous vault has been preserved.";

/// What the vault's one mutex guards.
struct VaultState {
  /// The "encrypted" text of the file as last read or written; none while no file exists.
  std::optional<std::string> text;
  /// Host keys a connection test saw, by entry id; kept only in memory. Each
  /// holds the entry's "projectId", "host", "port" and "type", then
  /// "fingerprint" and "at" (Unix ms).
  std::map<std::string, bj::object, std::less<>> observed;
};

/// The open vault, one per engine process.
class SecretsVault {
 public:
  SecretsVault(std::filesystem::path path, std::optional<common::crypto::SecretBytes> legacy_key,
               CredentialKeyHandle key, std::optional<std::string> text, TimeSource clock);
  SecretsVault(const SecretsVault&) = delete;
  SecretsVault& operator=(const SecretsVault&) = delete;

  /// The vault file's full path.
  const std::filesystem::path& path() const noexcept { return path_; }
  /// The legacy key when the stored envelope is in the legacy form.
  const std::optional<common::crypto::SecretBytes>& legacy_key() const noexcept { return legacy_key_; }
  /// The shared master key; the key inside may be absent.
  const CredentialKey& key() const noexcept { return *key_; }
  /// The current Unix milliseconds (the system clock outside tests).
  std::int64_t now_ms() const { return clock_(); }
  /// The vault text and the observations, behind the one mutex. A holder
  /// that leaves by an exception breaks it for good ("Vault unavailable").
  common::async::Guarded<VaultState>& state() noexcept { return state_; }

 private:
  std::filesystem::path path_;
  std::optional<common::crypto::SecretBytes> legacy_key_;
  CredentialKeyHandle key_;
  TimeSource clock_;
  common::async::Guarded<VaultState> state_;
};

using SecretsVaultHandle = std::shared_ptr<SecretsVault>;

/// The vault file of `data_dir`.
std::filesystem::path vault_file_path(const std::filesystem::path& data_dir);

/// Reads and checks the wrapper of `data_dir`'s vault file (none is fine)
/// without decrypting anything. `legacy_key` is taken over and wiped.
common::Result<SecretsVaultHandle> open_secrets_vault(const std::filesystem::path& data_dir, CredentialKeyHandle key,
                                                      std::optional<common::crypto::SecretBytes> legacy_key,
                                                      TimeSource clock = system_clock_ms);

/// Every stored entry (in wiped storage), checked one by one. The caller
/// holds the mutex and passes the guarded text.
common::Result<bj::array> decrypt_vault(const SecretsVault& vault, const std::optional<std::string>& text);

/// Seals `entries` as the whole new vault and replaces the file; on success
/// `text` holds the new Base64 text, on failure file and text are as they
/// were. The caller holds the mutex.
common::Status store_vault_file(const SecretsVault& vault, std::optional<std::string>& text, const bj::array& entries);

/// Whether the vault file's envelope is in the legacy form (so the legacy
/// key is needed); false without a file.
common::Result<bool> probe_vault_legacy_form(const std::filesystem::path& path);

/// The same question for a file that holds a raw envelope.
common::Result<bool> probe_envelope_file_legacy_form(const std::filesystem::path& path);

}  // namespace brackmoor::services
