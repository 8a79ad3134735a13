/*
 * Checks which backups verify_profile_backup accepts, for both formats: the indexed one made by
 * create_profile_backup and the legacy one made by a separate tool. check_rows makes a good backup
 * for each row, puts in one fault and compares the user text. Each table begins with an unspoiled
 * backup that must pass, so the refusals after it can be put down to their faults. The remaining
 * tests cover a legacy backup of an empty folder and entry_exists.
 */
#include "updates/profile_backup_verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "release_tool.h"
#include "saved_work.h"
#include "test_support.h"
#include "updates/profile_backup.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parses the file without verifying the backup. A function that returns a value cannot use ASSERT,
// so a failed parse is reported and an empty snapshot is handed back.
ProfileSnapshot snapshot_at(const fs::path& backup) {
  auto snapshot = read_profile_snapshot(testing::read_file(backup / "snapshot.json"));
  EXPECT_TRUE(snapshot);
  return snapshot.value_or(ProfileSnapshot{});
}

// The changed snapshot goes through the normal writer, so the file stays well formed and the fault
// lies in its content alone.
void rewrite_snapshot(const fs::path& backup, const std::function<void(ProfileSnapshot&)>& change) {
  ProfileSnapshot snapshot = snapshot_at(backup);
  change(snapshot);
  ASSERT_TRUE(write_profile_snapshot(backup / "snapshot.json", snapshot));
}

struct Row {
  const char* name;
  std::function<void(const fs::path& backup)> fault;
  std::string text;  // the user text; empty: the backup passes
};

// Each row gets a fresh folder, and make runs before the fault. The backup path must not exist
// yet, since create_profile_backup refuses a folder that is already there. A spoiled backup that
// verifies ends the whole loop, while a wrong text fails just its own row.
void check_rows(const std::vector<Row>& rows, const std::function<void(const fs::path&)>& make) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path backup = dir / "backup";
    make(backup);
    row.fault(backup);
    auto verified = verify_profile_backup(backup);
    if (row.text.empty()) {
      EXPECT_TRUE(verified) << update_error_message(verified.error());
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(update_error_message(verified.error()), row.text);
    }
  }
}

const std::string kIm = "invalid update metadata: ";

TEST(ProfileBackupVerification, IndexedBackupsAndTheirSnapshot) {
  auto make = [](const fs::path& backup) {
    // The data folder belongs to this lambda alone, so verification later is given nothing but the
    // backup.
    TempDir data;
    testing::fill_saved_work(data.path());
    ASSERT_TRUE(create_profile_backup(data.path(), backup));
  };
  const std::vector<Row> rows{
      {"as made", [](const fs::path&) {}, ""},
      {"the backup folder is a link", [](const fs::path& b) {
         // The link leads to a complete, good backup, so the refusal is about the link alone.
         fs::rename(b, b.string() + "-real");
         fs::create_directory_symlink(b.string() + "-real", b);
       }, kIm + "invalid profile backup directory"},
      {"snapshot.json over its limit", [](const fs::path& b) {
         // One byte more than 64 MiB, which is 67,108,864 bytes. The file is extended without
         // writing that much data.
         fs::resize_file(b / "snapshot.json", 67'108'865);
       }, kIm + "invalid pointer file"},
      {"snapshot.json a link", [](const fs::path& b) {
         fs::rename(b / "snapshot.json", b.parent_path() / "s.json");
         fs::create_symlink(b.parent_path() / "s.json", b / "snapshot.json");
       }, kIm + "invalid pointer file"},
      {"snapshot.json not JSON", [](const fs::path& b) { testing::write_file(b / "snapshot.json", "{\n  x"); },
       kIm + "key must be a string at line 2 column 3"},
      {"no local-history entry", [](const fs::path& b) {
         // The set of names must match exactly: one missing here and one extra in the next row
         // give the same refusal.
         rewrite_snapshot(b, [](ProfileSnapshot& s) { s.entries.erase("local-history"); });
       }, kIm + "incomplete profile backup snapshot"},
      {"one name more", [](const fs::path& b) {
         rewrite_snapshot(b, [](ProfileSnapshot& s) { s.entries["custom-pets"] = std::nullopt; });
       }, kIm + "incomplete profile backup snapshot"},
      {"a legacy folder entry beside the catalog", [](const fs::path& b) {
         // A legacy folder entry carries its own list of files, while an indexed one relies on the
         // catalog, so one snapshot may not hold both kinds.
         rewrite_snapshot(b, [](ProfileSnapshot& s) { s.entries["pets"] = SnapshotDirectory{}; });
       }, kIm + "mixed backup formats"},
      {"a stray file", [](const fs::path& b) { testing::write_file(b / "pets/stray", "x"); },
       kIm + "extra file or directory in backup"},
  };
  check_rows(rows, make);

  TempDir dir;
  fs::create_directory(dir / "empty");
  auto missing = verify_profile_backup(dir / "empty");
  ASSERT_FALSE(missing);
  // Without a snapshot.json the result is the plain ENOENT error, not one of the metadata texts.
  EXPECT_EQ(missing.error(), UpdateError::io_errno(ENOENT));
}

TEST(ProfileBackupVerification, LegacyBackupsFromTheIndependentWriter) {
  // The independent writer makes one backup; each row spoils its own copy.
  TempDir written;
  {
    TempDir data;
    testing::fill_saved_work(data.path());
    // The nested folders give the rows below a place for faults deeper than the top level.
    fs::create_directories(data / "files/deep/er");
    testing::write_file(data / "files/deep/er/a.txt", "deep");
    testing::release_tool({"legacy-backup", data.path().string(), (written / "backup").string()});
  }
  auto make = [&written](const fs::path& backup) {
    // Links are copied as links, so the copy has the same kinds of entries as the original.
    fs::copy(written / "backup", backup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  const std::vector<Row> rows{
      {"as written", [](const fs::path&) {}, ""},
      {"with a catalog-only entry", [](const fs::path& b) {
         // The name alone is the fault, even when recorded as absent: a legacy snapshot lists 24
         // names, an indexed one 25.
         rewrite_snapshot(b, [](ProfileSnapshot& s) { s.entries["local-history"] = std::nullopt; });
       }, kIm + "incomplete profile backup snapshot"},
      {"an indexed folder entry", [](const fs::path& b) {
         rewrite_snapshot(b, [](ProfileSnapshot& s) { s.entries["pets"] = SnapshotIndexedDirectory{}; });
       }, kIm + "missing backup catalog"},
      {"an upper-case digest", [](const fs::path& b) {
         rewrite_snapshot(b, [](ProfileSnapshot& s) {
           // The message is about the form of the digest, not about content that differs, so
           // upper-case hex is refused as such.
           auto& file = std::get<SnapshotFileEntry>(*s.entries["workspace.json"]);
           file.sha256[0] = 'A';
         });
       }, kIm + "invalid backup hash"},
      {"a changed file", [](const fs::path& b) {
         // Overwrites the first byte with a zero and keeps the length, because notrunc stops dd
         // from cutting the file. The size still matches, so only the digest can show the change.
         testing::run_quiet({"dd", "if=/dev/zero", "of=" + (b / "settings.json").string(), "bs=1",
                             "count=1", "conv=notrunc"});
       }, kIm + "backup file is incomplete"},
      {"a folder holding one file more", [](const fs::path& b) {
         testing::write_file(b / "files/deep/b.txt", "more");
       }, kIm + "backup directory inventory mismatch"},
      {"a link inside a folder", [](const fs::path& b) {
         fs::create_symlink("/etc/passwd", b / "files/deep/passwd");
       }, kIm + "backup contains a reparse point"},
      {"an entry recorded absent that exists", [](const fs::path& b) {
         // The folder is empty, but its mere presence contradicts the null in the snapshot.
         fs::create_directory(b / "vault");
       }, kIm + "backup contains an entry recorded as absent"},
      {"a stray file at the top", [](const fs::path& b) { testing::write_file(b / "stray", "x"); },
       kIm + "backup inventory mismatch"},
      {"an inventory.sqlite", [](const fs::path& b) { testing::write_file(b / "inventory.sqlite", ""); },
       kIm + "backup inventory mismatch"},
      {"a link at the top", [](const fs::path& b) { fs::create_symlink("/etc", b / "etc"); },
       kIm + "backup contains a symlink or special file"},
  };
  check_rows(rows, make);
}

TEST(ProfileBackupVerification, ALegacyBackupOfNothingHoldsOnlyItsSnapshot) {
  TempDir dir;
  fs::create_directory(dir / "data");
  // Only a links.json: its folder joins the expected paths.
  testing::write_file(dir / "data2/cloud-storage/links.json", "[]");
  // The tool takes pairs of source and destination, so one call makes both backups.
  testing::release_tool({"legacy-backup", (dir / "data").string(), (dir / "b").string(),
                         (dir / "data2").string(), (dir / "b2").string()});
  auto snapshot = verify_profile_backup(dir / "b");
  ASSERT_TRUE(snapshot) << update_error_message(snapshot.error());
  EXPECT_EQ(snapshot->entries.size(), 24U);
  EXPECT_FALSE(snapshot->catalog);

  EXPECT_TRUE(verify_profile_backup(dir / "b2"));
}

TEST(ProfileBackupVerification, EntryExists) {
  TempDir dir;
  testing::write_file(dir / "file", "x");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(entry_exists(dir / "file"), true);
  // The link itself counts, not its missing target. Otherwise a dangling link could pass for an
  // absent entry.
  EXPECT_EQ(entry_exists(dir / "dangling"), true);
  EXPECT_EQ(entry_exists(dir / "missing"), false);
  // A path below a regular file cannot exist, and this is answered with false instead of an error.
  EXPECT_EQ(entry_exists(dir / "file/below"), false);
}

}  // namespace
}  // namespace brackmoor::updates
