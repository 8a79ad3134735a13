/*
 * Checks a branch's newest commit out into a folder, sets up the administrative folder that makes
 * git treat it as a linked worktree, and later rewrites that worktree's index. Both entry points
 * take the writer lock before they load the commit's files, so the checkout and the index come
 * from one and the same file set. Creation goes from the administrative files to the checkout
 * files, a file system flush, the index and finally the ".git" link. The first error ends the work
 * and goes back to the caller.
 */
#include "local-git/worktrees/worktrees.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "local-git/repository/branch_refs.h"
#include "local-git/repository/history_reads.h"
#include "local-git/repository/writer_lock.h"
#include "local-git/store/relative_files.h"
#include "local-git/worktrees/worktree_index.h"

namespace brackmoor::local_git {

namespace worktrees_detail {
constexpr std::string_view kNeedsManagedText = "checkout requires a managed branch";
constexpr std::string_view kDestinationExistsText = "worktree destination already exists";
constexpr std::string_view kNeedsInitialCommitText = "worktree needs an initial commit";
constexpr std::string_view kNeedsCommitText = "worktree needs a commit";
constexpr std::string_view kWorktreesName = "worktrees";
constexpr std::string_view kAdminHeadName = "HEAD";
constexpr std::string_view kCommondirName = "commondir";
constexpr std::string_view kGitdirName = "gitdir";
constexpr std::string_view kDotGitName = ".git";
// The administrative folder is "worktrees/" plus the branch name, two levels below the repository
// folder, so this relative path leads back to it.
constexpr std::string_view kCommondirContent = "../..\n";
constexpr std::string_view kHeadRefPrefix = "ref: refs/heads/";
constexpr std::string_view kGitdirPrefix = "gitdir: ";
// The execute bit has to agree with the mode build_worktree_index records for the same file, or
// git would report a mode change on an untouched checkout.
constexpr mode_t kCheckoutFileMode = 0644;
constexpr mode_t kCheckoutExecutableMode = 0755;

// "/srv/repo" and "worktrees" give "/srv/repo/worktrees"; a base that already ends in a slash gets
// no second one.
std::string join_path(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// The file set of the branch's newest commit; none without a commit.
std::expected<std::optional<TreeFiles>, LocalGitError> head_files(const LocalRepository& repository) {
  // The first test catches a failed read, the second a branch without a commit. The latter is no
  // error here, as each caller has its own message for it.
  auto head = resolve_branch_head(repository);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<TreeFiles>();
  auto files = read_commit_files(repository, **head);
  if (!files) return std::unexpected(files.error());
  return std::optional<TreeFiles>(std::move(*files));
}

// The folders of the checkout, opened down from the destination one name
// at a time and kept while the files (in path order) stay below them.
class CheckoutFolders {
 public:
  explicit CheckoutFolders(common::os::UniqueFd root) { open_.push_back(std::move(root)); }

  // The folder holding `path`, with every missing folder on the way made.
  std::expected<int, LocalGitError> folder_of(std::string_view path) {
    // The parts are views into the argument and serve this call only; names_ outlives the argument
    // and so keeps strings of its own.
    std::vector<std::string_view> parts;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
      parts.push_back(path.substr(0, slash));
      path.remove_prefix(slash + 1);
    }
    // After "a/b/x", the path "a/c/y" shares one name: names_ shrinks to "a", open_ to the
    // destination and "a", and only "c" is opened. A file at the top has no parts, so open_
    // shrinks to the destination alone.
    std::size_t shared = 0;
    while (shared < parts.size() && shared < names_.size() && names_[shared] == parts[shared]) ++shared;
    names_.resize(shared);
    open_.resize(shared + 1);
    for (std::size_t i = shared; i < parts.size(); ++i) {
      auto child = open_directory_at(open_.back().get(), parts[i], true);
      if (!child) return std::unexpected(child.error());
      // Handle and name are added together, after the open has succeeded, so a failure on the way
      // leaves both lists in step.
      open_.push_back(std::move(*child));
      names_.emplace_back(parts[i]);
    }
    // The descriptor still belongs to open_: use it before the next call, which may drop that
    // folder.
    return open_.back().get();
  }

  int root() const { return open_.front().get(); }

 private:
  std::vector<common::os::UniqueFd> open_;  // the destination, then one folder per name
  // Between calls open_ is one longer than names_: names_[i] is the folder held in open_[i + 1].
  std::vector<std::string> names_;
};
}  // namespace worktrees_detail

std::expected<void, LocalGitError> create_worktree(const LocalRepository& repository, std::string_view destination,
                                                   std::string_view repository_path) {
  using namespace worktrees_detail;
  // The history branch has no worktree of its own; refresh_worktree_index skips it, while asking
  // for a checkout of it is an error.
  if (repository.branch() == kHistoryBranch) {
    return std::unexpected(LocalGitError::unsupported(std::string(kNeedsManagedText)));
  }
  // Followed through links: anything there, even a dangling one, is taken.
  struct stat st {};
  if (::stat(std::string(destination).c_str(), &st) == 0) {
    return std::unexpected(LocalGitError::unsupported(std::string(kDestinationExistsText)));
  }
  // Held until the function returns: the commit read below must stay the one the index describes,
  // and write_worktree_index requires the lock.
  auto lock = lock_writer(repository);
  if (!lock) return std::unexpected(lock.error());
  auto files = head_files(repository);
  if (!files) return std::unexpected(files.error());
  if (!*files) return std::unexpected(LocalGitError::unsupported(std::string(kNeedsInitialCommitText)));

  auto target = open_directory_path(destination);
  if (!target) return std::unexpected(target.error());
  auto worktrees = open_directory_at(repository.repository_fd(), kWorktreesName, true);
  if (!worktrees) return std::unexpected(worktrees.error());
  auto admin = open_directory_at(worktrees->get(), repository.branch(), true);
  if (!admin) return std::unexpected(admin.error());
  // For branch "topic" and destination "/work/topic", HEAD holds "ref: refs/heads/topic" and
  // gitdir holds "/work/topic/.git", each ended by a newline.
  const std::string head = std::string(kHeadRefPrefix) + repository.branch() + "\n";
  const std::string gitdir = join_path(destination, kDotGitName) + "\n";
  for (const auto& [name, content] : {std::pair<std::string_view, std::string_view>{kAdminHeadName, head},
                                      {kCommondirName, kCommondirContent},
                                      {kGitdirName, gitdir}}) {
    if (auto written = replace_file_at(admin->get(), name, content); !written) return written;
  }

  // The destination's handle moves into the folder chain here, so later steps reach it through
  // root().
  CheckoutFolders folders(std::move(*target));
  for (const auto& [path, file] : **files) {
    auto folder = folders.folder_of(path);
    if (!folder) return std::unexpected(folder.error());
    // For "docs/a.txt" the slash is at 4 and the name starts at 5. Without a slash, npos + 1 wraps
    // to 0 and the whole path is the name.
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    const mode_t mode = file.executable ? kCheckoutExecutableMode : kCheckoutFileMode;
    if (auto placed = place_file_at(*folder, name, file.content, mode); !placed) return placed;
  }
  // One flush of the whole file system instead of two per file; the index
  // and ".git" that follow are flushed one by one.
  if (::syncfs(folders.root()) != 0) return std::unexpected(LocalGitError::io_error(common::os::last_error()));

  auto index = build_worktree_index(repository.objects_fd(), **files);
  if (!index) return std::unexpected(index.error());
  if (auto written = write_worktree_index(repository, admin->get(), *index); !written) return written;
  // Written last: only now does the folder belong to the repository.
  const std::string link =
      std::string(kGitdirPrefix) + join_path(join_path(repository_path, kWorktreesName), repository.branch()) + "\n";
  // With the repository at "/srv/repo" and branch "topic", the link reads "gitdir:
  // /srv/repo/worktrees/topic", the counterpart of the gitdir file above.
  return replace_file_at(folders.root(), kDotGitName, link, kCheckoutFileMode);
}

std::expected<void, LocalGitError> refresh_worktree_index(const LocalRepository& repository) {
  using namespace worktrees_detail;
  // Nothing to refresh counts as success, so a caller need not tell the branches apart.
  if (repository.branch() == kHistoryBranch) return {};
  auto lock = lock_writer(repository);
  if (!lock) return std::unexpected(lock.error());
  auto files = head_files(repository);
  if (!files) return std::unexpected(files.error());
  if (!*files) return std::unexpected(LocalGitError::unsupported(std::string(kNeedsCommitText)));
  // Both folders are opened with false, where create_worktree passes true: a refresh makes no
  // administrative folder. The files in the checkout are not touched either.
  auto worktrees = open_directory_at(repository.repository_fd(), kWorktreesName, false);
  if (!worktrees) return std::unexpected(worktrees.error());
  auto admin = open_directory_at(worktrees->get(), repository.branch(), false);
  if (!admin) return std::unexpected(admin.error());
  auto index = build_worktree_index(repository.objects_fd(), **files);
  if (!index) return std::unexpected(index.error());
  return write_worktree_index(repository, admin->get(), *index);
}

}  // namespace brackmoor::local_git
