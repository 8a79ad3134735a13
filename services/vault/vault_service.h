// The one way to the Secrets vault: the shared service that opens the vault
// once per process and the operations on its entries (list, save, delete,
// record an observed host key, trust it). Each operation holds the vault's
// one mutex from reading the file to storing it, so the read-modify-write
// of one caller never interleaves with another's.
//
// The operations block (disk, cipher) and run on the blocking pool, but for
// record_observed_fingerprint, which only takes the mutex briefly.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "services/credentials/credential_access.h"
#include "services/lock/app_lock.h"
#include "services/vault/vault_file.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::services {

inline constexpr std::string_view kVaultWorkerStoppedText = "Secrets storage worker stopped.";
inline constexpr std::string_view kVaultUnavailableText = "Vault unavailable";
inline constexpr std::string_view kFingerprintBeforeTestText =
    "Trust a host fingerprint only after testing the connection.";
inline constexpr std::string_view kSecretNotFoundText = "Secret not found in this project.";
inline constexpr std::string_view kSecretTagNotFoundText = "Secret tag not found in this project.";
inline constexpr std::string_view kDuplicateTagText = "This project already has a secret with that tag.";
inline constexpr std::string_view kVaultFullText = "The Secrets vault supports up to 500 entries.";
inline constexpr std::string_view kInvalidObservedFingerprintText = "Invalid observed SSH fingerprint.";
inline constexpr std::string_view kInvalidSecretIdText = "Invalid secret ID";
inline constexpr std::string_view kTestBeforeTrustText =
    "Test this SSH/SFTP connection again before trusting its displayed fingerprint.";
inline constexpr std::string_view kVaultEncryptedMessage =
    "Entire entries are encrypted using your operating system keyring. Passwords are never returned to the "
    "assistant.";
/// How long an observed host key may be trusted, in milliseconds (inclusive).
inline constexpr std::int64_t kObservationTrustMs = 600'000;

/// The shared way to the vault: made once at start, shared by every user.
class VaultService {
 public:
  /// Opens the vault of `data_dir` on first use, under `key` (and the legacy
  /// key from `legacy_key_source` when the file needs it), on `blocking_pool`
  /// (which outlives the service); `lock` is checked around every opening.
  VaultService(std::filesystem::path data_dir, CredentialKeyHandle key, LegacyKeySource legacy_key_source,
               std::shared_ptr<PrivacyLock> lock, common::async::BlockingPool& blocking_pool,
               TimeSource clock = system_clock_ms);
  VaultService(const VaultService&) = delete;
  VaultService& operator=(const VaultService&) = delete;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const CredentialKeyHandle& key() const noexcept { return key_; }
  const std::shared_ptr<PrivacyLock>& lock() const noexcept { return lock_; }
  common::async::BlockingPool& blocking_pool() const noexcept { return blocking_pool_; }
  /// The vault once it has been opened; none before.
  SecretsVaultHandle opened() const;

 private:
  friend common::async::Task<common::Result<SecretsVaultHandle>> with_secrets_vault(
      std::shared_ptr<VaultService> service, common::async::CancellationToken scope);

  std::filesystem::path data_dir_;
  CredentialKeyHandle key_;
  LegacyKeySource legacy_key_source_;
  std::shared_ptr<PrivacyLock> lock_;
  common::async::BlockingPool& blocking_pool_;
  TimeSource clock_;
  mutable common::async::Guarded<SecretsVaultHandle> vault_;
  /// One opening at a time; its waiters look at the cell again after it.
  common::async::Semaphore opening_turn_{1};
};

using VaultServiceHandle = std::shared_ptr<VaultService>;

/// The shared vault, opened on the first call. Concurrent first callers wait
/// for the one opening; a failed opening leaves the cell empty for the next
/// caller. Abandoning the wait abandons an opening this caller runs.
common::async::Task<common::Result<SecretsVaultHandle>> with_secrets_vault(std::shared_ptr<VaultService> service,
                                                                           common::async::CancellationToken scope);

/// How every caller reaches the vault: cancellation and the lock checked,
/// with_secrets_vault raced against `scope`, both checks again.
common::async::Task<common::Result<SecretsVaultHandle>> obtain_secrets_vault(std::shared_ptr<VaultService> service,
                                                                             common::async::CancellationToken scope);

/// The lock's refusal as a Service error.
common::Status ensure_vault_unlocked(const PrivacyLock& lock);
/// The scope's Cancelled error (common::async::ensure_not_cancelled), then
/// ensure_vault_unlocked: the check before and
/// after each step of reaching the vault.
common::Status ensure_live_and_unlocked(const common::async::CancellationToken& scope, const PrivacyLock& lock);

/// The listings and changes below fail with storage errors, the lookups and
/// the keeping of an observed host key with invalid ones.

/// {"entries": the project's views, "storage": {...}}; without a master key
/// no entries and the "locked" storage object. Blocking.
common::Result<bj::value> list_vault_entries(SecretsVault& vault, std::string_view project_id, bool summary);

/// Saves a new entry (no "id" in `input`) or a change; the full view. Blocking.
common::Result<bj::value> save_vault_entry(SecretsVault& vault, std::string_view project_id, const bj::value& input);

/// {"deleted": true}. Blocking.
common::Result<bj::value> delete_vault_entry(SecretsVault& vault, std::string_view project_id,
                                             std::string_view entry_id);

/// Keeps, in memory only, the host key a connection test saw for `entry`.
common::Status record_observed_fingerprint(SecretsVault& vault, const bj::object& entry, std::string_view fingerprint);

/// Trusts the host key observed within the last ten minutes; the full view. Blocking.
common::Result<bj::value> trust_host_fingerprint(SecretsVault& vault, std::string_view project_id,
                                                 std::string_view entry_id, std::string_view fingerprint);

/// A whole copy of the entry of `project_id` whose "id" is exactly
/// `entry_id`, secrets included (in wiped storage); "Secret not found in this
/// project." when the project has none. Blocking.
common::Result<bj::object> find_project_secret_by_id(SecretsVault& vault, std::string_view project_id,
                                                     std::string_view entry_id);

/// As find_project_secret_by_id, for the first entry of the project in
/// stored order whose "tag" is byte for byte `tag` trimmed of white space;
/// "Secret tag not found in this project." when none is. Blocking.
common::Result<bj::object> find_project_secret_by_tag(SecretsVault& vault, std::string_view project_id,
                                                      std::string_view tag);

/// By the id when one is given, else by the tag. Blocking.
common::Result<bj::object> find_project_secret(SecretsVault& vault, std::string_view project_id,
                                               const std::optional<std::string>& entry_id, std::string_view tag);

/// The listing as a blocking task: the scope and the lock checked, then
/// list_vault_entries (its error as Storage).
common::Result<bj::value> run_vault_listing(SecretsVault& vault, std::string_view project_id, bool summary,
                                            const common::async::CancellationToken& scope, const PrivacyLock& lock);

}  // namespace brackmoor::services
