// Differences between two file sets, path by path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-git/trees/tree_files.h"

namespace brackmoor::local_git {

/// What is known of one side of a changed file.
struct FileFacts {
  std::uint64_t size = 0;   ///< content bytes
  bool executable = false;  ///< the executable flag
  bool binary = false;      ///< the content holds a NUL byte

  bool operator==(const FileFacts&) const = default;
};

/// How a path changed.
enum class DeltaKind { Added, Modified, Deleted };

/// One difference between two file sets.
struct PathDelta {
  std::string path;                 ///< the path
  std::optional<FileFacts> before;  ///< the earlier side, when present
  std::optional<FileFacts> after;   ///< the later side, when present
  bool binary = false;              ///< a present side holds a NUL byte
  DeltaKind kind = DeltaKind::Modified;  ///< added, modified or deleted

  bool operator==(const PathDelta&) const = default;
};

/// Every path whose content or flag differs, in path order; an absent side
/// is an empty set.
std::vector<PathDelta> diff_tree_files(const TreeFiles& before, const TreeFiles& after);

}  // namespace brackmoor::local_git
