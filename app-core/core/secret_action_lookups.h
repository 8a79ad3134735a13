// Whether what the user reviewed for an action on a saved connection still
// holds when it runs: the project, the folder the action works in, the chat
// and its access. The action's service keeps only a weak handle on the core,
// so the check first makes sure the core is still there, then reads under
// one holding of the core lock.
#pragma once

#include "app-core/core/app_core.h"

#include <optional>
#include <string>

namespace brackmoor::core {

/// What an action was reviewed for.
struct ActionContext {
  std::string project_id;
  /// The folder the action works in: the chat's working folder (its managed
  /// worktree when it has one) with a chat, the project's "path" without.
  std::string project_path;
  std::optional<std::string> chat_id;
  /// The access the action needs; "read" for one that only reads.
  std::string requested_access;
};

/// Nothing when the context still holds; otherwise, in this order: "The
/// project no longer exists.", "The project folder changed while reviewing
/// this action.", "The chat no longer exists." (gone, or in another
/// project), "The project or chat now has read-only access." (an action that
/// needs more than "read" where the access is now "read"); "The application
/// core is not available." without a core.
Status recheck_action_context(const CoreHandleCell& cell, const ActionContext& context);

}  // namespace brackmoor::core
