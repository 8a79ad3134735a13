// The keeper of typed-in secrets: provider API keys, the OpenRouter
// management key, MCP private configurations and Git hosting tokens.
//
// A secret belongs to an owner text. With the master key present it is
// sealed into a protected-value envelope and handed back as Base64 text for
// the caller's record; with the key absent it is kept only in memory, in the
// session-only map, and the record carries nothing (it is never written in
// clear). Every change bumps a revision that readers put in their cache keys.
//
// A credential record names the owner and carries the stored text that the
// owner's own record (a provider, an MCP server, a Git host) keeps; the
// records themselves are read above this component.
#pragma once

#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/crypto/crypto.h"
#include "common/errors/core_error.h"
#include "services/credentials/protected_value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brackmoor::services {

/// The longest owner text, in bytes.
inline constexpr std::size_t kCredentialOwnerLimit = 200;
/// The longest secret, in UTF-16 code units.
inline constexpr std::size_t kCredentialSecretLimit = 10'000;
/// The longest stored text that is decoded, in bytes.
inline constexpr std::size_t kStoredCredentialLimit = 128'000;

inline constexpr std::string_view kInvalidCredentialOwnerText = "Invalid credential owner.";
inline constexpr std::string_view kStoredCredentialTooLargeText = "Protected credential exceeds its size limit.";
inline constexpr std::string_view kStoredCredentialUndecodableText =
    "The encrypted credential could not be decoded. Its original value is retained.";

/// Yields the legacy key (32 bytes) or the error to pass on; each call
/// fetches afresh.
using LegacyKeySource = std::function<common::async::Task<common::Result<common::crypto::SecretBytes>>()>;
/// True while private work may run (the app is not locked).
using AccessCheck = std::function<bool()>;

/// Who owns a secret and the stored (protected) text its record carries, if any.
struct CredentialRecord {
  std::string owner;                         ///< the secret's owner, such as a provider's id
  std::optional<std::string> encrypted_key;  ///< the record's stored text; none when it holds no text
};

/// How services that only read secrets reach `CredentialAccess`.
class CredentialReader {
 public:
  virtual ~CredentialReader() = default;
  /// The record's secret; none when it has none. The returned task keeps
  /// what it needs and does not refer to `record`.
  virtual common::async::Task<common::Result<std::optional<std::string>>> reveal(const CredentialRecord& record) = 0;
};

class CredentialAccess;
using CredentialAccessHandle = std::shared_ptr<CredentialAccess>;

/// A `CredentialAccess` over the shared master key, with an empty legacy-key
/// cell, an empty session-only map and every revision at 0.
CredentialAccessHandle new_credential_access(CredentialKeyHandle key, LegacyKeySource legacy_key_source,
                                             AccessCheck access_check);

/// The record's secret: its session-only entry when there is one, else its
/// stored text unprotected (legacy values through the legacy key, fetched
/// once), else the empty text. Locked when the access check says no before
/// or after the decryption. The caller wipes the secret when done. The task
/// keeps `access` alive and does not refer to `record`.
common::async::Task<common::Result<std::string>> reveal_credential(CredentialAccess& access,
                                                                   const CredentialRecord& record);

/// Protects `secret` for `owner`: the new stored text (Base64 of a fresh
/// envelope) with the master key present, none with it absent, in which case
/// the secret is kept session-only. Without a secret, forgets the owner's
/// session-only entry and returns none. Nothing changes on failure.
common::Result<std::optional<std::string>> protect_credential(CredentialAccess& access, std::string_view owner,
                                                              std::optional<std::string_view> secret);

/// True when the record has a non-empty stored text or its owner a
/// session-only entry.
bool has_credential(const CredentialAccess& access, const CredentialRecord& record);

/// Removes the owner's session-only entry, if any, and bumps its revision.
void forget_session_credential(CredentialAccess& access, std::string_view owner);

/// Empties the session-only map and bumps the global revision.
void clear_session_credentials(CredentialAccess& access);

/// Advances the revision counter and gives its new value to `owner`, or to
/// every owner at once when there is none.
void bump_credential_revision(CredentialAccess& access, std::optional<std::string_view> owner);

/// The owner's credential revision: the later of the global one and its own
/// (0 when it has none).
std::uint64_t credential_revision(const CredentialAccess& access, std::string_view owner);

/// The one keeper of typed-in secrets; shared by reference count. Its
/// operations are the free functions above.
class CredentialAccess final : public CredentialReader, public std::enable_shared_from_this<CredentialAccess> {
 public:
  CredentialAccess(const CredentialAccess&) = delete;
  CredentialAccess& operator=(const CredentialAccess&) = delete;
  /// Wipes every session-only secret and the legacy key.
  ~CredentialAccess() override;

  /// `reveal_credential`, with the empty text as none; the secret is handed
  /// over in a buffer of its own length and the revealed one is wiped.
  common::async::Task<common::Result<std::optional<std::string>>> reveal(const CredentialRecord& record) override;

  /// The master key this object protects with.
  const CredentialKeyHandle& credential_key() const noexcept { return key_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  template <class T>
  using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

  CredentialAccess(CredentialKeyHandle key, LegacyKeySource legacy_key_source, AccessCheck access_check);

  static common::async::Task<common::Result<std::string>> reveal_stored(CredentialAccessHandle self, std::string owner,
                                                                       std::optional<std::string> stored);
  static common::async::Task<common::Result<common::crypto::SecretBytes>> obtain_legacy_key(
      CredentialAccessHandle self);
  std::optional<common::crypto::SecretBytes> cached_legacy_key() const;
  std::optional<std::string> session_secret(std::string_view owner) const;
  bool has_session_entry(std::string_view owner) const;

  friend CredentialAccessHandle new_credential_access(CredentialKeyHandle, LegacyKeySource, AccessCheck);
  friend common::async::Task<common::Result<std::string>> reveal_credential(CredentialAccess&,
                                                                            const CredentialRecord&);
  friend common::Result<std::optional<std::string>> protect_credential(CredentialAccess&, std::string_view,
                                                                       std::optional<std::string_view>);
  friend bool has_credential(const CredentialAccess&, const CredentialRecord&);
  friend void forget_session_credential(CredentialAccess&, std::string_view);
  friend void clear_session_credentials(CredentialAccess&);
  friend void bump_credential_revision(CredentialAccess&, std::optional<std::string_view>);
  friend std::uint64_t credential_revision(const CredentialAccess&, std::string_view);

  const CredentialKeyHandle key_;
  const LegacyKeySource legacy_key_source_;
  const AccessCheck access_check_;

  // The legacy-key cell: filled once, by the first fetch that succeeds; the
  // gate lets one fetch run at a time while other first users wait for it.
  mutable common::async::Guarded<std::optional<common::crypto::SecretBytes>> legacy_key_;
  common::async::Semaphore legacy_fetch_gate_{1};

  // Owner to secret; every secret that leaves is wiped first.
  mutable common::async::Guarded<TextMap<std::string>> session_;

  struct Revisions {
    std::uint64_t counter = 0;
    std::uint64_t global = 0;
    TextMap<std::uint64_t> owners;
  };
  // Never held together with the session lock.
  mutable common::async::Guarded<Revisions> revisions_;
};

}  // namespace brackmoor::services
