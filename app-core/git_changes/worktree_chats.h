// The chats of managed worktrees, changed on behalf of the local history
// service: a new chat that works in a worktree's checkout, and the
// archiving (or restoring) of every chat of a worktree. Each change runs
// through the workspace updater, whose undo after a failed save touches only
// what the change made and still finds as it left it.
#pragma once

#include "app-core/core/app_core.h"

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kParentProjectGoneText = "Parent project no longer exists.";
inline constexpr const char* kWorktreeChatGoneText = "Worktree chat no longer exists.";
inline constexpr const char* kNotManagedWorktreeText = "This chat is not a managed worktree.";
inline constexpr const char* kStopWorktreeChatsText =
    "Stop this worktree\u2019s chats and native sessions before archiving it.";
/// The title of a worktree chat: this and the first 100 characters of its name.
inline constexpr const char* kWorktreeChatTitlePrefix = "Worktree \u00b7 ";

/// Creates the chat of a managed worktree in `project_id`, working in
/// `folder` (checked by the host, its canonical text stored as the record's
/// "path"), with the settings of `parent_chat_id` when that is a visible chat
/// of the project; the new chat's JSON form.
Task<Result<bj::object>> create_worktree_chat(std::shared_ptr<AppCore> core, std::string project_id,
                                              std::string folder, std::string name, bj::object managed_worktree,
                                              std::optional<std::string> parent_chat_id);

/// Sets "worktreeArchived" to `archived` on every chat of the worktree the
/// chat `chat_id` works in; archiving is refused while any of them runs or
/// has a working subagent, or the host reports running commands.
Task<Status> archive_worktree_chats(std::shared_ptr<AppCore> core, std::string chat_id, bool archived);

}  // namespace brackmoor::core
