// HEAD and branch refs: HEAD always names refs/heads/main; a branch ref is
// one id and a line feed, written under git's own ref lock so that a git
// writer beside the engine never loses an update, and taken through the
// store's claim so that a lock left by a killed engine never blocks it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "local-git/repository/local_repository.h"
#include "local-git/store/local_git_error.h"
#include "local-git/store/object_id.h"
#include "local-git/store/relative_files.h"

namespace brackmoor::local_git {

/// The only HEAD the store writes and reads.
inline constexpr std::string_view kHeadContent = "ref: refs/heads/main\n";
/// Longest HEAD read.
inline constexpr std::uint64_t kMaxHeadBytes = 128;
/// Longest branch ref read.
inline constexpr std::uint64_t kMaxRefBytes = 64;

/// True for "wh-" followed by ASCII letters, digits and "-", 3 to 100 bytes.
bool is_managed_branch_name(std::string_view name);

/// Fails when git has packed refs or objects: the store reads loose ones only.
std::expected<void, LocalGitError> refuse_packed_state(const LocalRepository& repository);

/// The branch's newest commit, or none for a branch without commits.
std::expected<std::optional<ObjectId>, LocalGitError> resolve_branch_head(
    const LocalRepository& repository);

/// The store's mark on the branch's ref lock: ".brackmoor-claim-ref-<branch>"
/// in the repository folder, where git reads no such name.
LockClaim branch_ref_claim(const LocalRepository& repository);

/// Writes the branch ref `content` through "refs/heads/<branch>.lock",
/// provided the ref still holds `previous` (none: still absent). Called with
/// the writer lock held, which makes a lock the store left when it died its
/// own to clear.
std::expected<void, LocalGitError> write_branch_ref(const LocalRepository& repository,
                                                    std::string_view content,
                                                    const std::optional<std::string>& previous);

/// Puts `previous` back (removes the ref when none) the same way, but only
/// while the ref still holds `written`. Used when the flush after a ref
/// write failed.
std::expected<void, LocalGitError> restore_branch_ref(const LocalRepository& repository,
                                                      std::string_view written,
                                                      const std::optional<std::string>& previous);

}  // namespace brackmoor::local_git
