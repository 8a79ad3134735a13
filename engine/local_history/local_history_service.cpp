/*
 * Each history request is checked against the app lock, the checkout record and the project's
 * setting, then run on the blocking pool as one self-contained request. Actions named for
 * worktrees leave for their own handler right after the lock check, and "status" is answered
 * before any store work is queued. For the rest, the repository key picks the store folder and,
 * for a checkpoint, the lock that the request carries into the job, so log, show and diff don't
 * wait for it.
 */
#include "engine/local_history/local_history_service.h"

#include "app-core/core/app_core.h"
#include "app-core/core/git_lookups.h"
#include "common/async/offload.h"
#include "engine/local_history/history_work.h"
#include "engine/local_history/worktree_actions.h"
#include "engine/local_history/worktree_records.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::engine::local_history_unit {

namespace {

using common::CoreError;

bj::object status_object(bool enabled) {
  bj::object limits;
  limits.emplace("files", kHistoryCapture.files);
  limits.emplace("fileBytes", kHistoryCapture.file_bytes);
  limits.emplace("totalBytes", kHistoryCapture.total_bytes);
  bj::object status;
  status.emplace("enabled", enabled);
  status.emplace("source", "local");
  status.emplace("limits", std::move(limits));
  return status;
}

// Only a literal true counts: no checkout, no "archived" field or a value that is not a boolean
// all read as not archived.
bool is_archived(const std::optional<bj::object>& checkout) {
  const bj::value* archived = checkout ? checkout->if_contains("archived") : nullptr;
  return archived && archived->is_bool() && archived->get_bool();
}

// A managed checkout works in its parent project's repository; its key is
// lower-cased before it names a folder.
std::string repository_key(const std::optional<bj::object>& checkout, const core::ProjectRef& project) {
  // With no checkout, or a record that yields no key, the key comes from the project's own id and
  // root.
  std::optional<std::string> key = checkout ? checkout_repo_key(*checkout) : std::nullopt;
  return key ? *key : project_repo_key(project.id, project.root);
}

}  // namespace

LocalHistoryHandle open_local_history_service(const std::filesystem::path& data_dir,
                                              std::shared_ptr<core::CoreHandleCell> core_cell,
                                              std::shared_ptr<const services::PrivacyLock> app_lock,
                                              common::async::BlockingPool& blocking_pool) {
  auto service = std::make_shared<LocalHistoryService>();
  service->root = data_dir / "local-history";
  service->core_cell = std::move(core_cell);
  service->app_lock = std::move(app_lock);
  service->blocking_pool = &blocking_pool;
  return service;
}

Task<Result<bj::value>> handle_local_history_action(LocalHistoryHandle service, core::ProjectRef project,
                                                    bj::object args) {
  if (services::is_app_locked(*service->app_lock)) {
    co_return std::unexpected(CoreError::invalid(kUnlockToViewHistoryText));
  }
  const bj::value* given = args.if_contains("action");
  const std::string action = given && given->is_string() ? std::string(given->get_string()) : "log";
  // This branch comes before the checkout is loaded, so the archived and disabled refusals below
  // do not apply to worktree actions here.
  if (action == "worktrees" || action.starts_with("worktree-")) {
    co_return co_await handle_managed_worktree_action(std::move(service), std::move(project), std::move(args));
  }
  auto checkout = load_managed_checkout(service->root, project);
  // The result wraps an optional: a failed load ends here, while a load that finds no record goes
  // on as an ordinary project.
  if (!checkout) co_return std::unexpected(std::move(checkout.error()));
  const bool checkpoint = action == "checkpoint";
  if (checkpoint && is_archived(*checkout)) {
    co_return std::unexpected(CoreError::invalid(kRestoreArchivedWorktreeText));
  }
  // A managed checkout counts as enabled whatever the setting says. The setting stops only new
  // checkpoints; earlier ones can still be listed and read.
  const bool enabled = checkout->has_value() || core::local_history_applies(*service->core_cell, project.id);
  if (checkpoint && !enabled) co_return std::unexpected(CoreError::invalid(kHistoryDisabledText));
  if (action == "status") co_return bj::value(status_object(enabled));

  // Taken before the request below moves the checkout away.
  const std::string key = repository_key(*checkout, project);
  HistoryWorkRequest request{.repository = (service->root / key).string(),
                             .action = action,
                             .source = project.root,
                             .args = std::move(args),
                             .checkout = std::move(*checkout),
                             .app_lock = service->app_lock,
                             .repository_lock = std::nullopt};
  // Waiting here suspends the coroutine instead of holding a pool thread. The hold then moves with
  // the request into the job.
  if (checkpoint) request.repository_lock.emplace(co_await service->repository_locks.acquire(key));
  auto work = [request = std::move(request)]() mutable { return run_history_work(std::move(request)); };
  auto outcome = co_await common::async::offload_unless_lost(*service->blocking_pool, std::move(work));
  // There are two layers of failure: an empty outcome means the job gave no answer, while the
  // inner result carries the work's own error.
  if (!outcome) co_return std::unexpected(CoreError::invalid(kHistoryOperationFailedText));
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return bj::value(std::move(**outcome));
}

}  // namespace brackmoor::engine::local_history_unit
