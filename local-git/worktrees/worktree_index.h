// The index of a linked worktree: Git index version 2 with zeroed stat
// fields, written under git's "index.lock" so that git in the checkout and
// the store never write it at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "local-git/store/local_git_error.h"
#include "local-git/trees/tree_files.h"

namespace brackmoor::local_git {

/// The index bytes of `files`: every blob stored (or, when there, verified)
/// in the objects folder for its id.
std::expected<std::string, LocalGitError> build_worktree_index(int objects_fd, const TreeFiles& files);

/// Replaces "index" in the administrative folder through "index.lock".
std::expected<void, LocalGitError> write_worktree_index(int admin_fd, std::string_view index);

}  // namespace brackmoor::local_git
