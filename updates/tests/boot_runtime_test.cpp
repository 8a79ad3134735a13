/*
 * Checks how a start picks the runtime to open: each test builds a storage folder on disk, calls
 * select_boot_runtime and looks at the returned value and the files left behind. Small files carry
 * the state from one start to the next: active.json names the current release, pending.json a
 * wanted version, preparing-backup.json a backup in progress and trial.json a release not yet
 * confirmed. A pending version is looked up among the staged releases, so a release must be staged
 * before the start that should try it. A second call on the same storage plays the next start.
 */
#include "updates/boot_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "saved_work.h"
#include "storage_fixture.h"
#include "updates/deferred_notice.h"
#include "updates/profile_backup.h"
#include "updates/update_storage.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;

const std::string kIm = "invalid update metadata: ";
const std::string kBootId = "2f1e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

class BootRuntimeTest : public testing::StorageTest {
 protected:
  // The base fixture must run first, since the storage and the saved work are created in the
  // folders it provides.
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(ensure_update_storage(runtime_));
    testing::fill_saved_work(data());
  }

  SelectedRuntime baseline() const {
    return {runtime_.payload_folder, "1.0.0", std::nullopt, runtime_.payload_folder / "agent/engine",
            false};
  }
  // A boot id is expected only on a trial, because it marks the start that began the trial. The
  // agent path assumes that the release carries its own agent; tests without one replace that
  // field.
  SelectedRuntime release_of(const Pointer& pointer, bool trial) const {
    const fs::path folder = storage() / "releases" / pointer.directory;
    return {folder, pointer.version, trial ? std::optional<std::string>(kBootId) : std::nullopt,
            folder / "agent/engine", trial};
  }

  // Every file of the storage with its content, to see that nothing changed.
  std::map<std::string, std::string> storage_files() const {
    // Only regular files are compared, so an added or removed empty folder would go unnoticed. The
    // lock file is left out because taking the lock is no change of state.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(storage())) {
      if (entry.is_regular_file() && entry.path().filename() != "writer.lock") {
        files[entry.path().lexically_relative(storage()).string()] = testing::read_file(entry.path());
      }
    }
    return files;
  }
};

TEST_F(BootRuntimeTest, ThePendingReleaseStartsOnTrialAfterItsBackup) {
  const Pointer active = stage_with_agent("1.1.0", "#!/bin/sh\necho 1.1\n");
  ASSERT_TRUE(write_pointer(storage() / "active.json", active));
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), release_of(active, false));

  const Pointer staged = stage_with_agent("1.2.0", "#!/bin/sh\necho 1.2\n");
  // The pending file holds just a version. The folder and the manifest come from the pointer that
  // staging stored for that version.
  ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), release_of(staged, true));
  EXPECT_FALSE(fs::exists(storage() / "pending.json"));
  EXPECT_FALSE(fs::exists(storage() / "preparing-backup.json"));
  auto trial = read_trial_pointer(storage() / "trial.json");
  ASSERT_TRUE(trial);
  // The trial keeps the pointer that was active before it, which is what a rollback returns to.
  EXPECT_EQ(trial->previous, active);
  EXPECT_EQ(trial->manifest, staged.manifest);
  EXPECT_EQ(trial->boot_id, kBootId);
  // The name ends in a UUID, so the test checks its form and not a fixed value.
  EXPECT_TRUE(is_preparing_backup_name("1.2.0", trial->backup)) << trial->backup;
  EXPECT_TRUE(fs::exists(storage() / "backups" / trial->backup / "snapshot.json"));
  // A lower bound in Unix seconds: it shows that a real clock value was stored, not the exact
  // time.
  EXPECT_GT(trial->started_unix, 1'700'000'000U);

  // The trial never confirmed: the next start rolls it back first.
  testing::write_file(data() / "workspace.json", "trial work");
  // Another boot id stands for a new start. The rollback brings back the earlier release and also
  // the saved work, so the text written during the trial is gone.
  EXPECT_EQ(select_boot_runtime(runtime_, "next-boot"), release_of(active, false));
  EXPECT_EQ(testing::read_file(data() / "workspace.json"), "{\"chats\":[1,2,3]}");
  EXPECT_FALSE(fs::exists(storage() / "trial.json"));
}

TEST_F(BootRuntimeTest, BaselineAndReleasesWithoutTheirOwnAgent) {
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), baseline());
  const Pointer no_agent = stage("1.1.0", {{"frontend/index.html", "<html>1.1</html>"}});
  ASSERT_TRUE(write_pointer(storage() / "active.json", no_agent));
  // A release without an agent still supplies its own folder and version; only the agent falls
  // back to the one in the payload.
  SelectedRuntime expected = release_of(no_agent, false);
  expected.agent_path = runtime_.payload_folder / "agent/engine";
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), expected);

  // With no baseline agent described there is nothing to fall back to, so the runtime is still
  // selected but its agent path is empty.
  runtime_.descriptor.baseline_agent.reset();
  fs::remove(storage() / "active.json");
  SelectedRuntime none = baseline();
  none.agent_path.reset();
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), none);
}

// The failing rows of the decision table: the start stops, the storage
// stays as it was.
TEST_F(BootRuntimeTest, ADamagedPointerOrReleaseStopsTheStartAndChangesNothing) {
  const Pointer active = stage_with_agent("1.1.0", "#!/bin/sh\necho 1.1\n");
  const Pointer staged = stage_with_agent("1.2.0", "#!/bin/sh\necho 1.2\n");
  struct Row {
    const char* name;
    std::function<void()> set_up;
    std::string text;  // empty: Io "not found"
  };
  // The rows share one storage, so each set_up adds its damage to a repaired state and the end of
  // the loop takes it away again. An ASSERT inside a set_up leaves only that lambda, not the test.
  const std::vector<Row> rows{
      {"active.json not JSON", [&] { testing::write_file(storage() / "active.json", "{"); },
       kIm + "EOF while parsing an object at line 1 column 2"},
      {"active release folder deleted", [&] {
         ASSERT_TRUE(write_pointer(storage() / "active.json", active));
         fs::rename(storage() / "releases" / active.directory, dir_ / "moved");
       }, ""},
      {"a pending version that is not strict",
       [&] { ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2"})); },
       kIm + "version must be strict numeric semver"},
      {"a pending version with nothing staged",
       [&] { ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.9.0"})); }, ""},
      {"a staged pointer carrying another version", [&] {
         // The file is named for 1.3.0 but holds the pointer of 1.2.0. It stays in place after the
         // row, which is harmless as no later row asks for 1.3.0.
         ASSERT_TRUE(write_pointer(storage() / "staged/1.3.0.json", staged));
         ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.3.0"}));
       }, kIm + "pending pointer mismatch"},
      {"a staged release whose file changed", [&] {
         // The new content \"[]\" has two bytes, as has the \"{}\" put back after the row, so the
         // size alone would not reveal the change; the hash does.
         ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
         testing::write_file(storage() / "releases" / staged.directory / "data/pets/a.json", "[]");
       }, kIm + "file hash mismatch: data/pets/a.json"},
      {"a leftover backup name that is a path", [&] {
         // The name begins with the right version and a hyphen, but the rest climbs out of the
         // backups folder. It has to be refused before anything is deleted under that name.
         ASSERT_TRUE(write_preparing_backup(storage() / "preparing-backup.json",
                                            {"1.2.0", "1.2.0-../../profile"}));
       }, kIm + "unsafe preparing backup name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.set_up();
    // Taken after set_up, so the damage itself belongs to the state that must survive the failed
    // start.
    const auto files = storage_files();
    auto selected = select_boot_runtime(runtime_, kBootId);
    ASSERT_FALSE(selected);
    if (row.text.empty()) {
      EXPECT_EQ(selected.error(), UpdateError::io_errno(ENOENT));
    } else {
      EXPECT_EQ(update_error_message(selected.error()), row.text);
    }
    EXPECT_EQ(storage_files(), files);
    // Removing a file that does not exist is no error here, so the same cleanup fits every row.
    for (const char* name : {"active.json", "pending.json", "preparing-backup.json"}) {
      fs::remove(storage() / name);
    }
    if (fs::exists(dir_ / "moved")) fs::rename(dir_ / "moved", storage() / "releases" / active.directory);
    testing::write_file(storage() / "releases" / staged.directory / "data/pets/a.json", "{}");
  }

  // The pointer files are gone by now, so the 129-byte id is the only thing left to refuse.
  auto long_id = select_boot_runtime(runtime_, std::string(129, 'b'));
  ASSERT_FALSE(long_id);
  EXPECT_EQ(update_error_message(long_id.error()), kIm + "invalid boot id");
}

TEST_F(BootRuntimeTest, AFailedBackupDefersTheUpdateAndTellsOnce) {
  fs::create_directory(dir_ / "elsewhere");
  // A symbolic link inside the saved work makes the backup fail, and the failure names the entry,
  // vault.
  fs::create_directory_symlink(dir_ / "elsewhere", data() / "vault");
  stage_with_agent("1.2.0", "#!/bin/sh\necho 1.2\n");
  ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
  // The start still succeeds with the old version. Dropping pending.json keeps the next start from
  // running into the same failure again.
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), baseline());
  EXPECT_FALSE(fs::exists(storage() / "pending.json"));
  EXPECT_FALSE(fs::exists(storage() / "preparing-backup.json"));
  EXPECT_FALSE(fs::exists(storage() / "trial.json"));
  EXPECT_TRUE(fs::is_empty(storage() / "backups"));
  const std::string message =
      "The update could not prepare a safe backup. Your previous version has opened and your "
      "saved work is unchanged. invalid update metadata: unsafe app-owned backup entry: vault";
  // Compared byte for byte, including the two-space indent, the key order and the final newline.
  EXPECT_EQ(testing::read_file(storage() / "deferred-update.json"),
            "{\n  \"message\": \"" + message + "\",\n  \"version\": \"1.2.0\"\n}\n");
  // Reading the notice also removes it, so the second read finds none. A failed read would turn
  // into \"?\", which matches neither expectation.
  EXPECT_EQ(read_deferred_update_notice(runtime_).value_or("?"), message);
  EXPECT_EQ(read_deferred_update_notice(runtime_).value_or("?"), std::nullopt);
}

TEST_F(BootRuntimeTest, ALeftoverBackupIsRemovedInEveryUuidForm) {
  // One UUID in four spellings: without hyphens, in upper case, in braces and as a URN. Each must
  // count as a backup name, or the leftover folder would block or outlive the start.
  for (const std::string uuid : {"7c9e6679742540de944be07fc1f90ae7", "7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                                 "{7c9e6679-7425-40de-944b-e07fc1f90ae7}",
                                 "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7"}) {
    const std::string& text = uuid;
    SCOPED_TRACE(text);
    const std::string name = "1.2.0-" + text;
    testing::write_file(storage() / "backups" / name / "workspace.json", "half");
    ASSERT_TRUE(write_preparing_backup(storage() / "preparing-backup.json", {"1.2.0", name}));
    EXPECT_EQ(select_boot_runtime(runtime_, kBootId), baseline());
    EXPECT_FALSE(fs::exists(storage() / "backups" / name));
    EXPECT_FALSE(fs::exists(storage() / "preparing-backup.json"));
  }
  // Near misses: a UUID cut short, a backup of another version and one character too many.
  for (const char* name : {"1.2.0-7c9e6679", "1.2.1-7c9e6679-7425-40de-944b-e07fc1f90ae7",
                           "1.2.0-7c9e6679-7425-40de-944b-e07fc1f90ae7x"}) {
    EXPECT_FALSE(is_preparing_backup_name("1.2.0", name)) << name;
  }
}

// A crash after a rollback or a confirmation removed trial.json, before its
// backup went: the next start removes the backup, and only what has a
// backup's name and is a real folder.
TEST_F(BootRuntimeTest, ABackupLeftWithoutItsTrialIsRemovedAtTheNextStart) {
  const fs::path backups = storage() / "backups";
  // No pointer file mentions this folder; its name alone marks it as a backup to remove.
  testing::write_file(backups / "1.2.0-7c9e6679-7425-40de-944b-e07fc1f90ae7" / "files/1/a.bin", "half");
  testing::write_file(backups / "notes.txt", "kept");
  testing::write_file(backups / "1.2.0-draft" / "workspace.json", "kept");
  testing::write_file(dir_ / "elsewhere" / "workspace.json", "kept");
  // The link has a valid backup name, but it is not a real folder. Both the link and the files
  // behind it must stay.
  fs::create_directory_symlink(dir_ / "elsewhere", backups / "1.2.0-16fd2706-8baf-433b-82eb-8c7fada847da");
  EXPECT_EQ(select_boot_runtime(runtime_, kBootId), baseline());
  EXPECT_FALSE(fs::exists(backups / "1.2.0-7c9e6679-7425-40de-944b-e07fc1f90ae7"));
  EXPECT_TRUE(fs::exists(backups / "notes.txt"));
  EXPECT_TRUE(fs::exists(backups / "1.2.0-draft" / "workspace.json"));
  EXPECT_TRUE(fs::is_symlink(backups / "1.2.0-16fd2706-8baf-433b-82eb-8c7fada847da"));
  EXPECT_EQ(testing::read_file(dir_ / "elsewhere" / "workspace.json"), "kept");
}

// A start killed at a random moment of its backup or of a rollback: the
// next start completes or undoes what it began.
TEST_F(BootRuntimeTest, AStartKilledMidWayIsSettledByTheNextStart) {
  // 1,500 files in 30 folders, from 2,048 to 3,547 bytes each, give the backup and the rollback
  // many steps at which a kill can land.
  for (int i = 0; i < 1500; ++i) {
    testing::write_file(data() / "files" / std::to_string(i % 30) / (std::to_string(i) + ".bin"),
                        std::string(2048 + i, static_cast<char>('a' + i % 26)));
  }
  testing::copy_tree(data(), dir_ / "before");
  stage_with_agent("1.2.0", "#!/bin/sh\necho 1.2\n");
  // The fixed seed repeats the same delays in each run, though the step that a kill hits still
  // depends on the machine's speed.
  std::mt19937 random(20261217);
  auto run_killed = [&](std::chrono::microseconds after) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it does not run the exit handlers and buffered output it
    // inherited from the test process.
    if (child == 0) {
      const bool ok = select_boot_runtime(runtime_, "killed").has_value();
      ::_exit(ok ? 0 : 1);
    }
    std::this_thread::sleep_for(after);
    ::kill(child, SIGKILL);
    // The child may have finished before the kill. It stays a zombie until waitpid, so its pid
    // cannot pass to another process, and either ending is accepted.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
    run_killed(std::chrono::microseconds(random() % 400'000));
    // Killed before the trial began, the next start begins it; killed
    // after, the next start rolls the unconfirmed trial back.
    auto next = select_boot_runtime(runtime_, kBootId);
    ASSERT_TRUE(next) << update_error_message(next.error());
    EXPECT_FALSE(fs::exists(storage() / "preparing-backup.json"));
    // Holds on both paths: a backup only reads the saved work, and a rollback restores it.
    EXPECT_TRUE(testing::same_tree(dir_ / "before", data()));
    // No trial here means that the killed start had already begun one and this start undid it. The
    // version must then be made pending again, so that both paths reach the rollback part with a
    // trial running.
    if (!next->trial) {
      EXPECT_TRUE(fs::is_empty(storage() / "backups"));
      ASSERT_TRUE(write_pending_pointer(storage() / "pending.json", {"1.2.0"}));
      ASSERT_TRUE(select_boot_runtime(runtime_, kBootId).value_or(SelectedRuntime{}).trial);
    }
    // Exactly one backup, that of the running trial: a half-made one from the killed start must
    // not remain beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(storage() / "backups"), fs::directory_iterator()), 1);
    // The trial changes the saved work; a start killed during its rollback
    // is finished by the next one.
    testing::write_file(data() / "workspace.json", "trial work");
    // Removes 50 files (3, 33, up to 1473), so the rollback has to bring back missing files as
    // well as changed ones.
    fs::remove_all(data() / "files/3");
    run_killed(std::chrono::microseconds(random() % 400'000));
    auto after = select_boot_runtime(runtime_, kBootId);
    ASSERT_TRUE(after) << update_error_message(after.error());
    EXPECT_FALSE(after->trial);
    EXPECT_FALSE(fs::exists(storage() / "trial.json"));
    EXPECT_TRUE(fs::is_empty(storage() / "backups"));
    // The saved work is back at its first state, which the next round relies on.
    EXPECT_TRUE(testing::same_tree(dir_ / "before", data()));
  }
}

}  // namespace
}  // namespace brackmoor::updates
