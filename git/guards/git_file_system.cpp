/*
 * Answers questions about paths on disk and decides whether project paths may be handed to git.
 * Each disk call is wrapped in a closure that runs on the blocking pool while the coroutine waits,
 * and system errors come back as fixed failure texts. The path comparisons are purely textual and
 * share one way of splitting a path into components. The project walk joins both halves: it
 * resolves the root first, then inspects each name below it and stops at the first refusal.
 */
#include "git/guards/git_file_system.h"

#include "common/async/blocking_pool.h"
#include "common/async/offload.h"
#include "git/guards/guards.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace brackmoor::git {

namespace fs = std::filesystem;
using common::async::Task;

namespace {

class LocalGitFileSystem final : public GitFileSystem {
 public:
  explicit LocalGitFileSystem(common::async::BlockingPool& pool) : pool_(pool) {}

  Task<GitResult<fs::path>> canonicalize_path(fs::path path) override {
    auto resolve = [path = std::move(path)] {
      std::error_code error;
      fs::path canonical = fs::canonical(path, error);
      return error ? std::optional<fs::path>() : std::optional<fs::path>(std::move(canonical));
    };
    auto resolved = co_await common::async::offload_unless_lost(pool_, std::move(resolve));
    // Two layers can be empty: the outer one when the pool job gave no answer, the inner one when
    // the path did not resolve.
    if (!resolved || !*resolved) co_return git_failure(kResolvePathText);
    co_return std::move(**resolved);
  }

  Task<GitResult<std::optional<PathKind>>> inspect_path(fs::path path) override {
    struct Seen {
      int error = 0;
      mode_t mode = 0;
    };
    auto look = [path = std::move(path)] {
      struct stat info{};
      // errno belongs to the thread that made the call, so it is copied here on the worker, not
      // after the await.
      if (::lstat(path.c_str(), &info) != 0) return Seen{errno, 0};
      return Seen{0, info.st_mode};
    };
    auto seen = co_await common::async::offload_unless_lost(pool_, std::move(look));
    if (!seen) co_return git_failure(kInspectPathText);
    // ENOTDIR counts as absent too: with "a" a plain file, nothing can exist at "a/b".
    if (seen->error == ENOENT || seen->error == ENOTDIR) co_return std::optional<PathKind>();
    if (seen->error != 0) co_return git_failure(kInspectPathText);
    if (S_ISLNK(seen->mode)) co_return std::optional<PathKind>(PathKind::Link);
    if (S_ISDIR(seen->mode)) co_return std::optional<PathKind>(PathKind::Directory);
    co_return std::optional<PathKind>(PathKind::File);
  }

  Task<GitStatus> create_support_dir(fs::path path) override {
    auto make = [path = std::move(path)] {
      std::error_code error;
      fs::create_directories(path, error);
      if (error || !fs::is_directory(path, error)) return false;
      // Only the engine's user may place anything into git's hooks folder.
      return ::chmod(path.c_str(), 0700) == 0;
    };
    auto made = co_await common::async::offload_unless_lost(pool_, std::move(make));
    if (!made || !*made) co_return git_failure(kSupportDirText);
    co_return GitStatus{};
  }

 private:
  common::async::BlockingPool& pool_;
};

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal()) {
    // A trailing slash leaves an empty last part; dropping it makes "/a/b/" and "/a/b" both split
    // into "/", "a", "b".
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

}  // namespace

std::shared_ptr<GitFileSystem> local_git_file_system(common::async::BlockingPool& pool) {
  return std::make_shared<LocalGitFileSystem>(pool);
}

// Whole components are compared, so "/a/bc" is not within "/a/b", while a path is within itself.
// Links are not resolved here.
bool path_within(const fs::path& root, const fs::path& path) {
  const auto outer = components(root);
  const auto inner = components(path);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i] != inner[i]) return false;
  }
  return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::string path_key(const fs::path& path) {
  std::string key;
  for (const auto& part : components(path)) {
    if (part == "/") {
      key = "/";
      continue;
    }
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
  }
  return key;
}

Task<GitStatus> check_project_paths(GitFileSystem& file_system, fs::path root, std::vector<std::string> paths) {
  auto canonical_root = co_await file_system.canonicalize_path(root);
  if (!canonical_root) co_return std::unexpected(canonical_root.error());
  for (const auto& path : paths) {
    auto names = project_path_names(path);
    if (!names) co_return std::unexpected(names.error());
    fs::path current = *canonical_root;
    for (const auto& name : *names) {
      current /= name;
      auto kind = co_await file_system.inspect_path(current);
      if (!kind) co_return git_failure(kInspectPathText);
      // Nothing can exist below a missing name, so the rest needs no inspection.
      if (!*kind) break;
      if (**kind == PathKind::Link) co_return git_failure(kSymbolicLinkText);
      if (!path_within(*canonical_root, current)) co_return git_failure(kPathEscapesText);
    }
    // Covers the name at which the walk broke off, since the check inside the loop was skipped for
    // it.
    if (!path_within(*canonical_root, current)) co_return git_failure(kPathEscapesText);
  }
  co_return GitStatus{};
}

}  // namespace brackmoor::git
