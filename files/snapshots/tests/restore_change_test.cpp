/*
 * Runs restores against a temporary project and a temporary data folder. The fixture makes real
 * commits through change(), and restore() then hands the recorded path and references back to
 * restore_saved_change. The tests look at the file on disk and at the returned change or error:
 * first for restores that work, then for files altered since, then for refusals, which must leave
 * the file as it was.
 */
#include "files/snapshots/restore_change.h"

#include "common/json/json.h"
#include "files/commit/commit_file_change.h"
#include "files/paths/tests/support/project_dir.h"
#include "files/saved_changes/change_blob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::ProjectDir;

// The text is written out here and not taken from the header's constant, so an altered wording
// fails the tests.
const FileError kLater{"File has later changes. Restore was refused to protect them.", FileErrorKind::ChangedUnderneath};

class RestoreTest : public ::testing::Test {
 protected:
  FileToolContext context(ToolAccess access = ToolAccess::Free, bool approved = false) const {
    return FileToolContext{project.project().string(), data.path(), access, approved};
  }

  /// Changes `relative` to `new_text` (none deletes it) the way a file tool does, and returns the change.
  FileChange change(std::string_view relative, std::optional<std::string_view> new_text) const {
    const RelativePath path = parse_file_path(relative).value();
    // A missing parent folder is no error at this step: "new/made.txt" below goes through here
    // before "new" exists.
    auto dir = open_parent_directory(project.project(), path, false).value();
    auto current = read_existing_target(dir, path.back(), "Too large.", {}).value();
    auto committed = commit_file_change(data.path(), project.project(), path, current, new_text, {});
    EXPECT_TRUE(committed.has_value()) << committed.error().message;
    return committed.has_value() ? committed->change : FileChange{};
  }

  std::expected<RestoreOutcome, FileError> restore(const FileChange& undone, const FileToolContext& with) const {
    return restore_saved_change({}, with, undone.path, undone.refs);
  }
  std::expected<RestoreOutcome, FileError> restore(const FileChange& undone) const {
    return restore(undone, context());
  }

  ProjectDir project;
  TempDir data;
};

TEST_F(RestoreTest, ModifiedAddedAndDeletedChangesAreUndoneAsChangesOfTheirOwn) {
  project.file("doc.txt", "first\n");
  const FileChange modified = change("doc.txt", "second\n");
  auto undone = restore(modified);
  ASSERT_TRUE(undone.has_value()) << undone.error().message;
  EXPECT_EQ(project.read("doc.txt"), "first\n");
  EXPECT_EQ(undone->change.status, ChangeStatus::Modified);
  // The restore's own change has the two references swapped. Equal texts thus share one reference,
  // and this change could be undone in its turn.
  EXPECT_EQ(undone->change.refs.before, modified.refs.after);
  EXPECT_EQ(undone->change.refs.after, modified.refs.before);
  EXPECT_EQ(common::json::to_string(undone->result), R"({"restored":"doc.txt"})");
  EXPECT_FALSE(undone->cancelled_after_commit);

  const FileChange added = change("new/made.txt", "made\n");
  auto removed = restore(added);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_FALSE(fs::exists(project.at("new/made.txt")));
  EXPECT_EQ(removed->change.status, ChangeStatus::Deleted);

  project.file("gone/deep/old.txt", "kept in the store\n");
  const FileChange deleted = change("gone/deep/old.txt", std::nullopt);
  // The folders go as well, so the restore has to make "gone/deep" again before it can write the
  // file.
  fs::remove_all(project.at("gone"));
  auto recreated = restore(deleted);
  ASSERT_TRUE(recreated.has_value()) << recreated.error().message;
  EXPECT_EQ(project.read("gone/deep/old.txt"), "kept in the store\n");
  EXPECT_EQ(recreated->change.status, ChangeStatus::Added);
}

TEST_F(RestoreTest, AFileWithLaterChangesIsLeftAloneUntilTheLaterChangeIsUndoneFirst) {
  project.file("doc.txt", "one\n");
  const FileChange earlier = change("doc.txt", "two\n");
  // From here the file holds "three\n" while the earlier change recorded "two\n" as its after
  // text, so only the later change can be undone.
  const FileChange later = change("doc.txt", "three\n");
  EXPECT_EQ(restore(earlier), std::unexpected(kLater));
  EXPECT_EQ(project.read("doc.txt"), "three\n");

  ASSERT_TRUE(restore(later).has_value());
  // This works only after the restore above has put "two\n" back, the text the earlier change left
  // behind.
  ASSERT_TRUE(restore(earlier).has_value());
  EXPECT_EQ(project.read("doc.txt"), "one\n");

  // A deletion needs the file to be absent; a file that is not UTF-8 is never taken for the after text.
  const FileChange deleted = change("doc.txt", std::nullopt);
  // The recorded deletion has no after reference, so a file with any text at this path counts as a
  // later change.
  project.file("doc.txt", "someone else's\n");
  EXPECT_EQ(restore(deleted), std::unexpected(kLater));
  project.file("doc.txt", "one\n");
  const FileChange modified = change("doc.txt", "utf8\n");
  // The byte 0xFF cannot occur in UTF-8, so the check on the bytes refuses before the references
  // are compared.
  project.file("doc.txt", "\xff\xfe");
  EXPECT_EQ(restore(modified), std::unexpected(kLater));
  EXPECT_EQ(project.read("doc.txt"), "\xff\xfe");
}

TEST_F(RestoreTest, RefusalsComeBeforeTheFileIsTouched) {
  project.file("doc.txt", "one\n");
  const FileChange modified = change("doc.txt", "two\n");

  // Each case alters one thing in a call that would otherwise go through, so the expected error
  // can come only from that one check.
  struct Case {
    const char* name;
    FileToolContext with;
    FileChange undone;
    CancelCheck cancel;
    FileError expected;
  };
  FileChange damaged = modified;
  const std::string damaged_reference = *modified.refs.before;
  // With no references and no ghost.txt on disk the comparison succeeds, absent against absent,
  // and the call gets as far as the "Nothing to restore." check.
  FileChange never_existed{"ghost.txt", {}, 0, 0, ChangeStatus::Added};
  const Case cases[] = {
      {"read-only chat", context(ToolAccess::ReadOnly), modified, {},
       {"This chat has read-only access.", FileErrorKind::NotPermitted}},
      {"ask without approval", context(ToolAccess::Approval), modified, {},
       {"This change requires approval in the app.", FileErrorKind::ApprovalNeeded}},
      {"no project folder", FileToolContext{"", data.path(), ToolAccess::Free, false}, modified, {},
       {"Choose a project folder first.", FileErrorKind::NoProjectFolder}},
      {"a path leaving the project", context(), FileChange{"../doc.txt", modified.refs, 1, 1, ChangeStatus::Modified},
       {}, {"Path traversal ('..') is not allowed.", FileErrorKind::PathRefused}},
      {"a stop before anything", context(), modified, [] { return true; },
       {"Operation was cancelled.", FileErrorKind::Cancelled}},
      {"nothing stored either side", context(), never_existed, {},
       {"Nothing to restore.", FileErrorKind::InvalidArgument}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_saved_change(c.cancel, c.with, c.undone.path, c.undone.refs), std::unexpected(c.expected))
        << c.name;
    EXPECT_EQ(project.read("doc.txt"), "two\n") << c.name;
  }

  // Overwrites the stored before text itself; its file is named by the reference plus ".gz". The
  // restore reads it before it opens the target, so doc.txt keeps "two\n".
  write_plain(data.path() / "saved-changes" / (damaged_reference + ".gz"), "damaged");
  EXPECT_EQ(restore(damaged).error().message, "Saved change integrity check failed.");
  EXPECT_EQ(project.read("doc.txt"), "two\n");

  // An ask chat whose user approved the restore goes ahead.
  ASSERT_TRUE(save_change_blob(data.path() / "saved-changes", "one\n").has_value());
  // Saving "one\n" again has put a good blob back under the same reference, so the change from
  // above can now be restored.
  ASSERT_TRUE(restore(modified, context(ToolAccess::Approval, true)).has_value());
  EXPECT_EQ(project.read("doc.txt"), "one\n");
}

}  // namespace
}  // namespace brackmoor::files
