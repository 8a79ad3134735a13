#include "engine/local_history/worktree_actions.h"

#include "app-core/core/core_work.h"

namespace brackmoor::engine::local_history {

Task<Result<bj::value>> handle_managed_worktree_action(LocalHistoryHandle, core::ProjectRef, bj::object) {
  co_return std::unexpected(common::CoreError::invalid(core::kActionUnavailableText));
}

}  // namespace brackmoor::engine::local_history
