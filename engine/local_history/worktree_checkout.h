// The blocking jobs of the worktree actions: a bounded copy of the project's
// sources recorded as the baseline of a new managed branch and checked out
// into the worktree's folder, and what changed on a worktree's branch since
// its base.
#pragma once

#include "common/errors/core_error.h"
#include "local-git/store/object_id.h"

#include <boost/json/object.hpp>

#include <string>

namespace brackmoor::engine::local_history_unit {

namespace bj = boost::json;
using common::Result;

inline constexpr const char* kIncompleteCopyText =
    "The source checkout could not be copied completely. Check unreadable files or symlinks; native worktrees "
    "support up to 50,000 source files, 64 MB per file and 256 MB total. Ignored build outputs and common "
    "credentials are excluded.";
inline constexpr const char* kInitialSnapshotMissingText = "Initial worktree snapshot is missing.";
inline constexpr const char* kWorktreeSnapshotMissingText = "Worktree snapshot is missing.";
inline constexpr const char* kWorktreeBaselinePrefix = "Worktree baseline: ";

/// What a new worktree is made from.
struct WorktreeCheckoutJob {
  std::string project_folder;
  std::string repository;  ///< the parent project's store folder
  std::string branch;      ///< "wh-" and the worktree id
  std::string name;        ///< already trimmed and cut
  std::string checkout;    ///< the new checkout folder
};

/// Captures the project, commits it as the branch's baseline (started at
/// the project's latest checkpoint) and checks the branch out; the id of
/// the commit the worktree starts from. Blocking.
Result<std::string> create_worktree_checkout(const WorktreeCheckoutJob& job);

/// {"baseCommit", "head", "changes"} of the branch since `base`. Blocking.
Result<bj::object> review_worktree_branch(const std::string& repository, const std::string& branch,
                                          const local_git::ObjectId& base);

}  // namespace brackmoor::engine::local_history_unit
