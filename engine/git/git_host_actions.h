// The desktop's eleven Git host methods over the engine's Git host: the
// entry checks, the action gate of the settings-changing five, and each
// method's work and reply.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "engine/git/git_host.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace brackmoor::engine::git {

inline constexpr const char* kUnlockToContinueText = "Wrenhollow is locked. Unlock it to continue.";
inline constexpr const char* kUnknownProviderText = "Unknown provider.";
inline constexpr const char* kInvalidGitSettingText = "Invalid Git setting.";
inline constexpr const char* kVerifyBeforeEnablingText = "Connect and verify a provider before enabling Git.";
inline constexpr const char* kInvalidAuthorEmailText = "Enter a valid Git author email.";
inline constexpr const char* kNoFolderSelectedText = "No folder was selected.";
inline constexpr const char* kCloneDialogTitle = "Choose where to clone the repository";

inline constexpr std::array<std::string_view, 11> kGitHostMethods = {
    "git-state",  "git-guide",   "git-install-help", "git-repositories", "git-clone", "git-operation",
    "git-connect", "git-remove", "git-enabled",      "git-identity",     "git-link"};

/// What the desktop methods need of the engine besides the Git host.
struct GitDesktop {
  std::function<bool()> is_app_locked;
  std::function<Task<common::Result<bj::value>>(std::string method, bj::value args, core::CancelHandle scope)>
      send_host_request;
};

Task<common::Result<core::HostActionOutcome>> handle_git_host_method(GitHostHandle host, const GitDesktop& desktop,
                                                                    std::string_view name, bj::object arguments,
                                                                    core::HostActionContext context);

/// The trimmed text, or Invalid "{label} is required (maximum {max} characters).".
common::Result<std::string> check_required_text(const bj::value* value, std::string_view label, std::size_t max);
bool is_valid_author_email(std::string_view text);

}  // namespace brackmoor::engine::git
