// What the tree of a new commit is made from: a complete capture, a first
// partial capture, or changes applied to the parent's files.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "local-git/store/local_git_error.h"
#include "local-git/trees/tree_files.h"

namespace brackmoor::local_git {

/// Most entries in one change set.
inline constexpr std::size_t kMaxChangeSetEntries = 50'000;

/// One change of a change set.
struct ChangeSetEntry {
  /// Adds the file or replaces its content and flag.
  struct Upsert {
    std::string path;         ///< relative path
    std::string content;      ///< new bytes
    bool executable = false;  ///< new flag
  };
  /// Removes a file the parent holds.
  struct Delete {
    std::string path;  ///< relative path
  };
  std::variant<Upsert, Delete> change;  ///< the change
};

/// The input of a new commit's tree.
struct SnapshotInput {
  /// Every file; an incomplete capture cannot stand for a whole tree.
  struct Complete {
    TreeFiles files;          ///< the files
    bool incomplete = false;  ///< the capture left files out
  };
  /// Some files only, for a first commit.
  struct PartialCapture {
    TreeFiles files;  ///< the files captured
  };
  /// Changes to the parent commit's files, in order.
  struct ChangeSet {
    std::vector<ChangeSetEntry> entries;  ///< the changes
  };
  std::variant<Complete, PartialCapture, ChangeSet> value;  ///< which input
};

/// The new commit's file set from `input`, given whether the history has a
/// parent commit and the parent's files (empty without one).
std::expected<TreeFiles, LocalGitError> resolve_snapshot(const SnapshotInput& input, bool has_parent,
                                                         const TreeFiles& parent_files);

}  // namespace brackmoor::local_git
