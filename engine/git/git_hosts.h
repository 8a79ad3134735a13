// The engine's side of the Git layer's host interfaces: the Git settings
// over the shared core, the hosting tokens over the engine's one credential
// keeper with a table of keys not yet saved, the user's approval through
// the calling chat, and which Git program runs.
#pragma once

#include "common/async/guarded.h"
#include "git/process/git_service.h"
#include "services/credentials/credential_access.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::engine::git_unit {

using brackmoor::git::GitResult;
using brackmoor::git::GitStatus;
namespace bj = boost::json;
using common::async::Task;

inline constexpr const char* kSettingsNotAvailableText = "Git settings are not available yet.";
inline constexpr const char* kSettingsNeedRepairText = "Saved Git settings need repair.";
inline constexpr const char* kUnableToSaveSettingsText = "Unable to save Git settings.";
inline constexpr const char* kUnableToReadCredentialsText = "Unable to read Git credentials.";
inline constexpr const char* kUnableToSaveCredentialsText = "Unable to save Git credentials.";

/// Tokens by connection id, over the engine's credential keeper.
class EngineGitCredentialStore final : public brackmoor::git::GitCredentialStore {
 public:
  EngineGitCredentialStore(services::CredentialAccessHandle access, std::shared_ptr<core::CoreHandleCell> cell)
      : access_(std::move(access)), cell_(std::move(cell)) {}

  // brackmoor::git::GitCredentialStore
  Task<GitResult<std::optional<std::string>>> read_token(std::string owner) override;
  Task<GitResult<std::optional<std::string>>> store_token(std::string owner, std::string token) override;
  void forget_token(std::string_view owner) override;
  bool has_token(std::string_view owner, const std::optional<std::string>& stored_key) override;
  std::string storage_label() override;

  /// After a save of `saved`: drops each pending key the saved settings now agree with.
  void prune_pending(const bj::value& saved);
  /// Forgets every pending key and session-only token (the engine is closing).
  void clear();

 private:
  std::optional<std::string> stored_key(std::string_view owner) const;

  services::CredentialAccessHandle access_;
  std::shared_ptr<core::CoreHandleCell> cell_;
  /// Owner to the key its next save will carry (none: no key). Held only
  /// for a look-up or an update.
  mutable common::async::Guarded<std::map<std::string, std::optional<std::string>, std::less<>>> pending_;
};

/// The Git settings stored under "git", through the core.
class EngineGitSettingsHost final : public brackmoor::git::GitSettingsHost {
 public:
  EngineGitSettingsHost(std::shared_ptr<core::CoreHandleCell> cell, std::shared_ptr<EngineGitCredentialStore> tokens)
      : cell_(std::move(cell)), tokens_(std::move(tokens)) {}

  // brackmoor::git::GitSettingsHost
  Task<GitResult<brackmoor::git::GitSettings>> load_settings() override;
  Task<GitStatus> save_settings(brackmoor::git::GitSettings settings) override;
  Task<GitStatus> set_project_provider(std::string project_id, std::optional<std::string> provider_id) override;
  Task<GitStatus> unlink_provider_projects(std::string provider_id) override;
  Task<GitStatus> save_settings_unlinking(brackmoor::git::GitSettings settings, std::string provider_id) override;
  Task<GitResult<bj::object>> add_provider_project(std::string folder, std::string name,
                                                   std::string provider_id) override;

  /// The last change handed to the core could not be confirmed as saved.
  bool unconfirmed_save() const { return unconfirmed_.load(); }
  void clear_unconfirmed_save() { unconfirmed_ = false; }

 private:
  Task<GitStatus> save(std::optional<bj::value> settings, std::optional<std::string> provider_id);
  void note(const std::optional<std::string>& failure);

  std::shared_ptr<core::CoreHandleCell> cell_;
  std::shared_ptr<EngineGitCredentialStore> tokens_;
  std::atomic<bool> unconfirmed_{false};
};

/// Asks the calling chat's user; without a tool call's scope nobody can be asked.
class EngineGitApprovalHost final : public brackmoor::git::GitApprovalHost {
 public:
  Task<bool> request_git_approval(brackmoor::git::GitApprovalRequest request,
                                  common::async::CancellationToken operation,
                                  std::shared_ptr<const brackmoor::git::GitToolScope> scope) override;
};

/// The configured Git program, else the one installed now (searched anew
/// before every run, so a Git installed meanwhile is found).
class EngineGitProcessRunner final : public brackmoor::git::GitProcessRunner {
 public:
  explicit EngineGitProcessRunner(std::optional<std::filesystem::path> executable)
      : executable_(std::move(executable)) {}
  Task<GitResult<brackmoor::git::GitProcessOutput>> run(brackmoor::git::GitProcessRequest request,
                                                        common::async::CancellationToken cancel) override;

 private:
  std::optional<std::filesystem::path> executable_;
};

}  // namespace brackmoor::engine::git_unit
