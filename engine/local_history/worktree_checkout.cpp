/*
 * Does the repository side of a worktree on a blocking thread: one job captures a project's files,
 * commits them on a new branch and checks it out, the other diffs such a branch against its
 * baseline. The two are tied by the commit id the first returns, which the caller keeps and hands
 * to the second. Store errors are turned into the program's own error type at each step, and the
 * first failure ends the job.
 */
#include "engine/local_history/worktree_checkout.h"

#include "engine/local_history/history_work.h"
#include "local-git/repository/commits.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/history_store.h"
#include "local-git/worktrees/worktrees.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::engine::local_history_unit {

namespace lg = local_git;

Result<std::string> create_worktree_checkout(const WorktreeCheckoutJob& job) {
  SourceCapture capture = capture_worktree_source(job.project_folder);
  // Checked before the store is opened, so a partial copy never creates a branch or commit.
  if (!capture.complete) return std::unexpected(common::CoreError::invalid(kIncompleteCopyText));
  auto repository = lg::open_history_store(job.repository);
  if (!repository) return std::unexpected(store_error(repository.error()));
  auto main_head = lg::read_head_commit(*repository);
  if (!main_head) return std::unexpected(store_error(main_head.error()));
  // Stays empty when the project has no checkpoint yet; the branch then starts without a parent
  // commit to build on.
  std::optional<lg::ObjectId> base;
  if (*main_head) base = (*main_head)->id;
  auto branch = lg::open_managed_branch(*repository, job.branch, base);
  if (!branch) return std::unexpected(store_error(branch.error()));
  const lg::SnapshotInput snapshot{.value = lg::SnapshotInput::Complete{.files = std::move(capture.files),
                                                                         .incomplete = false}};
  auto committed = lg::create_commit(*branch, snapshot, local_commit_info(kWorktreeBaselinePrefix + job.name));
  if (!committed) return std::unexpected(store_error(committed.error()));
  auto head = lg::read_head_commit(*branch);
  if (!head) return std::unexpected(store_error(head.error()));
  // A store that reads fine but has no head commit is a separate case from a read error.
  if (!*head) return std::unexpected(common::CoreError::invalid(kInitialSnapshotMissingText));
  if (auto made = lg::create_worktree(*branch, job.checkout, job.repository); !made) {
    return std::unexpected(store_error(made.error()));
  }
  // The baseline's id, not the project's latest checkpoint: files edited since that checkpoint are
  // already in the baseline, so a review does not list them as worktree changes.
  return lg::object_id_hex((*head)->id);
}

Result<bj::object> review_worktree_branch(const std::string& repository, const std::string& branch,
                                          const lg::ObjectId& base) {
  auto opened = lg::open_history_store(repository);
  if (!opened) return std::unexpected(store_error(opened.error()));
  // No starting commit is given, unlike at creation; a branch without a commit is refused below.
  auto managed = lg::open_managed_branch(*opened, branch, std::nullopt);
  if (!managed) return std::unexpected(store_error(managed.error()));
  auto head = lg::read_head_commit(*managed);
  if (!head) return std::unexpected(store_error(head.error()));
  if (!*head) return std::unexpected(common::CoreError::invalid(kWorktreeSnapshotMissingText));
  // From base to head, so the changes read as what the worktree did.
  auto changes = lg::diff_commits(*managed, base, (*head)->id);
  if (!changes) return std::unexpected(store_error(changes.error()));
  bj::array listed;
  for (const lg::PathDelta& delta : *changes) listed.push_back(path_delta_brief_json(delta));
  bj::object review;
  review.emplace("baseCommit", lg::object_id_hex(base));
  review.emplace("head", commit_record_json(**head));
  review.emplace("changes", std::move(listed));
  return review;
}

}  // namespace brackmoor::engine::local_history_unit
