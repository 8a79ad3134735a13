/*
 * Drives roll_back_trial against real folders, checking what comes back, what is deleted and what
 * stays as the trial left it. The fixture fills the saved work and keeps a copy of it under
 * before(), begin_trial backs the work up, records a trial and then damages the work, and
 * expect_rolled_back compares the result with that copy. Some tests run a rollback to its end, one
 * of them twice, and one runs it on spoiled input that must be refused with the saved work
 * untouched. The last test calls the backup helpers directly.
 */
#include "updates/trial_rollback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "saved_work.h"
#include "storage_fixture.h"
#include "updates/profile_backup.h"
#include "updates/update_storage.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

// Matches what update_error_message puts before the text of an invalid-metadata error, so the rows
// below can spell out whole user messages.
const std::string kIm = "invalid update metadata: ";

// A trial under way as a start leaves it: saved work backed up, trial.json
// written, and the trial's engine has changed the saved work since.
class TrialRollbackTest : public testing::StorageTest {
 protected:
  // The order matters: the copy is taken once the saved work is filled and before begin_trial
  // changes it, so before() holds the state a rollback has to reach.
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(ensure_update_storage(runtime_));
    testing::fill_saved_work(data());
    testing::copy_tree(data(), before());
  }

  fs::path before() const { return dir_ / "before"; }

  // Filled by the first begin_trial of a test and reused by later calls. Tests that spoil a trial
  // edit the returned TrialPointer, which holds its own copies, so this one stays good.
  std::optional<Pointer> staged_;

  // Backs up first and damages afterwards, so the backup holds the saved work as it stood on
  // entry. With `previous` empty no active.json is written, which stands for a trial begun from
  // the baseline.
  TrialPointer begin_trial(const std::optional<Pointer>& previous) {
    // Signed once: the publisher is slow.
    if (!staged_) staged_ = stage_with_agent("1.2.0", "#!/bin/sh\n");
    const Pointer& staged = *staged_;
    // The name is the same on each call. By the time a test calls again the earlier folder is
    // gone, deleted by the rollback or by the cleanup at the end of the row loop.
    const std::string backup = "1.2.0-7c9e6679-7425-40de-944b-e07fc1f90ae7";
    EXPECT_TRUE(create_profile_backup(data(), storage() / "backups" / backup));
    TrialPointer trial{"1.2.0", staged.directory, previous, backup, "boot-1", 1, staged.manifest};
    EXPECT_TRUE(write_trial_pointer(storage() / "trial.json", trial));
    if (previous) {
      EXPECT_TRUE(write_pointer(storage() / "active.json", *previous));
    }
    // Names 1.3.0, not the trial's 1.2.0: expect_rolled_back wants pending.json gone even when it
    // points at another release.
    EXPECT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.3.0"}));
    // What the trial's engine did.
    testing::write_file(data() / "workspace.json", "{\"chats\":[]}");
    // The changes cover different repairs: a file overwritten, a folder deleted, a folder that did
    // not exist before, and a file removed from and one added to a folder that stays. The last
    // write hits a file the rollback must not touch.
    fs::remove_all(data() / "cloud-storage");
    testing::write_file(data() / "images/new.png", "png");
    fs::remove(data() / "local-history/HEAD");
    testing::write_file(data() / "local-history/extra", "x");
    testing::write_file(data() / "not-app-owned.txt", "changed by the trial");
    return trial;
  }

  // Changes before() itself: with the trial's text written there, the tree comparison passes only
  // if the rollback left not-app-owned.txt alone.
  void expect_rolled_back(const TrialPointer& trial) {
    // Everything app-owned as before; the other file as the trial left it.
    testing::write_file(before() / "not-app-owned.txt", "changed by the trial");
    EXPECT_TRUE(testing::same_tree(before(), data()));
    EXPECT_FALSE(fs::exists(data() / "images"));
    EXPECT_EQ(testing::mode_of(data() / "workspace.json"), 0600U);
    // The trial deleted this folder, so the 0700 has to be set on one the rollback made anew.
    EXPECT_EQ(testing::mode_of(data() / "cloud-storage"), 0700U);
    EXPECT_FALSE(fs::exists(storage() / "trial.json"));
    EXPECT_FALSE(fs::exists(storage() / "pending.json"));
    EXPECT_FALSE(fs::exists(storage() / "backups" / trial.backup));
    if (trial.previous) {
      EXPECT_EQ(read_pointer(storage() / "active.json"), *trial.previous);
    } else {
      // The baseline has no pointer of its own; a missing active.json is what says that no release
      // is active.
      EXPECT_FALSE(fs::exists(storage() / "active.json"));
    }
  }
};

// The second trial starts in the storage the first rollback left, so leftovers of the first would
// show up in the second comparison.
TEST_F(TrialRollbackTest, FromTheBaselineAndFromAnActiveRelease) {
  const TrialPointer from_baseline = begin_trial(std::nullopt);
  ASSERT_TRUE(roll_back_trial(runtime_, from_baseline));
  expect_rolled_back(from_baseline);

  const Pointer previous = stage_with_agent("1.1.0", "#!/bin/sh\necho 1.1\n");
  const TrialPointer from_release = begin_trial(previous);
  ASSERT_TRUE(roll_back_trial(runtime_, from_release));
  expect_rolled_back(from_release);
}

TEST_F(TrialRollbackTest, RunsAgainToTheSameEndAfterACrashBetweenItsLastSteps) {
  const Pointer previous = stage_with_agent("1.1.0", "#!/bin/sh\necho 1.1\n");
  const TrialPointer trial = begin_trial(previous);
  ASSERT_TRUE(roll_back_trial(runtime_, trial));
  // The crash came after active.json and before trial.json went: the
  // pointer and the backup are back, and the saved work has moved on again.
  ASSERT_TRUE(write_trial_pointer(storage() / "trial.json", trial));
  // The first rollback deleted the backup, so it is rebuilt from before() under the name
  // trial.json gives. The second run finds active.json already in place and pending.json already
  // gone, and has to accept both.
  ASSERT_TRUE(create_profile_backup(before(), storage() / "backups" / trial.backup));
  testing::write_file(data() / "workspace.json", "changed again");
  ASSERT_TRUE(roll_back_trial(runtime_, trial));
  expect_rolled_back(trial);
}

TEST_F(TrialRollbackTest, ALegacyBackupLeavesTheEntryItDoesNotNameAlone) {
  TrialPointer trial = begin_trial(std::nullopt);
  // Takes away the backup begin_trial made, so that the one written by the tool in the older form
  // is the only source for the rollback.
  fs::remove_all(storage() / "backups" / trial.backup);
  testing::release_tool({"legacy-backup", before().string(), (storage() / "backups" / trial.backup).string()});
  ASSERT_TRUE(roll_back_trial(runtime_, trial));
  // local-history is not in a legacy backup: the trial's change stays.
  EXPECT_TRUE(fs::exists(data() / "local-history/extra"));
  EXPECT_FALSE(fs::exists(data() / "local-history/HEAD"));
  // Back to the filled content, while images, which the trial added, is deleted. So an entry the
  // backup covers is restored or removed, and only local-history, which it does not cover, is left
  // as found.
  EXPECT_EQ(testing::read_file(data() / "workspace.json"), "{\"chats\":[1,2,3]}");
  EXPECT_FALSE(fs::exists(data() / "images"));
}

// Each row spoils one thing; nothing of the saved work is touched before
// the backup and the previous release have been proved.
TEST_F(TrialRollbackTest, ABadPointerBackupOrPreviousReleaseStopsItBeforeTheSavedWork) {
  struct Row {
    const char* name;
    // Gets the trial that is later passed to roll_back_trial. Some rows edit only this object, so
    // trial.json on disk stays good; others change files in the storage.
    std::function<void(TrialPointer&)> spoil;
    std::string text;
  };
  const std::vector<Row> rows{
      {"an empty boot id", [](TrialPointer& t) { t.boot_id.clear(); }, kIm + "invalid trial pointer"},
      {"a boot id of 129 bytes", [](TrialPointer& t) { t.boot_id.assign(129, 'b'); },
       kIm + "invalid trial pointer"},
      {"a folder not named after the version", [](TrialPointer& t) { t.directory = "1.2.1-x"; },
       kIm + "invalid trial pointer"},
      {"a version that is not strict", [](TrialPointer& t) { t.version = "1.2"; },
       kIm + "version must be strict numeric semver"},
      {"a backup name with a slash", [](TrialPointer& t) { t.backup = "../x"; },
       kIm + "invalid release pointer"},
      {"a changed manifest", [](TrialPointer& t) { t.manifest.payload.notes = "other"; },
       "signature is missing or not trusted"},
      {"a previous pointer naming another version", [](TrialPointer& t) { t.previous->version = "1.0.9"; },
       kIm + "release pointer does not match signed version"},
      {"a backup folder that is a link", [this](TrialPointer& t) {
         // The content behind the link is the complete backup, so the refusal can only come from
         // the folder being a link.
         const fs::path backup = storage() / "backups" / t.backup;
         fs::rename(backup, dir_ / "moved");
         fs::create_directory_symlink(dir_ / "moved", backup);
       }, kIm + "invalid profile backup directory"},
      {"a backup file changed", [this](TrialPointer& t) {
         testing::write_file(storage() / "backups" / t.backup / "settings.json", "{}");
       }, kIm + "backup file is incomplete or changed"},
      {"a previous release whose file changed", [this](TrialPointer& t) {
         // The loop's cleanup does not put this file back, so a row placed after this one would
         // start with the release already changed.
         testing::write_file(storage() / "releases" / t.previous->directory / "data/pets/a.json", "[]");
       }, kIm + "file hash mismatch: data/pets/a.json"},
  };
  const Pointer previous = stage_with_agent("1.1.0", "#!/bin/sh\necho 1.1\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrialPointer trial = begin_trial(previous);
    // Read after begin_trial, so it holds the trial's {"chats":[]}, the state a refused rollback
    // must leave.
    const std::string written = testing::read_file(data() / "workspace.json");
    row.spoil(trial);
    auto rolled = roll_back_trial(runtime_, trial);
    ASSERT_FALSE(rolled);
    EXPECT_EQ(update_error_message(rolled.error()), row.text);
    EXPECT_EQ(testing::read_file(data() / "workspace.json"), written);
    EXPECT_TRUE(fs::exists(storage() / "trial.json"));
    // remove_all deletes a link itself and not what it points to, so the folder moved aside by the
    // link row needs its own removal below. backups is made again because the next begin_trial
    // writes into it.
    fs::remove_all(storage() / "backups");
    fs::create_directory(storage() / "backups");
    fs::remove_all(dir_ / "moved");
  }
}

TEST_F(TrialRollbackTest, BackupFoldersAndCopiesAreTakenOnlyAsRealFilesAndFolders) {
  // A folder that is already gone counts as removed, not as an error.
  EXPECT_TRUE(remove_backup_dir(storage() / "backups/none"));
  fs::create_directory(dir_ / "target");
  fs::create_directory_symlink(dir_ / "target", storage() / "backups/link");
  EXPECT_EQ(update_error_message(remove_backup_dir(storage() / "backups/link").error()),
            kIm + "invalid profile backup path");
  EXPECT_TRUE(fs::exists(dir_ / "target"));

  testing::write_file(dir_ / "source/a/b.txt", "b");
  fs::create_symlink("/etc/passwd", dir_ / "source/a/passwd");
  auto copied = restore_copy_tree(dir_ / "source", dir_ / "copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(update_error_message(copied.error()), kIm + "reparse point in app-owned data");
  // The source still holds the link, yet the error is EEXIST: an existing destination is refused
  // before the walk reaches a/passwd.
  auto existing = restore_copy_tree(dir_ / "source", dir_ / "target");
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), UpdateError::io_errno(EEXIST));
}

}  // namespace
}  // namespace brackmoor::updates
