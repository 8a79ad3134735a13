// The Git layer's one shared service object, built once at start, and the
// interfaces through which it reaches the engine: settings, tokens, the
// user's approval and the process runner. The Git layer never touches
// engine state except through these.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/keyed_locks.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "git/guards/git_file_system.h"
#include "git/guards/repository_url.h"
#include "git/process/git_process.h"
#include "git/records/git_records.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::common::http {
class Client;
}  // namespace brackmoor::common::http

namespace brackmoor::git {

/// The stored Git settings and the projects' links to hosting accounts.
class GitSettingsHost {
 public:
  virtual ~GitSettingsHost() = default;
  virtual common::async::Task<GitResult<GitSettings>> load_settings() = 0;
  virtual common::async::Task<GitStatus> save_settings(GitSettings settings) = 0;
  virtual common::async::Task<GitStatus> set_project_provider(std::string project_id,
                                                             std::optional<std::string> provider_id) = 0;
  virtual common::async::Task<GitStatus> unlink_provider_projects(std::string provider_id) = 0;
  virtual common::async::Task<GitStatus> save_settings_unlinking(GitSettings settings, std::string provider_id) = 0;
  /// The new project's JSON form.
  virtual common::async::Task<GitResult<bj::object>> add_provider_project(std::string folder, std::string name,
                                                                          std::string provider_id) = 0;
};

/// The hosting accounts' access tokens; the owner is a connection id.
class GitCredentialStore {
 public:
  virtual ~GitCredentialStore() = default;
  /// The token, or none when none is stored. The caller wipes it.
  virtual common::async::Task<GitResult<std::optional<std::string>>> read_token(std::string owner) = 0;
  /// The encrypted key to save, or none when the token is kept for this run only.
  virtual common::async::Task<GitResult<std::optional<std::string>>> store_token(std::string owner,
                                                                                 std::string token) = 0;
  virtual void forget_token(std::string_view owner) = 0;
  virtual bool has_token(std::string_view owner, const std::optional<std::string>& stored_key) = 0;
  virtual std::string storage_label() = 0;
};

/// A model's tool call that Git work runs for: how to ask its chat's user,
/// and the call's own cancellation. Carried explicitly by the operation.
struct GitToolScope {
  std::function<common::async::Task<bool>(bj::object request, common::async::CancellationToken cancel)> ask;
  common::async::CancellationToken call;
};

struct GitApprovalRequest {
  std::string title;
  std::string detail;
  std::string path;
  std::optional<std::string> chat_id;
};

/// Asks the user to approve one Git action.
class GitApprovalHost {
 public:
  virtual ~GitApprovalHost() = default;
  /// True only when approved; false at once without a tool call's scope.
  virtual common::async::Task<bool> request_git_approval(GitApprovalRequest request,
                                                         common::async::CancellationToken operation,
                                                         std::shared_ptr<const GitToolScope> scope) = 0;
};

/// What the service is built from, in member order.
struct GitServiceParts {
  std::shared_ptr<GitSettingsHost> settings;
  std::shared_ptr<GitCredentialStore> credentials;
  std::shared_ptr<common::http::Client> transport;
  std::shared_ptr<GitProcessRunner> process_runner;
  std::shared_ptr<GitFileSystem> file_system;
  std::shared_ptr<GitApprovalHost> approval;
  std::function<std::string()> new_id;
  std::function<std::string()> now;
  std::filesystem::path program{"git"};
  std::filesystem::path hooks_folder;
  WebHosts web_hosts;
};

/// Shared by every Git operation for the engine's life; only the two locks change.
struct GitService {
  explicit GitService(GitServiceParts made) : parts(std::move(made)) {}
  GitServiceParts parts;
  /// Connect, remove and enable take it without waiting.
  common::async::Semaphore settings_lock{1};
  /// One lock per canonical project folder, granted in arrival order.
  common::async::KeyedLocks repository_locks;
};

using GitServiceHandle = std::shared_ptr<GitService>;

GitServiceHandle build_git_service(GitServiceParts parts);

}  // namespace brackmoor::git
