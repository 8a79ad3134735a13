// The engine's Git host: the shared Git service with the engine's hosts,
// and what lets the app stop Git work: the host cancellation token every
// Git operation's token descends from, the closing flag and the action gate
// of the settings-changing desktop actions. Built once at start.
#pragma once

#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/errors/core_error.h"
#include "engine/git/git_hosts.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::common::http {
class Client;
}  // namespace brackmoor::common::http

namespace brackmoor::engine::git_unit {

inline constexpr const char* kAppClosingText = "The app is closing.";
inline constexpr const char* kWaitForGitChangesText = "Wait for active Git settings changes first.";
inline constexpr const char* kRelativeGitExecutableText = "The Git executable must be an absolute path.";
inline constexpr const char* kGitNetworkingText = "Unable to initialize secure Git provider networking.";

/// One running Git operation's cancellation: cancelled with the call that
/// began it, with the host's token (lock, close), and when this ends.
class GitOperation {
 public:
  explicit GitOperation(common::async::CancellationToken token) : token_(std::move(token)) {}
  GitOperation(GitOperation&& other) noexcept : token_(other.token_), owned_(std::exchange(other.owned_, false)) {}
  GitOperation(const GitOperation&) = delete;
  GitOperation& operator=(const GitOperation&) = delete;
  GitOperation& operator=(GitOperation&&) = delete;
  ~GitOperation() {
    if (owned_) token_.cancel(brackmoor::git::kGitCancelledText);
  }
  const common::async::CancellationToken& token() const { return token_; }

 private:
  common::async::CancellationToken token_;
  bool owned_ = true;
};

class GitHost {
 public:
  GitHost(brackmoor::git::GitServiceHandle service, std::shared_ptr<EngineGitSettingsHost> settings,
          std::shared_ptr<EngineGitCredentialStore> tokens, std::shared_ptr<core::CoreHandleCell> cell)
      : service_(std::move(service)),
        settings_(std::move(settings)),
        tokens_(std::move(tokens)),
        cell_(std::move(cell)) {}

  const brackmoor::git::GitServiceHandle& service() const { return service_; }
  EngineGitSettingsHost& settings() { return *settings_; }
  EngineGitCredentialStore& tokens() { return *tokens_; }
  /// The core, while it lives.
  const std::shared_ptr<core::CoreHandleCell>& core_cell() const { return cell_; }

  /// The gate's one permit, or "Wait for active Git settings changes first." at once.
  common::Result<common::async::Permit> take_git_action_gate();
  /// An operation under the host's token and `call`; "The app is closing." after close.
  common::Result<GitOperation> begin_git_operation(const common::async::CancellationToken& call);
  /// Cancels every running operation; later ones start under a new token.
  void reset_git_cancellation();
  /// Refuses new operations, cancels the running ones and forgets the
  /// session's tokens and pending keys.
  void close_git_host();

 private:
  brackmoor::git::GitServiceHandle service_;
  std::shared_ptr<EngineGitSettingsHost> settings_;
  std::shared_ptr<EngineGitCredentialStore> tokens_;
  std::shared_ptr<core::CoreHandleCell> cell_;
  common::async::Semaphore gate_{1};
  /// The parent of every operation's token; swapped, never held across a wait.
  common::async::Guarded<common::async::CancellationToken> host_token_;
  std::atomic<bool> closing_{false};
};

using GitHostHandle = std::shared_ptr<GitHost>;

/// What the Git set-up takes from the start.
struct GitWiring {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> executable;
  std::shared_ptr<common::http::Client> transport;
  services::CredentialAccessHandle credentials;
  std::shared_ptr<core::CoreHandleCell> core_cell;
  common::async::BlockingPool* blocking_pool = nullptr;
  /// The value of BRACKMOOR_GIT_HOSTING, when set in a build with fault injection.
  std::optional<std::string> hosting;
  /// One line for the engine's log.
  std::function<void(std::string_view)> log;
};

/// The Git host over the engine's hosts; a relative executable or a
/// transport that cannot be built ends the start.
common::Result<GitHostHandle> wire_git_service(GitWiring wiring);

}  // namespace brackmoor::engine::git_unit
