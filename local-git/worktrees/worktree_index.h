// The index of a linked worktree: Git index version 2 with zeroed stat
// fields, written under git's "index.lock" so that git in the checkout and
// the store never write it at once, taken through the store's claim so that
// a lock left by a killed engine is cleared by the next writer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "local-git/repository/local_repository.h"
#include "local-git/store/local_git_error.h"
#include "local-git/trees/tree_files.h"

namespace brackmoor::local_git {

/// The index bytes of `files`: every blob stored (or, when there, verified)
/// in the objects folder for its id.
std::expected<std::string, LocalGitError> build_worktree_index(int objects_fd, const TreeFiles& files);

/// Replaces "index" in the administrative folder of `repository`'s branch
/// through "index.lock"; called with the writer lock held.
std::expected<void, LocalGitError> write_worktree_index(const LocalRepository& repository, int admin_fd,
                                                        std::string_view index);

}  // namespace brackmoor::local_git
