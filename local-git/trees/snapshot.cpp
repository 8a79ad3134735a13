/*
 * Turns one of three kinds of snapshot input into the full file map of a new tree. Complete and
 * partial captures are used as they stand, while a change set is applied to a copy of the parent's
 * files. The presence of a parent decides which kinds are allowed, and each successful result has
 * passed the same whole-map validation.
 */
#include "local-git/trees/snapshot.h"

#include <set>

#include <fmt/format.h>

#include "local-git/trees/tree_paths.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kIncompleteText = "incomplete snapshots cannot be used as complete trees";
constexpr std::string_view kPartialWithHistoryText = "initial partial capture requires an empty history";
constexpr std::string_view kChangeSetWithoutParentText =
    "a scoped change set requires an existing parent commit; use a complete first snapshot";
constexpr std::string_view kChangeSetTooLargeText = "change set is too large";
constexpr std::string_view kDuplicateChangeText = "duplicate path in change set: {}";
constexpr std::string_view kDeleteAbsentText = "cannot delete absent path {}";

std::expected<TreeFiles, LocalGitError> checked_files(TreeFiles files) {
  if (auto valid = validate_tree_files(files); !valid) return std::unexpected(valid.error());
  return files;
}

std::expected<TreeFiles, LocalGitError> apply_change_set(const SnapshotInput::ChangeSet& changes, bool has_parent,
                                                         const TreeFiles& parent_files) {
  // Judged by the flag, not by an empty map, because a parent commit may have no files.
  if (!has_parent) return std::unexpected(LocalGitError::invalid_input(std::string(kChangeSetWithoutParentText)));
  if (changes.entries.size() > kMaxChangeSetEntries) {
    return std::unexpected(LocalGitError::limit_exceeded(std::string(kChangeSetTooLargeText)));
  }
  TreeFiles files = parent_files;
  std::set<std::string_view> seen;
  for (const ChangeSetEntry& entry : changes.entries) {
    // The explicit return type matters: returning by value would leave the views in the seen set
    // pointing at a dead temporary.
    const std::string& path = std::visit([](const auto& change) -> const std::string& { return change.path; },
                                         entry.change);
    if (auto valid = validate_relative_path(path); !valid) return std::unexpected(valid.error());
    // An upsert and a delete of one path are refused as well, so the order of entries cannot
    // change the result.
    if (!seen.insert(path).second) {
      return std::unexpected(LocalGitError::invalid_input(fmt::format(fmt::runtime(kDuplicateChangeText), path)));
    }
    if (const auto* upsert = std::get_if<ChangeSetEntry::Upsert>(&entry.change)) {
      files[upsert->path] = TreeFile{upsert->content, upsert->executable};
    } else if (files.erase(path) == 0) {
      // Each path occurs once, so an absent path here was absent from the parent.
      return std::unexpected(LocalGitError::invalid_input(fmt::format(fmt::runtime(kDeleteAbsentText), path)));
    }
  }
  return checked_files(std::move(files));
}
}  // namespace

std::expected<TreeFiles, LocalGitError> resolve_snapshot(const SnapshotInput& input, bool has_parent,
                                                         const TreeFiles& parent_files) {
  if (const auto* complete = std::get_if<SnapshotInput::Complete>(&input.value)) {
    if (complete->incomplete) return std::unexpected(LocalGitError::invalid_input(std::string(kIncompleteText)));
    return checked_files(complete->files);
  }
  if (const auto* partial = std::get_if<SnapshotInput::PartialCapture>(&input.value)) {
    // The result holds the captured files alone, so with a parent its other files would drop out
    // of the tree.
    if (has_parent) return std::unexpected(LocalGitError::invalid_input(std::string(kPartialWithHistoryText)));
    return checked_files(partial->files);
  }
  // std::get throws on any other kind, so a new one needs its own branch above.
  return apply_change_set(std::get<SnapshotInput::ChangeSet>(input.value), has_parent, parent_files);
}

}  // namespace brackmoor::local_git
