/*
 * Opens the secrets vault on first need and runs lookups and changes on its entries. A caller gets
 * the vault from obtain_secrets_vault, which checks the scope and the lock on both sides of
 * with_secrets_vault, and hands it to the entry functions. Those that need the stored entries lock
 * the vault's state, decrypt its text into an array and work on that; a change then stores the
 * whole array. The observed map under the same mutex ties a connection test to a later trust:
 * record_observed_fingerprint fills it, trust_host_fingerprint uses a record up, and saving or
 * deleting an entry drops its record.
 */
#include "services/vault/vault_service.h"

#include "common/async/cancelled.h"
#include "common/async/offload.h"
#include "common/async/run_until_cancelled.h"
#include "common/text/text.h"
#include "services/vault/secret_memory.h"
#include "services/vault/vault_entry.h"
#include "services/vault/vault_redaction.h"

#include <boost/json/object.hpp>

#include <limits>
#include <utility>

namespace brackmoor::services {

namespace {

using common::CoreError;
using common::async::Task;

constexpr std::size_t kProjectIdMax = 200;
constexpr std::string_view kFingerprintPrefix = "SHA256:";
// The prefix takes 7 of the 50 characters, which leaves 43: a 32-byte SHA-256 digest in Base64
// without padding.
constexpr std::size_t kFingerprintLength = 50;

bj::object storage_object(bool key_present) {
  bj::object storage;
  storage.emplace("encrypted", key_present);
  storage.emplace("locked", !key_present);
  storage.emplace("message", key_present ? kVaultEncryptedMessage : kVaultKeyringLockedText);
  return storage;
}

bj::value listing(bj::array entries, bool key_present) {
  bj::object out;
  out.emplace("entries", std::move(entries));
  out.emplace("storage", storage_object(key_present));
  return out;
}

// Checks the shape only: exact length, prefix and the standard Base64 alphabet. A "=" is refused,
// so a padded digest fails even when its length fits.
bool fingerprint_form(std::string_view fingerprint) {
  if (fingerprint.size() != kFingerprintLength || !fingerprint.starts_with(kFingerprintPrefix)) return false;
  for (char c : fingerprint.substr(kFingerprintPrefix.size())) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!allowed) return false;
  }
  return true;
}

/// `now - at` without overflow; an "at" that is no 64-bit integer counts as 0.
std::int64_t observation_age(std::int64_t now, const bj::value* at) {
  // With a clock that counts from the epoch, a missing time gives an age of the whole present
  // time, far past the trust limit, so such a record is treated as expired.
  std::int64_t then = 0;
  if (at && at->is_int64()) then = at->get_int64();
  std::int64_t age = 0;
  // The sign of `then` tells which way the difference overflowed: taking away a negative number
  // can only exceed the top, taking away a positive one only the bottom. With now = 1 and then =
  // the smallest 64-bit integer, the age becomes the largest one, that is, as old as possible.
  if (__builtin_sub_overflow(now, then, &age)) {
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age;
}

bool same_member(const bj::object& a, const bj::object& b, std::string_view key) {
  const bj::value* left = a.if_contains(key);
  const bj::value* right = b.if_contains(key);
  // Absent on both sides counts as equal, absent on one side as different: two objects without
  // "port" agree, but one without it and one with port 22 do not.
  if (!left || !right) return !left && !right;
  return *left == *right;
}

/// A failure of the vault's listings and changes: a storage error with its text.
std::unexpected<CoreError> failure(std::string_view text) {
  return std::unexpected(CoreError::storage(std::string(text)));
}

/// A failure of a lookup or of keeping an observed host key: the sentence as
/// an invalid request.
std::unexpected<CoreError> refusal(std::string_view text) {
  return std::unexpected(CoreError::invalid(std::string(text)));
}

/// A storage failure met on the way to a lookup, as the lookup's refusal.
std::unexpected<CoreError> as_refusal(const CoreError& error) { return refusal(error.text()); }

// The callers here use only the error and go on with the project ID as it was passed in, not with
// the string returned.
common::Result<std::string> check_project_id(std::string_view project_id) {
  const bj::value id(project_id);
  return required_vault_text(&id, "Project ID", kProjectIdMax);
}

}  // namespace

VaultService::VaultService(std::filesystem::path data_dir, CredentialKeyHandle key, LegacyKeySource legacy_key_source,
                           std::shared_ptr<PrivacyLock> lock, common::async::BlockingPool& blocking_pool,
                           TimeSource clock)
    : data_dir_(std::move(data_dir)),
      key_(std::move(key)),
      legacy_key_source_(std::move(legacy_key_source)),
      lock_(std::move(lock)),
      blocking_pool_(blocking_pool),
      clock_(std::move(clock)) {}

// The guard is a temporary that lives to the end of the statement, so the handle is copied while
// the mutex is held.
SecretsVaultHandle VaultService::opened() const { return *vault_.lock(); }

common::Status ensure_vault_unlocked(const PrivacyLock& lock) {
  auto unlocked = ensure_unlocked(lock);
  if (!unlocked) return std::unexpected(CoreError::service(std::move(unlocked.error())));
  return {};
}

common::Status ensure_live_and_unlocked(const common::async::CancellationToken& scope, const PrivacyLock& lock) {
  if (auto live = common::async::ensure_not_cancelled(scope); !live) return live;
  return ensure_vault_unlocked(lock);
}

// The service is taken by value so that the coroutine's frame keeps it alive across every
// suspension.
Task<common::Result<SecretsVaultHandle>> with_secrets_vault(std::shared_ptr<VaultService> service,
                                                            common::async::CancellationToken scope) {
  if (auto vault = service->opened()) co_return vault;
  // Abandoning this wait leaves the queue; the turn of an abandoned opening
  // goes to the next waiter.
  const common::async::Permit turn = co_await service->opening_turn_.acquire();
  // Another caller may have finished the opening while this one queued. Without this second look,
  // each queued caller would open the vault again and replace the shared handle.
  if (auto vault = service->opened()) co_return vault;

  const std::filesystem::path data_dir = service->data_dir_;
  CredentialKeyHandle key = service->key_;
  std::optional<common::crypto::SecretBytes> legacy_key;
  // Without a master key neither the probe nor the legacy key is asked for, and the opening below
  // gets an empty legacy key.
  if (key->is_present()) {
    auto probe_job = [path = vault_file_path(data_dir)] { return probe_vault_legacy_form(path); };
    auto probe = co_await common::async::offload_unless_lost(service->blocking_pool_, std::move(probe_job));
    // The probe's result has three layers: the outer one is empty when the worker was lost, the
    // next carries the probe's own error, and the innermost bool says whether the legacy key is
    // needed.
    if (!probe) co_return std::unexpected(CoreError::invalid(std::string(kVaultWorkerStoppedText)));
    if (!*probe) co_return std::unexpected(std::move(probe->error()));
    if (**probe) {
      auto fetched = co_await service->legacy_key_source_();
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      legacy_key.emplace(std::move(*fetched));
    }
  }
  // Probing and fetching the legacy key can suspend for a while, so the scope and the lock are
  // looked at again right before the vault is opened.
  if (auto allowed = ensure_live_and_unlocked(scope, *service->lock_); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // The job is mutable because it moves the legacy key out of its capture; it is therefore good
  // for one run only.
  auto open_job = [data_dir, key, legacy_key = std::move(legacy_key), clock = service->clock_]() mutable {
    return open_secrets_vault(data_dir, key, std::move(legacy_key), clock);
  };
  auto opened = co_await common::async::offload_unless_lost(service->blocking_pool_, std::move(open_job));
  if (!opened) co_return std::unexpected(CoreError::invalid(std::string(kVaultWorkerStoppedText)));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  { *service->vault_.lock() = **opened; }
  co_return std::move(**opened);
}

Task<common::Result<SecretsVaultHandle>> obtain_secrets_vault(std::shared_ptr<VaultService> service,
                                                              common::async::CancellationToken scope) {
  if (auto allowed = ensure_live_and_unlocked(scope, *service->lock()); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // Copied out now because the service is moved away in the next statement, while the lock is
  // still needed for the last check.
  auto lock = service->lock();
  auto vault = co_await common::async::run_until_cancelled(scope, with_secrets_vault(std::move(service), scope));
  // An empty outer result means that the scope was cancelled before the opening finished; an error
  // of the opening itself sits one layer further in.
  if (!vault) co_return std::unexpected(common::async::cancelled_error(scope));
  if (!*vault) co_return std::unexpected(std::move(vault->error()));
  // The lock may have closed during the wait, and a vault that was already open comes back without
  // any check inside with_secrets_vault. This check keeps the handle from going out in either
  // case.
  if (auto allowed = ensure_live_and_unlocked(scope, *lock); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return std::move(**vault);
}

common::Result<bj::value> list_vault_entries(SecretsVault& vault, std::string_view project_id, bool summary) {
  if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
  // Settled before the mutex is taken, so a missing key gives a successful, empty listing even
  // when the state is poisoned. An invalid project ID still fails first.
  if (!vault.key().is_present()) return listing(bj::array(), false);
  auto held = vault.state().lock_unless_poisoned();
  if (!held) return failure(kVaultUnavailableText);
  auto entries = decrypt_vault(vault, (*held)->text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return listing(list_entry_views(*entries, project_id, summary), true);
}

// All checks run on the decrypted array under the mutex, and the new content is stored in one step
// at the end, so a refusal on the way stores none of the input.
common::Result<bj::value> save_vault_entry(SecretsVault& vault, std::string_view project_id, const bj::value& input) {
  if (auto checked = check_project_id(project_id); !checked) return std::unexpected(std::move(checked.error()));
  const bj::object* input_object = input.if_object();
  // The mere presence of the member is refused, whatever its value, since a host key enters an
  // entry through trust_host_fingerprint, after a test.
  if (input_object && input_object->contains("hostFingerprint")) return failure(kFingerprintBeforeTestText);
  auto held = vault.state().lock_unless_poisoned();
  if (!held) return failure(kVaultUnavailableText);
  auto entries = decrypt_vault(vault, (*held)->text);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // Points into the decrypted array, so it must not be followed once entries are removed or added
  // below.
  const bj::object* existing = nullptr;
  if (const bj::value* id = input_object ? input_object->if_contains("id") : nullptr) {
    for (const bj::value& stored : *entries) {
      const bj::object& entry = stored.get_object();
      const bj::value* stored_id = entry.if_contains("id");
      // The project must match too: an ID that belongs to another project is reported as not
      // found. A given "id" without a match never falls back to creating a new entry.
      if (stored_id && *stored_id == *id && is_string_equal(entry.if_contains("projectId"), project_id)) {
        existing = &entry;
        break;
      }
    }
    if (existing == nullptr) return failure(kSecretNotFoundText);
  }

  const std::string now = format_vault_time(vault.now_ms());
  auto saved = validate_vault_entry(input, existing, project_id, now);
  if (!saved) return std::unexpected(std::move(saved.error()));

  // This reference stays good until the clean-up at the end because `saved` is copied into the
  // array, not moved.
  const bj::value& saved_id = saved->at("id");
  // Both sides of the comparison go through lower_vault_text, whereas find_project_secret_by_tag
  // compares bytes.
  const std::string saved_tag = lower_vault_text(saved->at("tag").get_string());
  for (const bj::value& stored : *entries) {
    const bj::object& entry = stored.get_object();
    if (!is_string_equal(entry.if_contains("projectId"), project_id)) continue;
    const bj::value* stored_id = entry.if_contains("id");
    // The entry being changed must not clash with its own stored tag, or saving it with the tag
    // unchanged would fail.
    if (stored_id && *stored_id == saved_id) continue;
    const bj::value* tag = entry.if_contains("tag");
    const std::string_view stored_tag = tag && tag->is_string() ? std::string_view(tag->get_string()) : "";
    if (lower_vault_text(stored_tag) == saved_tag) return failure(kDuplicateTagText);
  }
  // The limit counts the entries of all projects together and holds for new ones only; in a full
  // vault a change still passes, as it replaces an entry.
  if (existing == nullptr && entries->size() >= kVaultEntryLimit) return failure(kVaultFullText);

  // A changed entry moves to the end of the stored order, which is the order in which the lookups
  // pick their first match.
  remove_entries_with_id(*entries, *saved);
  entries->push_back(bj::value(*saved, secret_storage()));
  if (auto stored = store_vault_file(vault, (*held)->text, *entries); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // What a test saw belongs to the entry as it was before, so after a save the connection must be
  // tested again. A failed store returns earlier and keeps the record.
  if (const bj::string* id = saved_id.if_string()) {
    if (auto found = (*held)->observed.find(std::string_view(*id)); found != (*held)->observed.end()) {
      (*held)->observed.erase(found);
    }
  }
  return vault_entry_view(*saved, false);
}

common::Result<bj::value> delete_vault_entry(SecretsVault& vault, std::string_view project_id,
                                             std::string_view entry_id) {
  auto held = vault.state().lock_unless_poisoned();
  if (!held) return failure(kVaultUnavailableText);
  auto entries = decrypt_vault(vault, (*held)->text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Nothing is written when no entry was removed.
  if (remove_project_entry(*entries, project_id, entry_id) == 0) return failure(kSecretNotFoundText);
  if (auto stored = store_vault_file(vault, (*held)->text, *entries); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Dropped only after the store has succeeded, so a failed deletion keeps the entry together with
  // its observation.
  if (auto found = (*held)->observed.find(entry_id); found != (*held)->observed.end()) (*held)->observed.erase(found);
  bj::object deleted;
  deleted.emplace("deleted", true);
  return deleted;
}

namespace {

// The first entry of the project that `matches`, copied whole; `missing`
// when none does.
template <class Matches>
common::Result<bj::object> find_project_entry(SecretsVault& vault, std::string_view project_id,
                                              std::string_view missing, Matches matches) {
  auto held = vault.state().lock_unless_poisoned();
  if (!held) return refusal(kVaultUnavailableText);
  auto entries = decrypt_vault(vault, (*held)->text);
  if (!entries) return as_refusal(entries.error());
  for (const bj::value& stored : *entries) {
    const bj::object* entry = stored.if_object();
    if (entry == nullptr || !is_string_equal(entry->if_contains("projectId"), project_id)) continue;
    // The copy outlives both the mutex and the decrypted array, which end with this call; it uses
    // secret_storage because it carries the secrets.
    if (matches(*entry)) return bj::object(*entry, secret_storage());
  }
  return refusal(missing);
}

}  // namespace

common::Result<bj::object> find_project_secret_by_id(SecretsVault& vault, std::string_view project_id,
                                                     std::string_view entry_id) {
  return find_project_entry(vault, project_id, kSecretNotFoundText, [&](const bj::object& entry) {
    return is_string_equal(entry.if_contains("id"), entry_id);
  });
}

common::Result<bj::object> find_project_secret_by_tag(SecretsVault& vault, std::string_view project_id,
                                                      std::string_view tag) {
  const std::string_view wanted = common::text::trim(tag);
  return find_project_entry(vault, project_id, kSecretTagNotFoundText, [&](const bj::object& entry) {
    const bj::value* stored = entry.if_contains("tag");
    const std::string_view text = stored && stored->is_string() ? std::string_view(stored->get_string()) : "";
    return text == wanted;
  });
}

common::Result<bj::object> find_project_secret(SecretsVault& vault, std::string_view project_id,
                                               const std::optional<std::string>& entry_id, std::string_view tag) {
  // A given ID decides alone: when it is not found, the tag is not tried.
  if (entry_id) return find_project_secret_by_id(vault, project_id, *entry_id);
  return find_project_secret_by_tag(vault, project_id, tag);
}

common::Status record_observed_fingerprint(SecretsVault& vault, const bj::object& entry, std::string_view fingerprint) {
  if (!fingerprint_form(fingerprint)) return refusal(kInvalidObservedFingerprintText);
  const bj::value* id = entry.if_contains("id");
  if (id == nullptr || !id->is_string()) return refusal(kInvalidSecretIdText);
  // Built before the mutex is taken, which is then held just for the insertion. There is one
  // record per entry ID, so a newer test replaces the older one.
  bj::object observation;
  for (const auto& member : entry) {
    const std::string_view key = member.key();
    // Just the members that trust_host_fingerprint compares later are kept, so passwords and other
    // secrets do not enter the map.
    if (key == "projectId" || key == "host" || key == "port" || key == "type") observation.emplace(key, member.value());
  }
  observation.emplace("fingerprint", fingerprint);
  observation.emplace("at", vault.now_ms());
  auto held = vault.state().lock_unless_poisoned();
  if (!held) return refusal(kVaultUnavailableText);
  (*held)->observed.insert_or_assign(std::string(id->get_string()), std::move(observation));
  return {};
}

common::Result<bj::value> trust_host_fingerprint(SecretsVault& vault, std::string_view project_id,
                                                 std::string_view entry_id, std::string_view fingerprint) {
  auto held = vault.state().lock_unless_poisoned();
  if (!held) return failure(kVaultUnavailableText);
  auto entries = decrypt_vault(vault, (*held)->text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  bj::object* entry = nullptr;
  for (bj::value& stored : *entries) {
    bj::object& candidate = stored.get_object();
    if (is_string_equal(candidate.if_contains("id"), entry_id) &&
        is_string_equal(candidate.if_contains("projectId"), project_id)) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return failure(kSecretNotFoundText);

  // The iterator stays valid down to the erase at the end because the mutex is held throughout.
  // That erase uses the observation up, so trusting again takes a new test; a failed store leaves
  // it in place.
  auto observed = (*held)->observed.find(entry_id);
  // Every reason for refusing ends in the same message. The test for a missing record comes first
  // because the steps after it read through the iterator.
  const bool trustable = [&] {
    if (observed == (*held)->observed.end() || !fingerprint_form(fingerprint)) return false;
    const bj::object& record = observed->second;
    if (!is_string_equal(entry->if_contains("type"), "sftp") && !is_string_equal(entry->if_contains("type"), "ssh")) {
      return false;
    }
    if (!is_string_equal(record.if_contains("fingerprint"), fingerprint)) return false;
    // The limit is inclusive: a key seen at 1,000 ms can be trusted up to 601,000 ms and is
    // refused from 601,001 ms on.
    if (observation_age(vault.now_ms(), record.if_contains("at")) > kObservationTrustMs) return false;
    // The key was seen at one particular endpoint: if the test ran against port 22 and the entry
    // now says 2222, the observation does not count.
    for (std::string_view key : {"projectId", "host", "port", "type"}) {
      if (!same_member(*entry, record, key)) return false;
    }
    return true;
  }();
  if (!trustable) return failure(kTestBeforeTrustText);

  (*entry)["hostFingerprint"] = fingerprint;
  (*entry)["updatedAt"] = format_vault_time(vault.now_ms());
  bj::value view = vault_entry_view(*entry, false);
  if (auto stored = store_vault_file(vault, (*held)->text, *entries); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  (*held)->observed.erase(observed);
  return view;
}

common::Result<bj::value> run_vault_listing(SecretsVault& vault, std::string_view project_id, bool summary,
                                            const common::async::CancellationToken& scope, const PrivacyLock& lock) {
  // Checked here as well because time may pass between obtaining the vault and the moment a worker
  // starts this task.
  if (auto allowed = ensure_live_and_unlocked(scope, lock); !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto listed = list_vault_entries(vault, project_id, summary);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::move(*listed);
}

}  // namespace brackmoor::services
