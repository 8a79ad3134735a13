/*
 * Checks how resolve_snapshot turns each kind of input into a new commit's file set, and how
 * diff_tree_files reports what changed between two sets. The first test runs a table in which an
 * empty display text means success and a filled one is the exact error expected. The second
 * compares a hand-written list of deltas, then covers a missing parent and equal sets. Both work
 * on file sets in memory, so neither needs an object store.
 */
#include <gtest/gtest.h>

#include "local-git/trees/snapshot.h"
#include "local-git/trees/tree_diff.h"

namespace brackmoor::local_git {
namespace {

using Upsert = ChangeSetEntry::Upsert;
using Delete = ChangeSetEntry::Delete;

// The executable flag of tool lets the ordered change set show that an upsert replaces the flag
// along with the content: {t, true} becomes {t2, false}.
const TreeFiles kParentFiles = {{"keep", {"k", false}}, {"old", {"o", false}}, {"tool", {"t", true}}};

SnapshotInput changes(std::vector<ChangeSetEntry> entries) {
  return SnapshotInput{SnapshotInput::ChangeSet{std::move(entries)}};
}

TEST(Snapshot, InputsResolveToTheNewCommitsFiles) {
  struct Case {
    const char* what;
    SnapshotInput input;
    bool has_parent;
    std::string display;  // empty: accepted
    TreeFiles expected;
  };
  const TreeFiles captured = {{"new", {"n", false}}};
  // One entry above the limit. The entries all name keep, so they are also duplicates of each
  // other; the expected limit message therefore holds only while the count is checked before the
  // paths.
  std::vector<ChangeSetEntry> too_many(kMaxChangeSetEntries + 1, ChangeSetEntry{Delete{"keep"}});
  const Case cases[] = {
      {"complete", SnapshotInput{SnapshotInput::Complete{captured, false}}, true, "", captured},
      {"complete but incomplete", SnapshotInput{SnapshotInput::Complete{captured, true}}, false,
       "invalid local Git input: incomplete snapshots cannot be used as complete trees", {}},
      {"complete with a bad path", SnapshotInput{SnapshotInput::Complete{{{"/x", {}}}, false}}, false,
       "invalid local Git input: invalid relative Git path /x", {}},
      {"first partial capture", SnapshotInput{SnapshotInput::PartialCapture{captured}}, false, "", captured},
      {"partial capture on a history", SnapshotInput{SnapshotInput::PartialCapture{captured}}, true,
       "invalid local Git input: initial partial capture requires an empty history", {}},
      {"change set without a parent", changes({ChangeSetEntry{Upsert{"a", "1", false}}}), false,
       "invalid local Git input: a scoped change set requires an existing parent commit; use a complete first snapshot", {}},
      {"change set too large", changes(too_many), true, "local Git limit exceeded: change set is too large", {}},
      {"change set applied in order",
       changes({ChangeSetEntry{Delete{"old"}}, ChangeSetEntry{Upsert{"tool", "t2", false}},
                ChangeSetEntry{Upsert{"dir/new", "n", true}}}),
       true, "", {{"dir/new", {"n", true}}, {"keep", {"k", false}}, {"tool", {"t2", false}}}},
      {"delete and re-add one path", changes({ChangeSetEntry{Delete{"old"}}, ChangeSetEntry{Upsert{"old", "x", false}}}),
       true, "invalid local Git input: duplicate path in change set: old", {}},
      {"delete an absent path", changes({ChangeSetEntry{Delete{"never"}}}), true,
       "invalid local Git input: cannot delete absent path never", {}},
      {"bad path in a change", changes({ChangeSetEntry{Upsert{"a/../b", "x", false}}}), true,
       "invalid local Git input: invalid Git path component ..", {}},
      {"change makes a file a folder", changes({ChangeSetEntry{Upsert{"keep/inner", "x", false}}}), true,
       "invalid local Git input: file/directory path conflict between keep and keep/inner", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases without a parent get an empty set, as resolve_snapshot's contract asks.
    auto resolved = resolve_snapshot(c.input, c.has_parent, c.has_parent ? kParentFiles : TreeFiles{});
    if (c.display.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().display();
      EXPECT_EQ(*resolved, c.expected);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().display(), c.display);
    }
  }
}

TEST(TreeDiff, DeltasInPathOrderWithTheirFacts) {
  // Contents with a NUL byte are built with an explicit length, since a plain literal would end at
  // the first NUL: gone would be empty instead of two bytes long.
  const TreeFiles before = {{"a", {"same", false}},       {"b", {"old", false}},   {"flag", {"x", false}},
                            {"gone", {std::string("\0z", 2), false}}, {"m", {"1", false}}};
  const TreeFiles after = {{"a", {"same", false}},  {"b", {"newer", false}}, {"flag", {"x", true}},
                           {"m", {std::string("1\0", 2), false}}, {"new", {"n", true}}};
  // The path a is missing because both its content and flag are equal, while flag is listed for
  // its flag alone. One binary side is enough to mark the whole delta, as m shows: text of 1 byte
  // becomes 2 bytes ending in NUL.
  const std::vector<PathDelta> expected = {
      {"b", FileFacts{3, false, false}, FileFacts{5, false, false}, false, DeltaKind::Modified},
      {"flag", FileFacts{1, false, false}, FileFacts{1, true, false}, false, DeltaKind::Modified},
      {"gone", FileFacts{2, false, true}, std::nullopt, true, DeltaKind::Deleted},
      {"m", FileFacts{1, false, false}, FileFacts{2, false, true}, true, DeltaKind::Modified},
      {"new", std::nullopt, FileFacts{1, true, false}, false, DeltaKind::Added},
  };
  EXPECT_EQ(diff_tree_files(before, after), expected);
  // No parent: everything is added; equal sets: nothing.
  const auto added = diff_tree_files({}, after);
  ASSERT_EQ(added.size(), after.size());
  for (const PathDelta& delta : added) EXPECT_EQ(delta.kind, DeltaKind::Added);
  EXPECT_TRUE(diff_tree_files(after, after).empty());
}

}  // namespace
}  // namespace brackmoor::local_git
