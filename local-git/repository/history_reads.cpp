/*
 * Answers questions about commits, their files and the log by following ids from the branch head
 * or from a given commit. The methods build on each other: a commit is read and checked for its
 * kind, its tree gives the file set, and lookups and differences work on such sets. The log walks
 * from parent to parent and reads one commit beyond a full page to learn whether more remain.
 * Nothing is kept between calls; the caller carries the cursor from one page to the next.
 */
#include "local-git/repository/history_reads.h"

#include <set>

#include <fmt/format.h>

#include "local-git/repository/branch_refs.h"
#include "local-git/store/loose_object.h"
#include "local-git/trees/tree_paths.h"

namespace brackmoor::local_git {

namespace history_reads_detail {
constexpr std::string_view kNonCommitText = "ref {} names a non-commit object";
constexpr std::string_view kPageSizeText = "history page size must be 1..={}";
constexpr std::string_view kCycleText = "cycle in commit parent chain";
constexpr std::string_view kCommitKind = "commit";
}  // namespace history_reads_detail

std::expected<CommitRecord, LocalGitError> read_commit(const LocalRepository& repository, const ObjectId& id) {
  using namespace history_reads_detail;
  auto object = read_object(repository.objects_fd(), id);
  if (!object) return std::unexpected(object.error());
  // The id may come from a ref, a cursor or a caller, so it can name a tree or a blob; that is
  // reported as corrupt before the payload is parsed as a commit.
  if (object->kind != kCommitKind) {
    return std::unexpected(LocalGitError::corrupt(fmt::format(fmt::runtime(kNonCommitText), object_id_hex(id))));
  }
  return parse_commit(id, object->payload);
}

std::expected<std::optional<CommitRecord>, LocalGitError> read_head_commit(const LocalRepository& repository) {
  auto head = resolve_branch_head(repository);
  if (!head) return std::unexpected(head.error());
  // A branch without commits is a success without a record, not an error.
  if (!*head) return std::optional<CommitRecord>();
  auto commit = read_commit(repository, **head);
  if (!commit) return std::unexpected(commit.error());
  return std::optional<CommitRecord>(std::move(*commit));
}

std::expected<TreeFiles, LocalGitError> read_commit_files(const LocalRepository& repository, const ObjectId& id) {
  auto commit = read_commit(repository, id);
  if (!commit) return std::unexpected(commit.error());
  return read_tree_files(repository.objects_fd(), commit->tree);
}

std::expected<std::optional<FileAtCommit>, LocalGitError> read_file_at_commit(const LocalRepository& repository,
                                                                               const ObjectId& commit,
                                                                               std::string_view path) {
  if (auto valid = validate_relative_path(path); !valid) return std::unexpected(valid.error());
  // Loads the commit's whole file set to find one path, so the cost follows the size of the tree,
  // not of the file. Callers wanting several files do better to read the set once.
  auto files = read_commit_files(repository, commit);
  if (!files) return std::unexpected(files.error());
  const auto found = files->find(std::string(path));
  if (found == files->end()) return std::optional<FileAtCommit>();
  const TreeFile& file = found->second;
  // Searches the whole content for a NUL byte, not just its beginning; an empty file counts as
  // text.
  const bool binary = file.content.find('\0') != std::string::npos;
  return std::optional<FileAtCommit>(FileAtCommit{found->first, file.content, file.executable, binary});
}

std::expected<std::vector<PathDelta>, LocalGitError> diff_commits(const LocalRepository& repository,
                                                                  const std::optional<ObjectId>& older,
                                                                  const ObjectId& newer) {
  // Without an older commit this stays empty, so the newer commit's files are compared with
  // nothing.
  TreeFiles before;
  if (older) {
    auto files = read_commit_files(repository, *older);
    if (!files) return std::unexpected(files.error());
    before = std::move(*files);
  }
  auto after = read_commit_files(repository, newer);
  if (!after) return std::unexpected(after.error());
  return diff_tree_files(before, *after);
}

std::expected<LogPage, LocalGitError> read_log_page(const LocalRepository& repository,
                                                    const std::optional<ObjectId>& cursor, std::size_t page_size) {
  using namespace history_reads_detail;
  // The lower bound matters below: with at least one commit required for a full page, taking the
  // last one as cursor is valid.
  if (page_size < 1 || page_size > kMaxLogPage) {
    return std::unexpected(LocalGitError::limit_exceeded(fmt::format(fmt::runtime(kPageSizeText), kMaxLogPage)));
  }
  std::optional<ObjectId> next;
  if (cursor) {
    auto start = read_commit(repository, *cursor);
    if (!start) return std::unexpected(start.error());
    // The cursor is the last commit of the previous page, so the walk resumes at its parent and
    // does not repeat it. A cursor on a root commit has no parent and gives an empty page.
    next = start->parent;
  } else {
    auto head = resolve_branch_head(repository);
    if (!head) return std::unexpected(head.error());
    next = *head;
  }
  LogPage page;
  std::set<ObjectId> visited;
  while (next) {
    // Tested before the read, so a parent chain that returns to a commit visited in this call ends
    // with an error and not in an endless walk.
    if (!visited.insert(*next).second) {
      return std::unexpected(LocalGitError::corrupt(std::string(kCycleText)));
    }
    auto commit = read_commit(repository, *next);
    if (!commit) return std::unexpected(commit.error());
    // With a page size of 2 and the chain C3, C2, C1, the third round reads C1, finds the page
    // full and sets the cursor to C2; the next call starts at C1. If the chain ends at C2, the
    // loop stops by itself, with no cursor and nothing more to read.
    if (page.commits.size() == page_size) {
      // The commit just read proves that older ones remain.
      page.more = true;
      page.cursor = page.commits.back().id;
      break;
    }
    // Must come before the push, which moves the commit away.
    next = commit->parent;
    page.commits.push_back(std::move(*commit));
  }
  return page;
}

}  // namespace brackmoor::local_git
