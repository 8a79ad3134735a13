/*
 * Connects the shared Git service to the engine: tokens go through the credential access, settings
 * and project links through the core, approval questions to the calling chat, and Git runs to a
 * process. The core is looked up for each use, since it may not be there. A newly protected key
 * waits in the pending map until a save of the settings contains it; reads prefer that map, and a
 * successful save prunes it. Settings and project changes report their result to note, which keeps
 * the unconfirmed-save flag.
 */
#include "engine/git/git_hosts.h"

#include "app-core/core/app_core.h"
#include "app-core/core/saving.h"
#include "app-core/git_changes/git_settings_changes.h"
#include "common/crypto/crypto.h"
#include "common/errors/internal_failure.h"
#include "engine/git/token_storage_label.h"

#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::engine::git_unit {

namespace g = brackmoor::git;

namespace {

/// The core's failure as the Git layer's: cancellation stays itself, every
/// other sentence passes unchanged.
g::GitError from_core(const common::CoreError& error) {
  if (error.kind() == common::CoreErrorKind::Cancelled) return g::GitError::cancelled();
  return g::GitError::failed(error.display());
}

// Gives nullopt alike for a missing provider, a missing or empty key and settings of an unexpected
// shape; prune_pending relies on this. The first entry with the owner's id decides, and later ones
// are not looked at.
std::optional<std::string> key_of(const bj::value& settings, std::string_view owner) {
  const bj::object* object = settings.if_object();
  const bj::value* providers = object ? object->if_contains("providers") : nullptr;
  if (!providers || !providers->is_array()) return std::nullopt;
  for (const auto& entry : providers->get_array()) {
    const bj::object* connection = entry.if_object();
    const bj::value* id = connection ? connection->if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->get_string() != owner) continue;
    const bj::value* key = connection->if_contains("encryptedKey");
    if (key && key->is_string() && !key->get_string().empty()) return std::string(key->get_string());
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// EngineGitCredentialStore

std::optional<std::string> EngineGitCredentialStore::stored_key(std::string_view owner) const {
  {
    // A pending entry wins over the saved settings even when it holds nullopt, which means the
    // token was forgotten but the save has yet to catch up. The block releases the lock before the
    // core is read.
    auto pending = pending_.lock();
    if (auto found = pending->find(owner); found != pending->end()) return found->second;
  }
  auto core = cell_->application_core();
  if (!core) return std::nullopt;
  return key_of(core::git_settings(**core), owner);
}

// Tells two cases apart: a credential that cannot be revealed is a failure, while an empty one is
// a success without a token.
Task<GitResult<std::optional<std::string>>> EngineGitCredentialStore::read_token(std::string owner) {
  services::CredentialRecord record{.owner = owner, .encrypted_key = stored_key(owner)};
  auto revealed = co_await services::reveal_credential(*access_, record);
  if (!revealed) co_return g::git_failure(kUnableToReadCredentialsText);
  if (revealed->empty()) co_return std::optional<std::string>();
  std::optional<std::string> token(std::move(*revealed));
  common::crypto::wipe_string(*revealed);
  co_return token;
}

Task<GitResult<std::optional<std::string>>> EngineGitCredentialStore::store_token(std::string owner,
                                                                                std::string token) {
  // The token is passed as a view, so the wipe has to come after this call. It comes before the
  // result is checked, so that this copy is cleared on failure as well.
  auto stored = services::protect_credential(*access_, owner, std::string_view(token));
  common::crypto::wipe_string(token);
  if (!stored) co_return g::git_failure(kUnableToSaveCredentialsText);
  // Makes the new key readable before the settings holding it are saved. It is copied here because
  // the next line moves it out.
  pending_.lock()->insert_or_assign(owner, *stored);
  co_return std::move(*stored);
}

// Records nullopt instead of erasing the entry: with no entry, stored_key would fall back to the
// old key still present in the saved settings.
void EngineGitCredentialStore::forget_token(std::string_view owner) {
  services::forget_session_credential(*access_, owner);
  pending_.lock()->insert_or_assign(std::string(owner), std::nullopt);
}

// Tells only whether a token is present, without revealing it. A non-empty stored key settles it;
// otherwise the credential access is asked, then the pending map.
bool EngineGitCredentialStore::has_token(std::string_view owner, const std::optional<std::string>& stored) {
  if (stored && !stored->empty()) return true;
  if (services::has_credential(*access_, {.owner = std::string(owner), .encrypted_key = std::nullopt})) return true;
  auto pending = pending_.lock();
  auto found = pending->find(owner);
  return found != pending->end() && found->second.has_value();
}

std::string EngineGitCredentialStore::storage_label() { return git_unit::storage_label(*access_->credential_key()); }

void EngineGitCredentialStore::prune_pending(const bj::value& saved) {
  auto pending = pending_.lock();
  for (auto entry = pending->begin(); entry != pending->end();) {
    // Drops an entry only once the saved settings agree with it. Pending "k2" stays while "k1" is
    // saved, so a key stored during a running save survives; a forgotten owner's nullopt goes once
    // the settings hold no key for it. erase returns the next entry, hence no increment in the
    // loop head.
    if (key_of(saved, entry->first) == entry->second) {
      entry = pending->erase(entry);
    } else {
      ++entry;
    }
  }
}

// Also drops the marks of forgotten tokens, so stored_key answers from the saved settings again.
void EngineGitCredentialStore::clear() {
  services::clear_session_credentials(*access_);
  pending_.lock()->clear();
}

// EngineGitSettingsHost

void EngineGitSettingsHost::note(const std::optional<std::string>& failure) {
  // Success clears the flag and the unconfirmed text sets it. Any other failure leaves it alone,
  // so an unconfirmed save stays visible when a later step of the same action fails differently.
  if (!failure) {
    unconfirmed_ = false;
  } else if (*failure == core::kSaveUnconfirmedText) {
    unconfirmed_ = true;
  }
}

Task<GitResult<g::GitSettings>> EngineGitSettingsHost::load_settings() {
  auto core = cell_->application_core();
  if (!core) co_return g::git_failure(kSettingsNotAvailableText);
  auto settings = g::deserialize_git_settings(core::git_settings(**core));
  if (!settings) co_return g::git_failure(kSettingsNeedRepairText);
  co_return std::move(*settings);
}

// The common path of the three saves below. Without settings only the provider's projects are
// unlinked; without a provider id only the settings are written; with both, one call to the core
// carries the two changes.
Task<GitStatus> EngineGitSettingsHost::save(std::optional<bj::value> settings, std::optional<std::string> provider_id) {
  auto core = cell_->application_core();
  if (!core) co_return g::git_failure(kSettingsNotAvailableText);
  auto saved = co_await core::save_git_settings(*core, settings, std::move(provider_id));
  if (!saved) {
    note(saved.error().display());
    co_return std::unexpected(from_core(saved.error()));
  }
  note(std::nullopt);
  // Runs only after a successful save, since after a failed one the pending map may be the only
  // place holding the new key. This is also why settings is not moved into the save.
  if (settings) tokens_->prune_pending(*settings);
  co_return GitStatus{};
}

Task<GitStatus> EngineGitSettingsHost::save_settings(g::GitSettings settings) {
  co_return co_await save(g::serialize_git_settings(settings), std::nullopt);
}

Task<GitStatus> EngineGitSettingsHost::save_settings_unlinking(g::GitSettings settings, std::string provider_id) {
  co_return co_await save(g::serialize_git_settings(settings), std::move(provider_id));
}

Task<GitStatus> EngineGitSettingsHost::unlink_provider_projects(std::string provider_id) {
  co_return co_await save(std::nullopt, std::move(provider_id));
}

// Changes a project's link, not the keys, so the pending map needs no pruning here.
Task<GitStatus> EngineGitSettingsHost::set_project_provider(std::string project_id,
                                                            std::optional<std::string> provider_id) {
  core::GitSettingsHost changes(cell_);
  auto changed = co_await changes.set_project_git_provider(std::move(project_id), std::move(provider_id));
  note(changed ? std::nullopt : std::optional<std::string>(changed.error()));
  if (!changed) co_return g::git_failure(changed.error());
  co_return GitStatus{};
}

Task<GitResult<bj::object>> EngineGitSettingsHost::add_provider_project(std::string folder, std::string name,
                                                                       std::string provider_id) {
  core::GitSettingsHost changes(cell_);
  auto added = co_await changes.add_cloned_project(std::move(folder), std::move(name), std::move(provider_id));
  note(added ? std::nullopt : std::optional<std::string>(added.error()));
  if (!added) co_return g::git_failure(added.error());
  co_return std::move(*added);
}

// EngineGitApprovalHost

Task<bool> EngineGitApprovalHost::request_git_approval(g::GitApprovalRequest request,
                                                       common::async::CancellationToken operation,
                                                       std::shared_ptr<const g::GitToolScope> scope) {
  // With nobody to ask, the answer is no.
  if (!scope || !scope->ask) co_return false;
  // The question lives in a scope of its own under the call's: the operation
  // withdrawing it, or the approval being abandoned, ends the question.
  common::async::CancellationToken question = scope->call.child();
  // Cancels the question on every way out, including an exception or the coroutine being destroyed
  // while it waits.
  struct Withdraw {
    common::async::CancellationToken question;
    ~Withdraw() { question.cancel(g::kGitCancelledText); }
  } withdraw{question};
  // Must stay alive while the question is open, as it passes the operation's cancellation on. The
  // token is captured by value, so the callback does not depend on this frame.
  auto watcher = operation.on_cancel([question] { question.cancel(g::kGitCancelledText); });
  bj::object asked;
  asked.emplace("chatId", request.chat_id ? bj::value(*request.chat_id) : bj::value(nullptr));
  asked.emplace("title", std::move(request.title));
  asked.emplace("detail", std::move(request.detail));
  asked.emplace("path", std::move(request.path));
  bool approved = false;
  try {
    approved = co_await scope->ask(std::move(asked), question);
  } catch (const boost::system::system_error&) {
    // Keeps propagating to the caller; only an InternalFailure is turned into a refusal.
    throw;
  } catch (const common::InternalFailure&) {
    // A lock broken on the question's way, reported where it broke: the
    // operation goes on unapproved.
    approved = false;
  }
  watcher.reset();
  // A yes that arrives after the operation was cancelled counts as a no.
  co_return approved && !operation.is_cancelled();
}

// EngineGitProcessRunner

Task<GitResult<g::GitProcessOutput>> EngineGitProcessRunner::run(g::GitProcessRequest request,
                                                                  common::async::CancellationToken cancel) {
  // A configured executable wins; otherwise Git is looked up anew on each run. Whatever program
  // the request named is overwritten.
  auto program = executable_ ? executable_ : g::find_git_program();
  if (!program) co_return g::git_failure(g::kGitNotFoundText);
  request.program = std::move(*program);
  co_return co_await g::run_git_process(std::move(request), std::move(cancel));
}

}  // namespace brackmoor::engine::git_unit
