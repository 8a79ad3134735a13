/*
 * Seals secrets for storage, opens them again, and keeps in memory those that cannot be sealed.
 * Reading goes from the session map to the stored text, with a legacy key fetched on demand for
 * values that lack the current envelope's magic. Saving and forgetting change the session map
 * first and then advance a revision under a separate lock. The access check runs both before and
 * after the cryptographic work, so a lock engaged in between still blocks the result.
 */
#include "services/credentials/credential_access.h"

#include "common/text/base64.h"
#include "common/text/text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace brackmoor::services {
namespace {

namespace crypto = common::crypto;
using common::CoreError;
using common::Result;
using common::async::Task;

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The size test comes first so that the comparison never reads past a short value.
bool is_current_envelope(std::span<const std::uint8_t> data) {
  return data.size() >= kEnvelopeMagic.size() &&
         std::memcmp(data.data(), kEnvelopeMagic.data(), kEnvelopeMagic.size()) == 0;
}

// Turns the empty text into none. The copy is made before the wipe because both strings would
// otherwise need the same bytes.
Task<Result<std::optional<std::string>>> reveal_for_reader(Task<Result<std::string>> revealing) {
  auto revealed = co_await std::move(revealing);
  if (!revealed) co_return std::unexpected(std::move(revealed.error()));
  if (revealed->empty()) co_return std::nullopt;
  std::optional<std::string> secret(std::in_place, revealed->data(), revealed->size());
  crypto::wipe_string(*revealed);
  co_return secret;
}

}  // namespace

CredentialAccess::CredentialAccess(CredentialKeyHandle key, LegacyKeySource legacy_key_source,
                                   AccessCheck access_check)
    : key_(std::move(key)),
      legacy_key_source_(std::move(legacy_key_source)),
      access_check_(std::move(access_check)) {}

CredentialAccess::~CredentialAccess() {
  // A lock left broken by a failure keeps what it guards out of reach.
  if (auto session = session_.lock_unless_poisoned()) {
    // Wiping has to happen here, since destroying the map frees the strings without clearing them.
    for (auto& entry : **session) crypto::wipe_string(entry.second);
  }
}

CredentialAccessHandle new_credential_access(CredentialKeyHandle key, LegacyKeySource legacy_key_source,
                                             AccessCheck access_check) {
  // The constructor is private, which rules out std::make_shared; shared ownership is needed
  // because revealing calls shared_from_this().
  return CredentialAccessHandle(
      new CredentialAccess(std::move(key), std::move(legacy_key_source), std::move(access_check)));
}

// Builds a separate key object under the lock, so no caller holds the lock across a co_await.
std::optional<crypto::SecretBytes> CredentialAccess::cached_legacy_key() const {
  auto legacy_key = legacy_key_.lock();
  if (!*legacy_key) return std::nullopt;
  return crypto::SecretBytes((*legacy_key)->bytes());
}

// Returns a copy made under the lock, because another caller may wipe or erase the entry right
// afterwards. That copy is the receiver's to wipe.
std::optional<std::string> CredentialAccess::session_secret(std::string_view owner) const {
  auto session = session_.lock();
  const auto found = session->find(owner);
  if (found == session->end()) return std::nullopt;
  return found->second;
}

bool CredentialAccess::has_session_entry(std::string_view owner) const { return session_.lock()->contains(owner); }

Task<Result<crypto::SecretBytes>> CredentialAccess::obtain_legacy_key(CredentialAccessHandle self) {
  if (auto cached = self->cached_legacy_key()) co_return std::move(*cached);
  // One fetch at a time; whoever waited finds the cell filled when it succeeded.
  auto permit = co_await self->legacy_fetch_gate_.acquire();
  // The cell may have been filled while this task waited for the permit; without this second look
  // every waiter would fetch again.
  if (auto cached = self->cached_legacy_key()) co_return std::move(*cached);
  auto fetched = co_await self->legacy_key_source_();
  // A failure leaves the cell empty, so the next user fetches again.
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // The cell takes its bytes before the fetched key is moved out to the caller.
  self->legacy_key_.lock()->emplace(fetched->bytes());
  co_return std::move(*fetched);
}

// Owner and stored text are taken by value and the handle is shared, so they stay valid in the
// coroutine across its suspensions.
Task<Result<std::string>> CredentialAccess::reveal_stored(CredentialAccessHandle self, std::string owner,
                                                          std::optional<std::string> stored) {
  if (!self->access_check_()) co_return std::unexpected(CoreError::locked());
  // The session entry wins over stored text, so a stored value is not even decoded while one
  // exists.
  if (auto secret = self->session_secret(owner)) co_return std::move(*secret);
  if (!stored || stored->empty()) co_return std::string();
  // Checked on the Base64 text before decoding, which bounds the memory used: 128,000 characters
  // decode to at most 96,000 bytes.
  if (stored->size() > kStoredCredentialLimit) {
    co_return std::unexpected(CoreError::invalid(std::string(kStoredCredentialTooLargeText)));
  }
  auto data = common::text::base64_decode(*stored);
  if (!data) co_return std::unexpected(CoreError::invalid(std::string(kStoredCredentialUndecodableText)));

  common::Result<std::string> plain;
  if (is_current_envelope(*data)) {
    // A value in the current envelope never triggers a legacy-key fetch, so it opens even when
    // that source would fail.
    plain = unprotect_value(*self->key_, *data, std::nullopt);
  } else {
    auto legacy_key = co_await obtain_legacy_key(self);
    if (!legacy_key) co_return std::unexpected(std::move(legacy_key.error()));
    plain = unprotect_value(*self->key_, *data, legacy_key->bytes());
  }
  if (!plain) co_return std::unexpected(std::move(plain.error()));

  // A lock engaged while the value was being opened wins over returning it.
  if (!self->access_check_()) {
    crypto::wipe_string(*plain);
    co_return std::unexpected(CoreError::locked());
  }
  co_return std::move(*plain);
}

// Not a coroutine itself: the record's fields are copied into the new task during this call, so
// the record may go away before the task runs. The object must already be owned by a shared_ptr.
Task<Result<std::string>> reveal_credential(CredentialAccess& access, const CredentialRecord& record) {
  return CredentialAccess::reveal_stored(access.shared_from_this(), record.owner, record.encrypted_key);
}

Task<Result<std::optional<std::string>>> CredentialAccess::reveal(const CredentialRecord& record) {
  return reveal_for_reader(reveal_credential(*this, record));
}

Result<std::optional<std::string>> protect_credential(CredentialAccess& access, std::string_view owner,
                                                      std::optional<std::string_view> secret) {
  if (!access.access_check_()) return std::unexpected(CoreError::locked());
  // Checked before the missing-secret case, so forgetting through this function needs a valid
  // owner too.
  if (owner.empty() || owner.size() > kCredentialOwnerLimit) {
    return std::unexpected(CoreError::invalid(std::string(kInvalidCredentialOwnerText)));
  }
  if (!secret) {
    forget_session_credential(access, owner);
    return std::nullopt;
  }
  // Counts UTF-16 units, not bytes: an emoji outside the basic plane counts as 2, so 5,000 of them
  // just fit.
  if (common::text::count_utf16_units(*secret) > kCredentialSecretLimit) {
    return std::unexpected(CoreError::invalid(std::string(common::kInvalidApiKeyText)));
  }

  std::optional<std::string> stored;
  // With the key absent, `stored` remains empty, and that selects the session-only branch below.
  if (access.key_->is_present()) {
    auto envelope = protect_value(*access.key_, text_bytes(*secret));
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    stored = common::text::base64_encode(*envelope);
  }

  // A lock engaged while the value was being sealed: nothing is kept.
  if (!access.access_check_()) return std::unexpected(CoreError::locked());

  {
    auto session = access.session_.lock();
    const auto found = session->find(owner);
    // Once sealed, the old session entry must go: reveal_stored prefers it and would keep
    // returning the previous secret.
    if (stored) {
      if (found != session->end()) {
        crypto::wipe_string(found->second);
        session->erase(found);
      }
    } else if (found != session->end()) {
      // Wiped before assigning, since a shorter secret would leave the old tail in the buffer and
      // a longer one could free it uncleared.
      crypto::wipe_string(found->second);
      found->second.assign(*secret);
    } else {
      session->emplace(std::string(owner), std::string(*secret));
    }
  }
  // Runs after the session lock is released and the map is updated, so whoever sees the new
  // revision finds the new state.
  bump_credential_revision(access, owner);
  return stored;
}

// Looks only at presence: nothing is decrypted and the access check is not asked, so this can be
// true while locked.
bool has_credential(const CredentialAccess& access, const CredentialRecord& record) {
  if (record.encrypted_key && !record.encrypted_key->empty()) return true;
  return access.has_session_entry(record.owner);
}

void forget_session_credential(CredentialAccess& access, std::string_view owner) {
  {
    auto session = access.session_.lock();
    if (const auto found = session->find(owner); found != session->end()) {
      crypto::wipe_string(found->second);
      session->erase(found);
    }
  }
  // Bumped even when no entry was found, so the owner's revision moves on every call.
  bump_credential_revision(access, owner);
}

void clear_session_credentials(CredentialAccess& access) {
  {
    auto session = access.session_.lock();
    for (auto& entry : *session) crypto::wipe_string(entry.second);
    session->clear();
  }
  bump_credential_revision(access, std::nullopt);
}

// One counter feeds owners and the global mark, so later bumps carry larger numbers. Bumping A
// gives it 1, a global bump sets 2, and bumping B gives it 3; A then reads as 2 and B as 3.
void bump_credential_revision(CredentialAccess& access, std::optional<std::string_view> owner) {
  auto revisions = access.revisions_.lock();
  const std::uint64_t revision = ++revisions->counter;
  if (!owner) {
    revisions->global = revision;
    return;
  }
  if (const auto found = revisions->owners.find(*owner); found != revisions->owners.end()) {
    found->second = revision;
  } else {
    revisions->owners.emplace(std::string(*owner), revision);
  }
}

std::uint64_t credential_revision(const CredentialAccess& access, std::string_view owner) {
  auto revisions = access.revisions_.lock();
  const auto found = revisions->owners.find(owner);
  const std::uint64_t own = found == revisions->owners.end() ? 0 : found->second;
  // Owner marks are not reset by a global bump, so the larger of the two is the latest change
  // affecting this owner.
  return std::max(revisions->global, own);
}

}  // namespace brackmoor::services
