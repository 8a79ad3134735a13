/*
 * Walks two sorted file sets side by side and emits one delta for each path that was added,
 * removed or changed.
 */
#include "local-git/trees/tree_diff.h"

namespace brackmoor::local_git {

namespace {
FileFacts facts_of(const TreeFile& file) {
  return {file.content.size(), file.executable, file.content.find('\0') != std::string::npos};
}

// At least one side must be given: with both null the kind would come out as Added.
PathDelta delta_of(const std::string& path, const TreeFile* before, const TreeFile* after) {
  PathDelta delta;
  delta.path = path;
  if (before != nullptr) delta.before = facts_of(*before);
  if (after != nullptr) delta.after = facts_of(*after);
  delta.binary = (delta.before && delta.before->binary) || (delta.after && delta.after->binary);
  delta.kind = before == nullptr ? DeltaKind::Added : after == nullptr ? DeltaKind::Deleted : DeltaKind::Modified;
  return delta;
}
}  // namespace

std::vector<PathDelta> diff_tree_files(const TreeFiles& before, const TreeFiles& after) {
  std::vector<PathDelta> deltas;
  auto old_it = before.begin();
  auto new_it = after.begin();
  // Merge of two sorted maps: the smaller key exists on one side only, so that side alone
  // advances; equal keys advance together. For b, gone against b, new it takes b on both sides,
  // then gone as Deleted, then new as Added.
  while (old_it != before.end() || new_it != after.end()) {
    if (new_it == after.end() || (old_it != before.end() && old_it->first < new_it->first)) {
      deltas.push_back(delta_of(old_it->first, &old_it->second, nullptr));
      ++old_it;
    } else if (old_it == before.end() || new_it->first < old_it->first) {
      deltas.push_back(delta_of(new_it->first, nullptr, &new_it->second));
      ++new_it;
    } else {
      if (old_it->second != new_it->second) {
        deltas.push_back(delta_of(old_it->first, &old_it->second, &new_it->second));
      }
      ++old_it;
      ++new_it;
    }
  }
  return deltas;
}

}  // namespace brackmoor::local_git
