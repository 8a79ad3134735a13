// Linking hosting accounts: the choices and the public views of the saved
// connections, reading a connect request, verifying, storing and saving a
// connection with the undo of a half-done change, removing one, and the Git
// view the desktop receives. Then listing a connection's repositories and
// cloning one into a new folder.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "git/process/git_service.h"
#include "git/records/git_error.h"
#include "git/records/git_records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::git {

inline constexpr const char* kChooseProviderText = "Choose GitHub, GitLab, Bitbucket, or Azure DevOps.";
inline constexpr const char* kEnterValidTokenText = "Enter a valid access token.";
inline constexpr const char* kEnterTokenText = "Enter an access token.";
inline constexpr const char* kConnectionDetailsText = "Invalid Git connection details.";
inline constexpr const char* kWaitForSettingsText = "Wait for active Git settings changes first.";
inline constexpr const char* kReadSettingsText = "Unable to read Git settings.";
inline constexpr const char* kConnectionNotFoundText = "Connection not found.";
inline constexpr const char* kConnectionIdText = "Invalid Git connection id.";
inline constexpr const char* kConnectionExistsText = "Connection already exists.";
inline constexpr const char* kProviderChangeText = "Connection provider cannot be changed.";
inline constexpr const char* kReadSavedCredentialText = "Unable to read the saved Git credential.";
inline constexpr const char* kReplaceCredentialText = "Unable to safely replace the saved Git credential.";
inline constexpr const char* kRetainTokenText = "Credential adapter did not retain the verified Git token.";
inline constexpr const char* kSaveSettingsText = "Unable to save Git settings.";
inline constexpr const char* kSaveCredentialsText = "Unable to save Git credentials.";
inline constexpr const char* kRestoreText = "Unable to restore Git settings and credentials after a failed update.";
inline constexpr const char* kRemoveLinksText = "Unable to remove Git connection and project links.";
inline constexpr const char* kExistingFolderText = "That folder already exists. Choose a new folder name.";
inline constexpr const char* kSimpleFolderText = "Choose a simple new folder name.";
inline constexpr const char* kParentFolderText = "Choose an existing parent folder.";
inline constexpr const char* kLockUnavailableText = "Git operation lock unavailable.";
inline constexpr auto kStoreBound = std::chrono::seconds(30);

/// Each kind's token help page and the Git download page.
std::string_view provider_guide_page(ProviderKind kind);
inline constexpr const char* kGitDownloadPage = "https://git-scm.com/downloads";

bj::array provider_choices(const WebHosts& hosts);
bj::object public_connection_view(const ProviderConnection& connection, GitCredentialStore& store);
bj::array public_connection_views(const std::vector<ProviderConnection>& connections, GitCredentialStore& store);

/// A connect request. The token is wiped when this goes.
struct ConnectionInput {
  std::optional<std::string> token;
  ProviderKind kind = ProviderKind::GitHub;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> organization;
  std::optional<std::string> workspace;
  ConnectionInput() = default;
  ConnectionInput(ConnectionInput&& other) noexcept;
  ConnectionInput(const ConnectionInput&) = delete;
  ConnectionInput& operator=(const ConnectionInput&) = delete;
  ConnectionInput& operator=(ConnectionInput&&) = delete;
  ~ConnectionInput();
};

/// Takes "token" out of `arguments` (wiping what it held) and reads the rest.
std::expected<ConnectionInput, std::string> parse_connection_input(bj::value& arguments);

/// How long the credential store and the settings save may take; tests shorten it.
struct ConnectBounds {
  std::chrono::steady_clock::duration store = kStoreBound;
  std::chrono::steady_clock::duration save = kStoreBound;
};

common::async::Task<GitResult<std::optional<std::string>>> store_credential_timed(
    GitService& service, std::string id, std::string_view token, std::chrono::steady_clock::duration bound);

struct RestoreInput {
  GitError cause;
  const GitSettings* previous_settings = nullptr;
  std::string id;
  const std::optional<std::string>* previous_token = nullptr;
  bool restore_credential = false;
  bool restore_settings = false;
};
common::async::Task<GitError> restore_after_failed_update(GitService& service, RestoreInput input,
                                                          ConnectBounds bounds = {});

common::async::Task<GitResult<bj::object>> connect_provider(GitService& service, ConnectionInput input,
                                                            common::async::CancellationToken cancel,
                                                            ConnectBounds bounds = {});
common::async::Task<GitResult<bj::object>> remove_connection(GitService& service, std::string id);
/// The Git view; settings it cannot read count as the defaults.
common::async::Task<bj::object> build_git_state(GitService& service);

/// The listing reply {"repositories", "limit"} of a verified connection.
common::async::Task<GitResult<bj::object>> list_repositories(GitService& service, std::string provider_id,
                                                             common::async::CancellationToken cancel);

struct CloneRequest {
  std::string provider_id;
  std::string url;
  std::string name;
  std::filesystem::path parent;
};
struct ClonedProject {
  std::filesystem::path path;
  std::string name;
  std::string provider_id;
};
/// Checks, clones under the target's lock and adds the linked project. A
/// folder a failed or cut clone leaves is not removed.
common::async::Task<GitResult<ClonedProject>> clone_into_new_folder(GitService& service, CloneRequest request,
                                                                    common::async::CancellationToken cancel);

}  // namespace brackmoor::git
