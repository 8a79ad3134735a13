/*
 * Resolves the head of a branch from loose files and moves branch refs under a lock file. Reading
 * goes from HEAD to the test for packed state and then to the ref, and stops at the first step
 * that fails. Writing passes a check to the locked write which compares the ref on disk with the
 * id the caller last saw, so a ref moved in the meantime is refused. If a write got its new ref in
 * place and still failed, the old value is put back through the same lock, claim and kind of
 * check.
 */
#include "local-git/repository/branch_refs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text/text.h"
#include "local-git/store/relative_files.h"

namespace brackmoor::local_git {

namespace branch_refs_detail {
constexpr std::string_view kNoHeadText = "bare repository has no HEAD";
constexpr std::string_view kOnlyMainHeadText = "only symbolic HEAD to refs/heads/main is supported";
constexpr std::string_view kRefNotUtf8Text = "main ref is not UTF-8";
constexpr std::string_view kRefNoNewlineText = "main ref is missing its newline";
constexpr std::string_view kRefInvalidIdText = "main ref has an invalid object ID";
constexpr std::string_view kPackedText = "packed refs or pack files are not supported";
constexpr std::string_view kChangedText = "branch {} was changed by another writer";
constexpr std::string_view kLockRefContext = "lock branch ref";
constexpr std::string_view kHeadName = "HEAD";
constexpr std::string_view kPackedRefsName = "packed-refs";
constexpr std::string_view kPackFolderName = "pack";
constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kManagedPrefix = "wh-";
constexpr std::string_view kRefClaimPrefix = ".brackmoor-claim-ref-";
constexpr std::size_t kMaxManagedBranch = 100;
// 40 hex digits of an id plus the line feed.
constexpr std::size_t kRefBytes = 41;

std::unexpected<LocalGitError> packed() {
  return std::unexpected(LocalGitError::unsupported(std::string(kPackedText)));
}

// The id of a ref file's content, by the rules of resolve_branch_head.
std::expected<ObjectId, LocalGitError> parse_ref_content(std::string_view content) {
  auto corrupt = [](std::string_view text) { return std::unexpected(LocalGitError::corrupt(std::string(text))); };
  if (!common::text::is_valid_utf8(content)) return corrupt(kRefNotUtf8Text);
  if (content.empty() || content.back() != '\n') return corrupt(kRefNoNewlineText);
  if (content.size() != kRefBytes) return corrupt(kRefInvalidIdText);
  auto id = parse_object_id(content.substr(0, kRefBytes - 1));
  if (!id) return corrupt(kRefInvalidIdText);
  return *id;
}

// The id a ref content names, none when absent or unreadable as an id.
std::optional<ObjectId> id_of(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  auto id = parse_ref_content(*content);
  if (!id) return std::nullopt;
  return *id;
}

// The ref must (still) name `expected` (none: be absent), compared as ids.
LockedWriteCheck ref_still_names(const LocalRepository& repository, std::optional<std::string> expected) {
  return [&repository, expected = std::move(expected)]() -> std::expected<void, LocalGitError> {
    auto current = read_file_at(repository.heads_fd(), repository.branch(), kMaxRefBytes);
    if (!current) return std::unexpected(current.error());
    // Presence must match first, which makes the dereference of the current content valid on the
    // right-hand side. Content that does not parse gives no id and counts as changed, so a damaged
    // ref is not overwritten as if it were the expected one.
    const bool same = current->has_value() == expected.has_value() &&
                      (!expected || (id_of(*current) && id_of(*current) == id_of(expected)));
    if (!same) {
      return std::unexpected(
          LocalGitError::unsupported(fmt::format(fmt::runtime(kChangedText), repository.branch())));
    }
    return {};
  };
}
}  // namespace branch_refs_detail

// The name becomes a file name under the heads folder. Without "/" it stays a single path
// component, and without "." a name such as "wh-a.lock" cannot collide with the lock file of
// "wh-a". The bare prefix "wh-" passes, being exactly 3 bytes long.
bool is_managed_branch_name(std::string_view name) {
  using namespace branch_refs_detail;
  if (name.size() < kManagedPrefix.size() || name.size() > kMaxManagedBranch) return false;
  if (!name.starts_with(kManagedPrefix)) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::expected<void, LocalGitError> refuse_packed_state(const LocalRepository& repository) {
  using namespace branch_refs_detail;
  struct stat st {};
  const std::string packed_refs(kPackedRefsName);
  // The entry itself is examined and links are not followed, so even a dangling link named
  // "packed-refs" counts as packed state. Of the failures, only ENOENT means absent; others are
  // reported, since the state is then unknown.
  if (::fstatat(repository.repository_fd(), packed_refs.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return packed();
  if (errno != ENOENT) return std::unexpected(LocalGitError::io_error(common::os::last_error()));
  auto folder = open_directory_at(repository.objects_fd(), kPackFolderName, false);
  if (!folder) {
    // A repository without a pack folder has no packs, so this is success.
    if (folder.error().is_not_found_io()) return {};
    return std::unexpected(folder.error());
  }
  DIR* listing = ::fdopendir(folder->get());
  if (listing == nullptr) return std::unexpected(LocalGitError::io_error(common::os::last_error()));
  // Ownership is handed over only once fdopendir has succeeded; on the failure path above, the
  // descriptor still belongs to the folder value.
  folder->release();  // the listing owns the fd now
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).ends_with(kPackSuffix)) {
      found = true;
      // Leaves the loop instead of returning, so that the listing is closed on this path as well.
      break;
    }
  }
  ::closedir(listing);
  if (found) return packed();
  return {};
}

std::expected<std::optional<ObjectId>, LocalGitError> resolve_branch_head(const LocalRepository& repository) {
  using namespace branch_refs_detail;
  // HEAD is checked whatever branch the repository value is on: a managed branch is reached by its
  // own ref, while HEAD keeps naming main. The comparison covers the exact bytes, so a detached
  // HEAD or a missing line feed is refused as unsupported.
  auto head = read_file_at(repository.repository_fd(), kHeadName, kMaxHeadBytes);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::unexpected(LocalGitError::corrupt(std::string(kNoHeadText)));
  if (**head != kHeadContent) return std::unexpected(LocalGitError::unsupported(std::string(kOnlyMainHeadText)));
  // git's gc packs refs and objects; an absent ref would then read as unborn.
  if (auto refused = refuse_packed_state(repository); !refused) return std::unexpected(refused.error());
  auto ref = read_file_at(repository.heads_fd(), repository.branch(), kMaxRefBytes);
  if (!ref) return std::unexpected(ref.error());
  // An absent ref is a valid answer, a branch without commits, whereas a present but unreadable
  // one is an error. Callers must keep the two apart, or a damaged branch would be taken for a new
  // one.
  if (!*ref) return std::optional<ObjectId>();
  auto id = parse_ref_content(**ref);
  if (!id) return std::unexpected(id.error());
  return std::optional<ObjectId>(*id);
}

// Not in "refs/heads": a newer git's fsck flags every name there that is no ref.
LockClaim branch_ref_claim(const LocalRepository& repository) {
  using namespace branch_refs_detail;
  // Writing and restoring both take their claim from here, so they use the same name for a given
  // branch.
  return {.dir_fd = repository.repository_fd(), .name = std::string(kRefClaimPrefix) + repository.branch()};
}

std::expected<void, LocalGitError> write_branch_ref(const LocalRepository& repository, std::string_view content,
                                                    const std::optional<std::string>& previous) {
  using namespace branch_refs_detail;
  auto written = write_through_lock_file(repository.heads_fd(), repository.branch(), content,
                                         branch_ref_claim(repository), ref_still_names(repository, previous));
  if (written) return {};
  // The failure carries two flags besides the error: whether the new ref already reached its
  // place, and whether the lock was the step that failed. The first decides on the rollback, the
  // second only adds context to the message.
  LockedWriteError failure = std::move(written.error());
  if (failure.in_place) {
    // The new ref is in place but its folder flush failed: put the old one
    // back; what that restoring step answers does not change the outcome.
    (void)restore_branch_ref(repository, content, previous);
  }
  if (failure.at_lock) return std::unexpected(io_error_context(kLockRefContext, std::move(failure.error)));
  // The first error is returned even when the rollback worked, so the caller sees a failed write
  // in either case.
  return std::unexpected(std::move(failure.error));
}

std::expected<void, LocalGitError> restore_branch_ref(const LocalRepository& repository, std::string_view written,
                                                      const std::optional<std::string>& previous) {
  using namespace branch_refs_detail;
  // Requires the ref to hold what the failed write put there; if another writer has moved it
  // since, the restore is refused and that writer's value stays.
  LockedWriteCheck check = ref_still_names(repository, std::string(written));
  const LockClaim claim = branch_ref_claim(repository);
  // With no earlier value the ref file is removed, not emptied: an empty file would read as a
  // corrupt ref, while an absent one reads as a branch without commits.
  if (!previous) return remove_through_lock_file(repository.heads_fd(), repository.branch(), claim, check);
  auto restored = write_through_lock_file(repository.heads_fd(), repository.branch(), *previous, claim, check);
  // Only the inner error is passed on. The flags are dropped here, so a failed restore does not
  // start another rollback.
  if (!restored) return std::unexpected(restored.error().error);
  return {};
}

}  // namespace brackmoor::local_git
