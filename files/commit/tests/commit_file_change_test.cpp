/*
 * Runs commits against a real project folder and a separate data folder, then compares the
 * returned change, the files on disk and the stored texts. A test first takes a snapshot with
 * read_target, as a writer would, and hands it to commit; what happens between those two calls, or
 * inside the commit through its cancel check, decides the expected error. Failed commits must
 * leave the project file as the other program left it and no temporary file behind. The texts of a
 * failed change are still expected in the store.
 */
#include "files/commit/commit_file_change.h"

#include "common/crypto/crypto.h"
#include "files/diff/tests/support/external_program.h"
#include "files/diff/text_diff.h"
#include "files/paths/tests/support/project_dir.h"
#include "files/saved_changes/change_blob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::mode_of;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::ProjectDir;

// The expected messages are written out here instead of taken from the header's constants, so a
// change of wording there fails these tests.
const FileError kChanged{"File changed during write preparation. Read it again.", FileErrorKind::ChangedUnderneath};
const FileError kHardLinks{"File has multiple hard links; replacing it would separate them. The file was not modified.",
                           FileErrorKind::ReplacementRefused};
const FileError kThroughLink{"Writing through symlinks is not allowed.", FileErrorKind::LinkRefused};
const FileError kCancelled{"Operation was cancelled.", FileErrorKind::Cancelled};

class CommitTest : public ::testing::Test {
 protected:
  fs::path store() const { return data.path() / "saved-changes"; }

  // Calling value() throws when the path is refused, so a mistyped path fails the test at once.
  RelativePath components(std::string_view relative) const { return parse_file_path(relative).value(); }

  /// What a writer reads under the write lock before it decides the new text.
  std::optional<ExistingTarget> read_target(std::string_view relative) const {
    const RelativePath path = components(relative);
    // The last argument is false because a read must not create folders; commit_file_change passes
    // true there only when it has new text to write.
    auto dir = open_parent_directory(project.project(), path, false);
    EXPECT_TRUE(dir.has_value());
    auto target = read_existing_target(*dir, path.back(), "Too large.", {});
    // The message is built only when the expectation fails, so error() is not called on a
    // successful read.
    EXPECT_TRUE(target.has_value()) << target.error().message;
    // A failed read has been reported above and then counts as a missing file, which lets the
    // helper return normally.
    return target.value_or(std::nullopt);
  }

  // Without a cancel argument the check is an empty function, which commit_file_change tests for
  // before its last call.
  std::expected<CommittedChange, FileError> commit(std::string_view relative,
                                                   const std::optional<ExistingTarget>& old_state,
                                                   std::optional<std::string_view> new_text,
                                                   const CancelCheck& cancel = {}) const {
    return commit_file_change(data.path(), project.project(), components(relative), old_state, new_text, cancel);
  }

  // Reads a text back from the store by its reference, so the tests compare what was really saved
  // and not only the reference.
  std::string stored(const std::optional<std::string>& reference) const {
    auto text = read_change_blob(store(), reference.value_or(""));
    EXPECT_TRUE(text.has_value()) << text.error().message;
    return text.value_or("");
  }

  /// Temporary files left anywhere in the project.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // The search goes through all real folders below the project, because a temporary file is made
    // beside its target, however deep that lies. Directory links are not followed.
    for (const auto& entry : fs::recursive_directory_iterator(project.project())) {
      if (entry.path().filename().string().ends_with(".qm-tmp")) names.push_back(entry.path().filename());
    }
    return names;
  }

  static std::uint64_t links_of(const fs::path& path) {
    struct stat attributes {};
    ::lstat(path.c_str(), &attributes);
    return attributes.st_nlink;
  }

  // Project and data are separate folders, so nothing written to the store can show up in a search
  // of the project.
  ProjectDir project;
  TempDir data;
};

TEST_F(CommitTest, AddsModifiesAndDeletesAFileAndRecordsEveryTextInTheStore) {
  // Neither "new" nor "folder" exists yet, so this commit must also create the parent folders.
  auto added = commit("new/folder/notes.txt", std::nullopt, "a\nb\n");
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(project.read("new/folder/notes.txt"), "a\nb\n");
  EXPECT_EQ(added->change.path, "new/folder/notes.txt");
  EXPECT_EQ(added->change.status, ChangeStatus::Added);
  EXPECT_EQ(added->change.additions, 2u);
  EXPECT_EQ(added->change.deletions, 0u);
  EXPECT_FALSE(added->change.refs.before.has_value());
  EXPECT_EQ(stored(added->change.refs.after), "a\nb\n");
  EXPECT_EQ(stored(added->change.refs.patch),
            diff_text_lines("new/folder/notes.txt", std::nullopt, "a\nb\n", {})->patch);
  EXPECT_FALSE(added->cancelled_after_commit);

  // A replacement keeps the file's permission bits.
  fs::permissions(project.at("new/folder/notes.txt"), static_cast<fs::perms>(0750));
  // The snapshot has to be taken after the permissions change: the commit gives the new file the
  // mode held in old_state, not one read again later.
  auto modified = commit("new/folder/notes.txt", read_target("new/folder/notes.txt"), "a\nB\n");
  ASSERT_TRUE(modified.has_value()) << modified.error().message;
  EXPECT_EQ(project.read("new/folder/notes.txt"), "a\nB\n");
  EXPECT_EQ(mode_of(project.at("new/folder/notes.txt")), 0750u);
  EXPECT_EQ(modified->change.status, ChangeStatus::Modified);
  // Equal texts get equal references, so the text saved as "after" by the first commit is found
  // again as "before" of the second.
  EXPECT_EQ(modified->change.refs.before, added->change.refs.after);
  // Turning "b" into "B" counts as one line removed and one added; the unchanged "a" counts as
  // neither.
  EXPECT_EQ((std::pair{modified->change.additions, modified->change.deletions}), (std::pair{1ul, 1ul}));

  // The same text again is still a recorded change, with nothing added or removed.
  auto same = commit("new/folder/notes.txt", read_target("new/folder/notes.txt"), "a\nB\n");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->change.status, ChangeStatus::Modified);
  EXPECT_EQ((std::pair{same->change.additions, same->change.deletions}), (std::pair{0ul, 0ul}));

  auto deleted = commit("new/folder/notes.txt", read_target("new/folder/notes.txt"), std::nullopt);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_FALSE(fs::exists(project.at("new/folder/notes.txt")));
  EXPECT_EQ(deleted->change.status, ChangeStatus::Deleted);
  EXPECT_FALSE(deleted->change.refs.after.has_value());
  EXPECT_EQ(stored(deleted->change.refs.before), "a\nB\n");
  // The deleted text "a\nB\n" has two lines, and a deletion counts each of them.
  EXPECT_EQ(deleted->change.deletions, 2u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

/// A change made by another program between the caller's read and the commit.
struct Interference {
  const char* name;
  bool file_existed;                       ///< "f.txt" held "original\n" when the caller read it
  std::optional<std::string_view> new_text;  ///< what the commit was asked to write
  // Runs after the snapshot is taken and before the commit starts.
  std::function<void(const ProjectDir&)> act;
  FileError expected;
  std::function<void(const ProjectDir&)> check;  ///< the file system afterwards
};

// Each entry pairs one interference with the error it must give and the state it must leave.
// Identity is compared before the link count, so the hard-link case gets its own refusal only
// while a new link leaves the identity unchanged. A deletion writes no temporary file and so skips
// the first identity check, which leaves check_unchanged to notice the edit.
std::vector<Interference> interferences() {
  // The returned function keeps its own copy of the text, since it runs long after this call has
  // ended.
  auto holds = [](std::string text) {
    return [text](const ProjectDir& p) { EXPECT_EQ(p.read("sub/f.txt"), text); };
  };
  // The second file is made while the first still exists, so the two cannot share an inode. With
  // equal bytes, only the identity can tell them apart.
  auto replace_by_rename = [](const ProjectDir& p) {
    write_plain(p.at("sub/other"), "original\n");
    fs::rename(p.at("sub/other"), p.at("sub/f.txt"));
  };
  return {
      {"edited in place", true, "new\n", [](const ProjectDir& p) { write_plain(p.at("sub/f.txt"), "edited\n"); },
       kChanged, holds("edited\n")},
      {"replaced by another file with the same bytes", true, "new\n", replace_by_rename, kChanged,
       holds("original\n")},
      {"removed", true, "new\n", [](const ProjectDir& p) { fs::remove(p.at("sub/f.txt")); }, kChanged,
       [](const ProjectDir& p) { EXPECT_FALSE(fs::exists(p.at("sub/f.txt"))); }},
      {"created under a new file's name", false, "new\n",
       [](const ProjectDir& p) { write_plain(p.at("sub/f.txt"), "theirs\n"); }, kChanged, holds("theirs\n")},
      {"edited before a deletion", true, std::nullopt,
       [](const ProjectDir& p) { write_plain(p.at("sub/f.txt"), "edited\n"); }, kChanged, holds("edited\n")},
      {"given a second hard link", true, "new\n",
       [](const ProjectDir& p) { fs::create_hard_link(p.at("sub/f.txt"), p.at("sub/g.txt")); }, kHardLinks,
       holds("original\n")},
      {"turned into a link to a file outside", true, "new\n",
       [](const ProjectDir& p) {
         // The file outside holds the very bytes that were read, so comparing content could not
         // reveal the switch; the link itself has to be refused.
         write_plain(p.outside() / "secret", "original\n");
         fs::remove(p.at("sub/f.txt"));
         fs::create_symlink(p.outside() / "secret", p.at("sub/f.txt"));
       },
       kThroughLink,
       [](const ProjectDir& p) { EXPECT_EQ(common::os::testing::read_plain(p.outside() / "secret"), "original\n"); }},
      {"its folder turned into a link", true, "new\n",
       [](const ProjectDir& p) {
         // The folder moves with its file untouched, so following the link would reach the same
         // file with the same bytes. The refusal therefore has to come from the link in the path.
         fs::rename(p.at("sub"), p.outside() / "sub");
         fs::create_directory_symlink(p.outside() / "sub", p.at("sub"));
       },
       kThroughLink,
       [](const ProjectDir& p) {
         EXPECT_EQ(common::os::testing::read_plain(p.outside() / "sub" / "f.txt"), "original\n");
       }},
      {"its folder removed before a deletion", true, std::nullopt,
       [](const ProjectDir& p) { fs::remove_all(p.at("sub")); }, kChanged, [](const ProjectDir&) {}},
  };
}

TEST_F(CommitTest, AFileThatIsNoLongerTheOneReadIsLeftAsItIs) {
  for (const Interference& c : interferences()) {
    SCOPED_TRACE(c.name);
    // If the previous case left "sub" as a link, this removes only the link. The folder it pointed
    // to needs its own removal on the next line, or a later rename onto it could fail.
    fs::remove_all(project.at("sub"));
    fs::remove_all(project.outside() / "sub");
    project.folder("sub");
    if (c.file_existed) project.file("sub/f.txt", "original\n");
    // The snapshot must come before the interference, or the commit would be given the changed
    // file as the expected one.
    const std::optional<ExistingTarget> old_state = c.file_existed ? read_target("sub/f.txt") : std::nullopt;
    c.act(project);
    auto committed = commit("sub/f.txt", old_state, c.new_text);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), c.expected);
    c.check(project);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // The attempted change's texts stay in the store.
    if (c.new_text) {
      // A failed commit returns no references, so the test computes one itself: the SHA-256 of the
      // text in hex. The text is there even when the folder could not be opened, because saving
      // comes first.
      EXPECT_EQ(stored(common::crypto::sha256_hex(*c.new_text)), *c.new_text);
    }
  }
}

TEST_F(CommitTest, AChangeMadeWhileTheCommitRunsIsCaughtRightBeforeTheReplacement) {
  // The other program acts once the new content waits in its temporary file,
  // after the first identity check: only the last look before the rename can
  // see it. The cancel check is asked there and serves as the moment.
  struct Case {
    const char* name;
    bool file_existed;
    std::function<void(const ProjectDir&)> act;
    FileError expected;
    // What "f.txt" must hold afterwards: the other program's text or the original, never "new\n".
    std::string left;
  };
  const Case cases[] = {
      {"edited in place", true, [](const ProjectDir& p) { write_plain(p.at("f.txt"), "edited\n"); }, kChanged,
       "edited\n"},
      {"same bytes, another file", true,
       [](const ProjectDir& p) {
         write_plain(p.at("other"), "original\n");
         fs::rename(p.at("other"), p.at("f.txt"));
       },
       kChanged, "original\n"},
      {"a second hard link", true,
       [](const ProjectDir& p) { fs::create_hard_link(p.at("f.txt"), p.outside() / "link"); }, kHardLinks,
       "original\n"},
      {"a new file's name taken", false, [](const ProjectDir& p) { write_plain(p.at("f.txt"), "theirs\n"); },
       kChanged, "theirs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(project.at("f.txt"));
    fs::remove(project.outside() / "link");
    if (c.file_existed) project.file("f.txt", "original\n");
    const std::optional<ExistingTarget> old_state = c.file_existed ? read_target("f.txt") : std::nullopt;
    bool acted = false;
    auto interfere = [&] {
      // The asks made by the diff and around the store find no temporary file and pass by. The
      // first ask that finds one comes from replace_target, directly before check_unchanged. The
      // flag keeps the interference to a single run if the check is asked again while the file is
      // read.
      if (!acted && !leftovers().empty()) {
        acted = true;
        c.act(project);
      }
      // The answer is always to go on, so the commit can fail only because of the interference and
      // not as cancelled.
      return false;
    };
    auto committed = commit("f.txt", old_state, "new\n", interfere);
    // Proves that the interference really took place; without it the case would not have tested
    // the last look.
    EXPECT_TRUE(acted);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), c.expected);
    EXPECT_EQ(project.read("f.txt"), c.left);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(CommitTest, ACancellationStopsBeforeTheReplacementButNotAfterIt) {
  project.file("f.txt", "original\n");
  // Asked first by the diff, then before the store, after it, and before the replacement.
  for (int stop_at = 1; stop_at <= 4; ++stop_at) {
    int asked = 0;
    // With stop_at 3, asks 1 and 2 let the commit go on and ask 3 stops it, when the texts are
    // already saved but no temporary file exists yet.
    auto cancel = [&asked, stop_at] { return ++asked >= stop_at; };
    EXPECT_EQ(commit("f.txt", read_target("f.txt"), "new\n", cancel), std::unexpected(kCancelled)) << stop_at;
    EXPECT_EQ(project.read("f.txt"), "original\n");
    // Matters most for stop_at 4, where the temporary file is already written and its guard has to
    // remove it.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // A stop that arrives once the new content is in place is only reported.
  auto after_replacement = [this] { return project.read("f.txt") == "new\n"; };
  // Each ask before the rename still reads "original\n" and answers no. The first yes comes from
  // the ask made after the replacement, which only sets cancelled_after_commit.
  auto committed = commit("f.txt", read_target("f.txt"), "new\n", after_replacement);
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  EXPECT_TRUE(committed->cancelled_after_commit);
  EXPECT_EQ(project.read("f.txt"), "new\n");
}

TEST_F(CommitTest, AReplacementTheFileSystemForbidsLeavesTheFileUnmodified) {
  if (!testing::running_as_root()) GTEST_SKIP() << "marking a file immutable needs root";
  project.file("f.txt", "original\n");
  // Marked after the writer read it, so only the replacement itself meets the flag.
  const std::optional<ExistingTarget> old_state = read_target("f.txt");
  const std::string path = project.at("f.txt").string();
  if (files::testing::run_program({"chattr", "+i", path}).exit_code != 0) {
    GTEST_SKIP() << "this file system has no immutable attribute";
  }
  // Clears the flag on every way out, including a failed ASSERT. The fixture's folder is removed
  // after the test body, and an immutable file could not be deleted then.
  struct Unmark {
    std::string path;
    ~Unmark() { files::testing::run_program({"chattr", "-i", path}); }
  } unmark{path};

  // The temporary file can still be written and given its mode, because only the target is marked.
  // The rename over the target is what fails, and that refusal gets its own message instead of the
  // general permission text.
  auto committed = commit("f.txt", old_state, "new\n");
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(),
            (FileError{"The file system refused to replace this file (an ACL, flag or policy forbids it). The file "
                       "was not modified.",
                       FileErrorKind::ReplacementRefused}));
  EXPECT_EQ(project.read("f.txt"), "original\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace brackmoor::files
