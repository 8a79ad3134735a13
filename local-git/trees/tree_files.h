// File sets: an ordered map from relative path to content and executable
// flag, written as Git trees and read back from them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "local-git/store/local_git_error.h"
#include "local-git/store/object_id.h"

namespace brackmoor::local_git {

class ObjectBatch;

/// Most files in one file set.
inline constexpr std::size_t kMaxTreeFiles = 50'000;
/// Largest content of one file.
inline constexpr std::uint64_t kMaxTreeFileBytes = 67'108'864;
/// Largest total of all contents of one file set.
inline constexpr std::uint64_t kMaxTreeTotalBytes = 268'435'456;
/// The deepest tree; the root tree is depth 0.
inline constexpr int kMaxTreeDepth = 64;

/// One file of a file set.
struct TreeFile {
  std::string content;      ///< its bytes
  bool executable = false;  ///< stored with mode 100755

  bool operator==(const TreeFile&) const = default;
};

/// A file set, ordered by the bytes of the path.
using TreeFiles = std::map<std::string, TreeFile>;

/// Checks the count, the paths, neighbouring file/folder conflicts and the sizes.
std::expected<void, LocalGitError> validate_tree_files(const TreeFiles& files);

/// Stores every file as a blob and the folders as trees; the root tree's id.
/// Called with the repository's writer lock held.
std::expected<ObjectId, LocalGitError> write_tree_files(int objects_fd, const TreeFiles& files);

/// write_tree_files into `batch`: the objects are durable and named once
/// the batch is committed.
std::expected<ObjectId, LocalGitError> write_tree_files(ObjectBatch& batch, const TreeFiles& files);

/// The file set of the stored tree `root`.
std::expected<TreeFiles, LocalGitError> read_tree_files(int objects_fd, const ObjectId& root);

}  // namespace brackmoor::local_git
