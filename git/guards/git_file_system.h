// How the Git layer reaches the disk: resolve, inspect without following
// links, make a support folder, and walk project paths refusing links.
#pragma once

#include "common/async/task.h"
#include "git/records/git_error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::git {

inline constexpr const char* kResolvePathText = "Unable to resolve project path.";
inline constexpr const char* kInspectPathText = "Unable to inspect project path.";
inline constexpr const char* kSupportDirText = "Unable to create Git support directory.";
inline constexpr const char* kSymbolicLinkText = "Symbolic links are not allowed in Git paths.";
inline constexpr const char* kPathEscapesText = "Git path escapes the project.";

/// What an entry is, judged without following links.
enum class PathKind { Link, Directory, File };

class GitFileSystem {
 public:
  virtual ~GitFileSystem() = default;
  /// The absolute, link-free form of an existing path.
  virtual common::async::Task<GitResult<std::filesystem::path>> canonicalize_path(std::filesystem::path path) = 0;
  /// The entry's kind, or none when nothing is there.
  virtual common::async::Task<GitResult<std::optional<PathKind>>> inspect_path(std::filesystem::path path) = 0;
  /// Makes the folder and its missing parents; an existing folder is fine.
  virtual common::async::Task<GitStatus> create_support_dir(std::filesystem::path path) = 0;
};

/// The disk, each call on the blocking pool.
std::shared_ptr<GitFileSystem> local_git_file_system(common::async::BlockingPool& pool);

/// True when `root`'s components are a prefix of `path`'s ("/a/b" and
/// "/a/b/" are one folder).
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);
/// True when both name the same folder, compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
/// The key two spellings of one folder share: its components joined by "/".
std::string path_key(const std::filesystem::path& path);

/// Walks each path from the canonical root one name at a time: a link is
/// refused, a missing name ends the walk (a new file passes), and every
/// step must stay inside the root.
common::async::Task<GitStatus> check_project_paths(GitFileSystem& file_system, std::filesystem::path root,
                                                    std::vector<std::string> paths);

}  // namespace brackmoor::git
