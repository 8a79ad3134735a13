/*
 * Checks how a project folder on disk becomes a snapshot and how two snapshots become recorded
 * changes. The plain tests take snapshots and look at which files they hold, in what form, and
 * when they count as limited. The fixture tests alter the tree or a snapshot, compare it with an
 * earlier one and read the texts back from the blob store. The last test covers call_job_observer
 * alone.
 */
#include "files/snapshots/change_snapshot.h"

#include "files/diff/tests/support/external_program.h"
#include "files/diff/text_diff.h"
#include "files/paths/tests/support/project_dir.h"
#include "files/saved_changes/change_blob.h"
#include "files/snapshots/job_observer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::ProjectDir;

// Keeps the map's own order, so comparing the result with a vector checks the order too: "Z.md"
// stands before "build.txt" because capitals sort first by byte.
std::vector<std::string> paths_of(const ChangeSnapshot& snapshot) {
  std::vector<std::string> paths;
  for (const auto& [path, content] : snapshot.files) paths.push_back(path);
  return paths;
}

TEST(ChangeSnapshotTest, RecordsTextsAndDigestsAndPassesOverLinksAndProtectedNames) {
  ProjectDir tree;
  tree.file("src/main.c", "int main;\n");
  tree.file("src/a/deep.txt", "deep\n");
  tree.file("Z.md", "capital first\n");
  // The length is spelled out because the literal holds a NUL; without it the string would end
  // after 4 bytes and not be binary in the way meant here.
  tree.file("image.png", std::string("\x89PNG\0\1", 6));
  // The byte 0xE9 opens a longer UTF-8 sequence that the line feed cannot continue, so this file
  // is binary without holding a NUL.
  tree.file("latin1.txt", "caf\xe9\n");
  tree.file("build.txt", "only whole names are passed over\n");
  tree.file("builder/x", "scanned\n");
  // ".envy" is in the list, so ".env" also covers longer names, while "build.txt" above shows that
  // "build" counts only as a whole name. The last path shows that such a folder is passed over
  // below the top level too.
  for (const char* passed_over : {".git/HEAD", "node_modules/m/index.js", "build/out.o", "dist/a.js", ".env",
                                  ".env.local", ".envy", "vendor/v.go", "release/r", ".venv/bin/python", "venv/x",
                                  ".next/n", ".ssh/id", ".aws/credentials", "src/node_modules/nested"}) {
    tree.file(passed_over, "hidden\n");
  }
  tree.link("inside-link", tree.at("src/main.c"));
  tree.link("folder-link", tree.at("src"));
  tree.file(std::string("bad-name-\xff"), "not UTF-8\n");

  const ChangeSnapshot snapshot = take_change_snapshot(tree.project());
  // Links, passed-over names and the name that is not UTF-8 are left out without making the
  // snapshot limited.
  EXPECT_FALSE(snapshot.limited);
  EXPECT_EQ(paths_of(snapshot), (std::vector<std::string>{"Z.md", "build.txt", "builder/x", "image.png",
                                                          "latin1.txt", "src/a/deep.txt", "src/main.c"}));
  EXPECT_EQ(snapshot.files.at("src/main.c"), (SnapshotContent{false, "int main;\n"}));
  // Binary files keep only the digest of their bytes, as sha256sum computes it.
  const std::string png_digest =
      testing::program_output({"sha256sum", tree.at("image.png").string()}).substr(0, 64);
  // The digest is the first 64 characters of the program's output line; the file's name comes
  // after it.
  EXPECT_EQ(snapshot.files.at("image.png"), (SnapshotContent{true, png_digest}));
  EXPECT_TRUE(snapshot.files.at("latin1.txt").binary);
  EXPECT_EQ(snapshot.file_count, 7u);

  // A FIFO is not a regular file: left out, and the snapshot says it may be incomplete.
  tree.fifo("pipe");
  const ChangeSnapshot with_fifo = take_change_snapshot(tree.project());
  EXPECT_TRUE(with_fifo.limited);
  EXPECT_EQ(with_fifo.files.size(), 7u);
}

TEST(ChangeSnapshotTest, StopsAtItsFileCountAndByteLimitsAndSkipsLargeFiles) {
  ProjectDir many;
  // Even i go to d0 and odd i to d1, so i from 0 to 3,000 gives d0 the files f0000 to f1500 and d1
  // the files f0000 to f1499. After the 1,501 files of d0 there is room for 1,499 from d1, which
  // makes f1498 the last one kept.
  for (int i = 0; i < 3'001; ++i) many.file(fmt::format("d{}/f{:04}", i % 2, i / 2), "x");
  const ChangeSnapshot counted = take_change_snapshot(many.project());
  EXPECT_TRUE(counted.limited);
  ASSERT_EQ(counted.files.size(), 3'000u);
  // Depth first in byte order: all of d0 (1,501 files), then d1 until the count is reached.
  EXPECT_EQ(counted.files.rbegin()->first, "d1/f1498");
  EXPECT_FALSE(counted.files.contains("d1/f1499"));

  ProjectDir sized;
  // The size limit is inclusive: a file of exactly that many bytes is kept, and one byte more
  // leaves the file out and marks the snapshot limited.
  sized.file("exact", std::string(kSnapshotFileSizeLimit, 'e'));
  sized.file("over", std::string(kSnapshotFileSizeLimit + 1, 'o'));
  const ChangeSnapshot one_large = take_change_snapshot(sized.project());
  EXPECT_TRUE(one_large.limited);
  EXPECT_EQ(paths_of(one_large), std::vector<std::string>{"exact"});

  ProjectDir heavy;
  // Each file is as large as a single file may be. Twenty of them add up to exactly
  // kSnapshotByteLimit, so the twenty-first has no room left.
  for (int i = 0; i < 21; ++i) heavy.file(fmt::format("f{:02}", i), std::string(kSnapshotFileSizeLimit, 'h'));
  const ChangeSnapshot bytes = take_change_snapshot(heavy.project());
  EXPECT_TRUE(bytes.limited);
  EXPECT_EQ(bytes.files.size(), 20u);
  EXPECT_EQ(bytes.byte_total, kSnapshotByteLimit);
}

TEST(ChangeSnapshotTest, AnUnreadableFolderIsLeftOutAndMarksTheSnapshotLimited) {
  if (testing::running_as_root()) GTEST_SKIP() << "root reads folders without permission bits";
  ProjectDir tree;
  tree.file("open/a.txt", "a\n");
  tree.file("closed/b.txt", "b\n");
  fs::permissions(tree.at("closed"), fs::perms::none);
  const ChangeSnapshot partial = take_change_snapshot(tree.project());
  EXPECT_TRUE(partial.limited);
  EXPECT_EQ(paths_of(partial), std::vector<std::string>{"open/a.txt"});
}

class CompareSnapshotsTest : public ::testing::Test {
 protected:
  // scan_turn_changes is given the data folder, compare_change_snapshots this folder inside it.
  // The name must be the one the scan uses, or stored() would not find what the scan saved.
  fs::path store() const { return data.path() / "saved-changes"; }
  // A blob that cannot be read gives "<missing>", so the failure shows as a text that differs from
  // the expected one.
  std::string stored(const std::optional<std::string>& reference) const {
    return read_change_blob(store(), reference.value_or("")).value_or("<missing>");
  }

  ProjectDir tree;
  TempDir data;
};

TEST_F(CompareSnapshotsTest, EachChangedTextFileIsRecordedWithItsTextsInPathOrder) {
  tree.file("a.txt", "one\ntwo\n");
  tree.file("c.txt", "gone soon\n");
  tree.file("d.txt", "renamed\n");
  tree.file("same.txt", "unchanged\n");
  tree.file("image.png", std::string("PNG\0a", 5));
  tree.file("becomes-binary.txt", "text\n");
  const ChangeSnapshot before = take_change_snapshot(tree.project());

  // What a command might do.
  tree.file("a.txt", "one\n2\n");
  tree.file("new/b.txt", "fresh\n");
  fs::remove(tree.at("c.txt"));
  // A rename is not followed: it comes out as a deletion of d.txt and an addition of e.txt with
  // the same text.
  fs::rename(tree.at("d.txt"), tree.at("e.txt"));
  // This file and the next two lie under passed-over names, so they must not turn up among the
  // changes.
  tree.file("node_modules/pkg/index.js", "installed\n");
  tree.file(".env.local", "SECRET=1\n");
  tree.file("build/out.txt", "built\n");

  // image.png is binary but has the same digest on both sides, so it does not make the result
  // limited.
  const SnapshotChanges unchanged_binary = scan_turn_changes(before, tree.project(), data.path());
  EXPECT_FALSE(unchanged_binary.limited);

  struct Expected {
    std::string path;
    ChangeStatus status;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Expected> expected = {
      {"a.txt", ChangeStatus::Modified, "one\ntwo\n", "one\n2\n"},
      {"c.txt", ChangeStatus::Deleted, "gone soon\n", std::nullopt},
      {"d.txt", ChangeStatus::Deleted, "renamed\n", std::nullopt},
      {"e.txt", ChangeStatus::Added, std::nullopt, "renamed\n"},
      {"new/b.txt", ChangeStatus::Added, std::nullopt, "fresh\n"},
  };
  ASSERT_EQ(unchanged_binary.changes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FileChange& change = unchanged_binary.changes[i];
    const Expected& want = expected[i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(change.path, want.path);
    EXPECT_EQ(change.status, want.status);
    // Presence is compared apart from the text, because the text checks below put "" in place of
    // an absent side and could not tell it from an empty file.
    EXPECT_EQ(change.refs.before.has_value(), want.before.has_value());
    EXPECT_EQ(change.refs.after.has_value(), want.after.has_value());
    EXPECT_EQ(want.before ? stored(change.refs.before) : "", want.before.value_or(""));
    EXPECT_EQ(want.after ? stored(change.refs.after) : "", want.after.value_or(""));
    // The stored patch and the line counts are held against a fresh diff of the same two texts, so
    // this test does not depend on the wording of a patch.
    const TextDiff diff = diff_text_lines(want.path, want.before, want.after, {}).value();
    EXPECT_EQ(stored(change.refs.patch), diff.patch);
    EXPECT_EQ(change.additions, diff.additions);
    EXPECT_EQ(change.deletions, diff.deletions);
  }

  // Binary changes are not listed; they make the result limited.
  tree.file("image.png", std::string("PNG\0b", 5));
  // Text before and a NUL after: one binary side is enough to keep a file out of the list.
  tree.file("becomes-binary.txt", std::string("te\0xt", 5));
  const SnapshotChanges binary = scan_turn_changes(before, tree.project(), data.path());
  EXPECT_TRUE(binary.limited);
  // The five text changes are still listed; only the two binary ones are missing.
  EXPECT_EQ(binary.changes.size(), expected.size());
}

TEST_F(CompareSnapshotsTest, ALimitedSideCannotProveAnAdditionOrADeletion) {
  tree.file("kept.txt", "kept\n");
  const ChangeSnapshot normal = take_change_snapshot(tree.project());
  // A folder that cannot be made canonical gives an empty, limited snapshot.
  const ChangeSnapshot unreadable = take_change_snapshot(tree.at("missing"));
  EXPECT_TRUE(unreadable.limited);
  EXPECT_TRUE(unreadable.files.empty());
  // kept.txt is on one side only. The limited side may just not have seen it, so neither a
  // deletion nor, with the sides swapped in the next line, an addition is reported.
  EXPECT_EQ(compare_change_snapshots(normal, unreadable, store()).changes.size(), 0u);
  EXPECT_EQ(compare_change_snapshots(unreadable, normal, store()).changes.size(), 0u);
  EXPECT_TRUE(compare_change_snapshots(normal, unreadable, store()).limited);

  // A path present on both sides is still compared.
  ChangeSnapshot after = normal;
  // The flag and the text are set by hand on a copy, so the limited side does hold the path and
  // its new text can be compared.
  after.limited = true;
  after.files["kept.txt"].value = "changed\n";
  const SnapshotChanges changed = compare_change_snapshots(normal, after, store());
  ASSERT_EQ(changed.changes.size(), 1u);
  EXPECT_EQ(changed.changes[0].status, ChangeStatus::Modified);
}

TEST_F(CompareSnapshotsTest, AStoreThatCannotBeWrittenMarksTheResultLimited) {
  const ChangeSnapshot before = take_change_snapshot(tree.project());
  tree.file("new.txt", "new\n");
  const ChangeSnapshot after = take_change_snapshot(tree.project());
  // A plain file where the store's folder belongs keeps the texts from being saved. The change to
  // new.txt is then dropped, not listed without its texts.
  write_plain(store(), "not a folder");
  const SnapshotChanges result = compare_change_snapshots(before, after, store());
  EXPECT_TRUE(result.limited);
  EXPECT_TRUE(result.changes.empty());
}

TEST(JobObserverTest, AFailingObserverDoesNotStopTheCaller) {
  std::vector<int> seen;
  const std::function<void(int)> observer = [&seen](int event) {
    seen.push_back(event);
    if (event == 1) throw std::runtime_error("observer failed");
  };
  call_job_observer(observer, 1);
  call_job_observer(observer, 2);
  // An empty function is accepted and does nothing. The event 1 stays in the list because the
  // observer noted it before it threw.
  call_job_observer(std::function<void(int)>(), 3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace brackmoor::files
