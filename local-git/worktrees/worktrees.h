// Linked worktrees of managed branches: a checkout folder with every file
// of the branch's newest commit, its administrative folder in the
// repository, and the ".git" file that links the two, in git's layout.
#pragma once

#include <expected>
#include <string_view>

#include "local-git/repository/local_repository.h"
#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

/// Checks the value's managed branch out into the new folder `destination`;
/// `repository_path` is the folder the value was opened from.
std::expected<void, LocalGitError> create_worktree(const LocalRepository& repository, std::string_view destination,
                                                   std::string_view repository_path);

/// Rewrites the index of the value's worktree after its branch moved.
std::expected<void, LocalGitError> refresh_worktree_index(const LocalRepository& repository);

}  // namespace brackmoor::local_git
