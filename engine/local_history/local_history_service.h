// The engine's one local history service and the checked entry through
// which every caller reaches a project's private history: the model tool,
// the desktop's "history-operation", the turn's checkpoints and the
// worktree archive. Checkpoints of one repository run one at a time, in
// arrival order; all store work runs on the blocking pool.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "common/async/keyed_locks.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::local_history_unit {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

inline constexpr const char* kUnlockToViewHistoryText = "Unlock Wrenhollow to view history.";
inline constexpr const char* kRestoreArchivedWorktreeText = "Restore this archived worktree before continuing work.";
inline constexpr const char* kHistoryDisabledText = "Automatic local history is disabled for this project.";
inline constexpr const char* kHistoryOperationFailedText = "Local history operation failed.";

/// The service every local history caller shares.
struct LocalHistoryService {
  /// The canonical data folder's "local-history".
  std::filesystem::path root;
  /// Reaches the core while it lives.
  std::shared_ptr<core::CoreHandleCell> core_cell;
  std::shared_ptr<const services::PrivacyLock> app_lock;
  /// Runs the store work; outlives the service's callers.
  common::async::BlockingPool* blocking_pool = nullptr;
  /// One lock per repository key, held by a checkpoint for its whole job.
  common::async::KeyedLocks repository_locks;
  /// Held by every managed worktree action, in arrival order.
  common::async::Semaphore worktree_lock{1};
};

using LocalHistoryHandle = std::shared_ptr<LocalHistoryService>;

/// The service over `data_dir` (canonical); makes no folder.
LocalHistoryHandle open_local_history_service(const std::filesystem::path& data_dir,
                                              std::shared_ptr<core::CoreHandleCell> core_cell,
                                              std::shared_ptr<const services::PrivacyLock> app_lock,
                                              common::async::BlockingPool& blocking_pool);

/// One action ("status", "log", "show", "diff", "checkpoint", "worktrees",
/// "worktree-…"; "log" when "action" is not a text) for the project, whose
/// folder is a managed worktree's checkout for a chat that works in one.
Task<Result<bj::value>> handle_local_history_action(LocalHistoryHandle service, core::ProjectRef project,
                                                    bj::object args);

}  // namespace brackmoor::engine::local_history_unit
