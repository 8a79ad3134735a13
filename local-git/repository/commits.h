// The writers of a repository: new commits on a branch and new managed
// branches, each under the writer lock for its whole run.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "local-git/repository/local_repository.h"
#include "local-git/store/commit_object.h"
#include "local-git/store/local_git_error.h"
#include "local-git/trees/snapshot.h"
#include "local-git/trees/tree_diff.h"

namespace brackmoor::local_git {

/// What create_commit did.
struct CommitOutcome {
  std::vector<PathDelta> changes;       ///< from the parent's files to the new ones
  std::optional<CommitRecord> commit;   ///< the new commit; none when nothing changed
};

/// Makes a commit of `snapshot` on the value's branch, its head as parent.
std::expected<CommitOutcome, LocalGitError> create_commit(const LocalRepository& repository,
                                                          const SnapshotInput& snapshot, const CommitInfo& info);

/// The value on the managed branch `name`; a new branch starts at `base`
/// (none: unborn until its first commit), an existing one keeps its head.
std::expected<LocalRepository, LocalGitError> open_managed_branch(const LocalRepository& repository,
                                                                  std::string_view name,
                                                                  const std::optional<ObjectId>& base);

}  // namespace brackmoor::local_git
