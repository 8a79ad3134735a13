// One Git action on a project's folder, for the desktop and for models
// alike: the settings and the verified connection first, then access and
// approval, the repository lock, the root and configuration checks, the
// action's own checks, and one final Git command whose output is the reply.
#pragma once

#include "common/errors/core_error.h"
#include "git/process/git_command.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::git {

inline constexpr const char* kInvalidGitActionText = "Invalid Git action.";
inline constexpr const char* kGitOffText = "Git integration is off.";
inline constexpr const char* kUnknownGitActionText = "Unknown Git action.";
inline constexpr const char* kReadOnlyProjectText = "This project has read-only access.";
inline constexpr const char* kUserDeclinedText = "User declined this Git action.";
inline constexpr const char* kHasGitMetadataText = "This project already has Git metadata.";
inline constexpr const char* kOpenRepositoryRootText =
    "Open the repository root as its own project before using Git here.";
inline constexpr const char* kEnterRepositoryUrlText = "Enter a repository URL.";
inline constexpr const char* kEnterBranchNameText = "Enter a branch name.";
inline constexpr const char* kPushDetailText = "Send the current branch to the configured Git provider.";
inline constexpr const char* kModifyDetailText = "Modify the Git repository in this project.";

struct GitOperationRequest {
  std::string action = "status";
  std::vector<std::string> paths;
  std::optional<std::string> url;
  std::optional<std::string> branch;
  std::optional<std::string> message;
  bool staged = false;
};

struct GitProjectContext {
  std::string project_id;
  std::filesystem::path folder;
  std::optional<std::string> git_provider_id;
  /// "read", "ask", "workspace" or "full".
  std::string access;
  std::optional<std::string> chat_id;
  common::async::CancellationToken cancellation;
  /// The user already chose this action: nothing is asked.
  bool pre_approved = false;
  /// The model's tool call this runs for, when it does.
  std::shared_ptr<const GitToolScope> tool_scope;
};

/// A connection with its token; the token is wiped when this goes.
struct VerifiedCredential {
  ProviderConnection connection;
  std::string token;
  VerifiedCredential(ProviderConnection made, std::string secret);
  VerifiedCredential(VerifiedCredential&& other) noexcept;
  VerifiedCredential(const VerifiedCredential&) = delete;
  VerifiedCredential& operator=(const VerifiedCredential&) = delete;
  VerifiedCredential& operator=(VerifiedCredential&&) = delete;
  ~VerifiedCredential();
};

/// The request of a desktop action or tool call; "Invalid Git action." when
/// a member has the wrong type.
common::Result<GitOperationRequest> parse_git_operation_request(const boost::json::value& arguments);

common::async::Task<GitResult<GitActionReply>> run_git_operation(GitServiceHandle service, GitOperationRequest request,
                                                                 GitProjectContext context);

common::async::Task<GitResult<GitSettings>> load_git_settings(GitService& service);
common::async::Task<GitResult<VerifiedCredential>> verified_provider_credential(GitService& service,
                                                                               std::string connection_id);
GitStatus require_git_enabled(const GitSettings& settings);
GitResult<std::string> require_provider_id(const std::optional<std::string>& id);
GitResult<std::string> require_repository_url(const std::optional<std::string>& url);
GitResult<std::string> require_branch_name(const std::optional<std::string>& branch);

/// The repository lock of `folder` (canonical), waited for in arrival order
/// until it is held or `cancel` fires (Cancelled).
common::async::Task<GitResult<common::async::KeyedLocks::Hold>> wait_for_repository_lock(
    GitService& service, const std::filesystem::path& folder, common::async::CancellationToken cancel);

}  // namespace brackmoor::git
