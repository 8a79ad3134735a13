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

namespace brackmoor::engine::git_unit {

inline constexpr const char* kUnknownProviderText = "Unknown provider.";
inline constexpr const char* kInvalidGitSettingText = "Invalid Git setting.";
inline constexpr const char* kVerifyBeforeEnablingText = "Connect and verify a provider before enabling Git.";
inline constexpr const char* kInvalidAuthorEmailText = "Enter a valid Git author email.";
inline constexpr const char* kNoFolderSelectedText = "No folder was selected.";
inline constexpr const char* kCloneDialogTitle = "Choose where to clone the repository";

/// What the desktop methods need of the engine besides the Git host.
struct GitDesktop {
  std::function<bool()> is_app_locked;
  std::function<Task<common::Result<bj::value>>(std::string method, bj::value args, core::CancelHandle scope)>
      send_host_request;
};

/// One method's own work, once the entry checks passed.
using GitMethodWork = Task<common::Result<core::HostActionOutcome>> (*)(GitHost& host, const GitDesktop& desktop,
                                                                        bj::object arguments,
                                                                        const core::HostActionContext& context);

/// One of the desktop's Git host methods.
struct GitHostMethod {
  std::string_view name;
  /// Changes the Git settings: takes the action gate, so that such changes run one at a time.
  bool changes_settings = false;
  GitMethodWork work = nullptr;
};

/// The eleven methods, in the unit's order.
extern const std::array<GitHostMethod, 11> kGitHostMethods;

/// Runs `method` after the entry checks (cancellation, the app lock) and,
/// for a settings change, with the action gate held.
Task<common::Result<core::HostActionOutcome>> handle_git_host_method(GitHostHandle host, const GitDesktop& desktop,
                                                                     const GitHostMethod& method, bj::object arguments,
                                                                     core::HostActionContext context);

/// The trimmed text, or Invalid "{label} is required (maximum {max} characters).".
common::Result<std::string> check_required_text(const bj::value* value, std::string_view label, std::size_t max);
bool is_valid_author_email(std::string_view text);

}  // namespace brackmoor::engine::git_unit
