// What the readers of a repository ask: commits, files and differences at
// a commit, and the log page by page. Readers take no lock.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-git/repository/local_repository.h"
#include "local-git/store/commit_object.h"
#include "local-git/store/local_git_error.h"
#include "local-git/trees/tree_diff.h"
#include "local-git/trees/tree_files.h"

namespace brackmoor::local_git {

/// Most commits in one log page.
inline constexpr std::size_t kMaxLogPage = 100;

/// One file read from a commit.
struct FileAtCommit {
  std::string path;         ///< its relative path
  std::string content;      ///< its bytes
  bool executable = false;  ///< stored with mode 100755
  bool binary = false;      ///< the content holds a NUL byte
};

/// Up to a page of commits, newest first along the first-parent chain.
struct LogPage {
  std::vector<CommitRecord> commits;  ///< the page
  bool more = false;                  ///< older commits remain
  std::optional<ObjectId> cursor;     ///< with more: the last commit of the page
};

/// The commit `id`.
std::expected<CommitRecord, LocalGitError> read_commit(const LocalRepository& repository, const ObjectId& id);

/// The branch's newest commit, or none.
std::expected<std::optional<CommitRecord>, LocalGitError> read_head_commit(const LocalRepository& repository);

/// The file set of the commit `id`.
std::expected<TreeFiles, LocalGitError> read_commit_files(const LocalRepository& repository, const ObjectId& id);

/// The file at `path` in the commit `commit`, or none.
std::expected<std::optional<FileAtCommit>, LocalGitError> read_file_at_commit(const LocalRepository& repository,
                                                                               const ObjectId& commit,
                                                                               std::string_view path);

/// What changed from `older` (none: an empty set) to `newer`, in path order.
std::expected<std::vector<PathDelta>, LocalGitError> diff_commits(const LocalRepository& repository,
                                                                  const std::optional<ObjectId>& older,
                                                                  const ObjectId& newer);

/// A page of `page_size` (1 to 100) commits older than `cursor` (none: from the head).
std::expected<LogPage, LocalGitError> read_log_page(const LocalRepository& repository,
                                                    const std::optional<ObjectId>& cursor, std::size_t page_size);

}  // namespace brackmoor::local_git
