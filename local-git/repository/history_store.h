// Opening a project's private repository folder: its folders made when
// missing, HEAD and git's no-maintenance configuration written once under
// the writer lock, and the head of "main" read back.
#pragma once

#include <expected>
#include <string_view>

#include "local-git/repository/local_repository.h"
#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

/// The configuration written into a new repository: git run in a checkout
/// must never pack what the store reads only loose.
inline constexpr std::string_view kHistoryConfig = "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";

/// Opens (creating what is missing) the repository folder at `path` on "main".
std::expected<LocalRepository, LocalGitError> open_history_store(std::string_view path);

}  // namespace brackmoor::local_git
