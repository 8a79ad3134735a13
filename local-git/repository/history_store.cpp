/*
 * Opens a repository folder step by step and returns a value on "main". Folder handles come first,
 * each subfolder opened relative to its parent's handle; the writer lock follows, and under it
 * leftovers are removed, HEAD and the config are published where absent, and the branch head is
 * resolved and its commit read. The order matters: the lock needs the finished handles, and the
 * head can't be resolved before HEAD exists. A failed open, lock, read or write ends the opening
 * with its error.
 */
#include "local-git/repository/history_store.h"

#include <memory>

#include "local-git/repository/branch_refs.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/writer_lock.h"
#include "local-git/store/object_batch.h"
#include "local-git/store/relative_files.h"

namespace brackmoor::local_git {

namespace history_store_detail {
constexpr std::string_view kOpenHistoryContext = "open history directory";
constexpr std::string_view kOpenObjectsContext = "open objects directory";
constexpr std::string_view kOpenRefsContext = "open refs directory";
constexpr std::string_view kOpenHeadsContext = "open heads directory";
constexpr std::string_view kLockContext = "lock history store";
constexpr std::string_view kInitHeadContext = "initialize history HEAD";
constexpr std::string_view kInitConfigContext = "initialize history config";
constexpr std::string_view kObjectsName = "objects";
constexpr std::string_view kRefsName = "refs";
constexpr std::string_view kHeadsName = "heads";
constexpr std::string_view kHeadFileName = "HEAD";
constexpr std::string_view kConfigName = "config";

// Yields `std::unexpected` itself, so a caller can return it whatever value its own `expected`
// holds. A plain file on the path, for example, ends as "open history directory: " followed by the
// system's text.
std::unexpected<LocalGitError> in_step(std::string_view step, LocalGitError error) {
  return std::unexpected(io_error_context(step, std::move(error)));
}
}  // namespace history_store_detail

std::expected<LocalRepository, LocalGitError> open_history_store(std::string_view path) {
  using namespace history_store_detail;
  auto handles = std::make_shared<RepositoryHandles>();
  auto folder = open_directory_path(path);
  if (!folder) return in_step(kOpenHistoryContext, folder.error());
  if (auto checked = require_directory_handle(folder->get()); !checked) return std::unexpected(checked.error());
  handles->repository = std::move(*folder);
  auto objects = open_directory_at(handles->repository.get(), kObjectsName, true);
  if (!objects) return in_step(kOpenObjectsContext, objects.error());
  handles->objects = std::move(*objects);
  {
    // The "refs" handle serves just to reach "heads" and is closed at the end of this block; the
    // shared handles don't keep it.
    auto refs = open_directory_at(handles->repository.get(), kRefsName, true);
    if (!refs) return in_step(kOpenRefsContext, refs.error());
    auto heads = open_directory_at(refs->get(), kHeadsName, true);
    if (!heads) return in_step(kOpenHeadsContext, heads.error());
    handles->heads = std::move(*heads);
  }
  // All three handles must be in place by now: the repository holds them through a pointer to
  // const.
  LocalRepository repository(std::string(kHistoryBranch), std::move(handles));

  // A named local, so it lives until the function returns and covers every step below.
  auto lock = lock_writer(repository);
  if (!lock) return in_step(kLockContext, lock.error());
  // What a writer killed in the middle of a batch left; the lock shows that
  // no writer is still at work on it.
  remove_abandoned_objects(repository.objects_fd());
  auto head = read_file_at(repository.repository_fd(), kHeadFileName, kMaxHeadBytes);
  if (!head) return std::unexpected(head.error());
  // Tests for an absent file, not an empty one: an empty HEAD is left alone and judged by the
  // resolving below.
  if (!*head) {
    // Published without replacing: a HEAD that appeared meanwhile counts as written.
    if (auto written = publish_file_at(repository.repository_fd(), kHeadFileName, kHeadContent); !written) {
      return in_step(kInitHeadContext, written.error());
    }
  }
  // Written once and never read or changed: an existing config stays as it is.
  if (auto written = publish_file_at(repository.repository_fd(), kConfigName, kHistoryConfig); !written) {
    return in_step(kInitConfigContext, written.error());
  }
  auto head_id = resolve_branch_head(repository);
  if (!head_id) return std::unexpected(head_id.error());
  // An unborn branch has no id and opens as it is. A branch with an id must lead to a readable
  // commit, or the opening fails.
  if (*head_id) {
    if (auto commit = read_commit(repository, **head_id); !commit) return std::unexpected(commit.error());
  }
  return repository;
}

}  // namespace brackmoor::local_git
