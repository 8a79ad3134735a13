// The managed worktree actions: list a project's worktrees, create one
// (checkout, branch, record and chat), open, review and archive one. Every
// action holds the service's worktree operation lock, in arrival order.
#pragma once

#include "engine/local_history/local_history_service.h"

namespace brackmoor::engine::local_history_unit {

/// "worktrees", "worktree-create", "worktree-open", "worktree-review" or
/// "worktree-archive" ("worktrees" when "action" is not a text).
Task<Result<bj::value>> handle_managed_worktree_action(LocalHistoryHandle service, core::ProjectRef project,
                                                       bj::object args);

}  // namespace brackmoor::engine::local_history_unit
