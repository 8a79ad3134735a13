// A private repository opened by the store in a scratch folder, git as its
// judge, and util-linux flock holding the writer lock from outside.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/os/tests/temp_dir.h"
#include "local-git/repository/commits.h"
#include "local-git/repository/local_repository.h"
#include "local-git/store/tests/support/git_oracle.h"
#include "local-git/trees/tree_files.h"

namespace brackmoor::local_git::testing {

/// The identity, time and `message` of a test commit.
CommitInfo test_commit_info(const std::string& message, std::int64_t time = 1'700'000'000);

/// A complete capture of `files`.
SnapshotInput complete_snapshot(TreeFiles files);

/// A repository made by open_history_store in a scratch folder.
class HistoryRepo {
 public:
  HistoryRepo();

  /// The repository folder.
  const std::filesystem::path& path() const { return path_; }
  /// The scratch folder around it.
  const common::os::testing::TempDir& scratch() const { return scratch_; }
  /// The opened value on "main".
  const LocalRepository& main() const { return *repository_; }
  /// git --git-dir=<repository> `args`, which must succeed; its output.
  std::string git(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const;
  /// A run of git --git-dir=<repository> `args`, whatever it answers.
  ProgramRun run(const std::vector<std::string>& args) const;
  /// create_commit of `files` on `repository`, which must succeed; the new id (hex), or "" when unchanged.
  std::string commit(const LocalRepository& repository, TreeFiles files, const std::string& message) const;

 private:
  common::os::testing::TempDir scratch_;
  std::filesystem::path path_;
  std::optional<LocalRepository> repository_;
};

/// util-linux `flock -x` holding a file from another process until released.
class OutsideFlock {
 public:
  /// Starts flock on `file` and returns once it holds the lock.
  explicit OutsideFlock(const std::filesystem::path& file);
  OutsideFlock(const OutsideFlock&) = delete;
  OutsideFlock& operator=(const OutsideFlock&) = delete;
  /// Releases the lock if still held.
  ~OutsideFlock();
  /// True when flock reported that it holds the lock.
  bool held() const { return held_; }
  /// Lets flock end, which releases the lock, and waits for it.
  void release();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool held_ = false;
};

/// True when `flock -n <file> true` gets the lock at once.
bool flock_free(const std::filesystem::path& file);

}  // namespace brackmoor::local_git::testing
