// The models' one Git tool, "git_project": its definition, and each call
// routed to the managed worktree actions, to the linked hosting provider
// through the installed git, or to the project's private local history.
#pragma once

#include "app-core/core/tool_provider.h"
#include "engine/git/git_host.h"
#include "engine/local_history/local_history_service.h"

#include <memory>
#include <string>

namespace brackmoor::engine::git_unit {

// The schema, the registered tool and the check in route() share this constant, so a rename here
// reaches all three.
inline constexpr const char* kGitProjectTool = "git_project";
inline constexpr const char* kToolUnavailableText = "This native tool is not available.";
inline constexpr const char* kReadOnlyCheckpointsText = "Read-only chats cannot create checkpoints.";
inline constexpr const char* kPrivatePathsText =
    "Private local commits capture bounded project source rather than a staging index. Omit paths for a source "
    "checkpoint; explicit-path staging requires a configured provider.";
inline constexpr const char* kPrivateActionsText =
    "Private local Git supports status, log, diff, show and commit/checkpoint. It is initialized automatically and "
    "has no staging, branches or remotes. Link and enable a provider for remote Git work.";
inline constexpr const char* kPrivateOptionsText =
    "Staged/branch/remote options are unavailable in private local source history.";
inline constexpr const char* kProviderOptionsText =
    "Commit IDs, before/path and page limits are private-history options; the provider route uses paths/staged "
    "and its standard log/diff operations.";
inline constexpr const char* kProviderShowText =
    "The configured provider route supports log/diff and commit with explicit paths; show/checkpoint are private "
    "local-history actions.";
// Also the answer when the link goes away between routing and the locked recheck, and for an
// internal chat.
inline constexpr const char* kNotLinkedText = "Git is not enabled or linked for this project.";
inline constexpr const char* kReadOnlyWorktreesText = "Read-only chats cannot change managed worktrees.";
// Covers both a user's refusal and a chat with nobody to ask, which approved() treats alike.
inline constexpr const char* kWorktreeDeclinedText = "User declined this worktree action.";

/// The definition: name, description and the twelve-property schema.
bj::object git_project_definition();

// Keeps no state of its own between calls: what calls share lies behind the two handles, and each
// call carries its own context through the routes.
class GitProjectTool final : public core::ToolProvider {
 public:
  GitProjectTool(GitHostHandle host, local_history_unit::LocalHistoryHandle history)
      : host_(std::move(host)), history_(std::move(history)) {}

  // core::ToolProvider
  bj::array definitions(const core::ToolScope& scope) override;
  // The outermost step: it puts the arguments into shape, awaits route() and wraps the value as an
  // outcome without an image.
  Task<common::Result<core::ToolOutcome>> call(std::string name, bj::value arguments,
                                               core::ToolCallContext context) override;

 private:
  // Owns the context that the chosen route borrows, so a route has to be awaited here and not
  // started and left.
  Task<common::Result<bj::value>> route(std::string name, bj::object arguments, core::ToolCallContext context);
  Task<common::Result<bj::value>> private_route(bj::object arguments, core::ToolCallContext& context);
  // Called once route() has seen a link, yet confirms that link again before any Git work.
  Task<common::Result<bj::value>> provider_route(const bj::object& arguments, core::ToolCallContext& context);
  Task<common::Result<bj::value>> worktree_route(std::string action, bj::object arguments,
                                                 core::ToolCallContext& context);

  GitHostHandle host_;
  // Used to find managed checkouts, to read the provider link through its core cell, and to run
  // local history and worktree actions.
  local_history_unit::LocalHistoryHandle history_;
};

}  // namespace brackmoor::engine::git_unit
