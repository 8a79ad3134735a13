/*
 * Builds a real backup folder with its SQLite inventory and a matching snapshot, then checks that
 * verification accepts it untouched and gives the expected result after one alteration. The files
 * are written first, then the rows; the database is finished and its catalog (hash, size and row
 * count) is taken last, because it describes the finished file. Commands such as sqlite3, dd and
 * sha256sum read or alter the backup independently of the code under test, so they must be
 * installed. The path and ownership rules are checked on plain strings, without a folder.
 */
#include "updates/backup_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "release_tool.h"
#include "test_support.h"
#include "updates/digests.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::command_output;

// Runs the SQL in a separate sqlite3 process, for reading and for altering. Query output keeps its
// final newline, which the expected strings include.
std::string sqlite3_cli(const fs::path& database, const std::string& sql) {
  return command_output("sqlite3 " + testing::shell_quoted(database.string()) + " " +
                      testing::shell_quoted(sql));
}

// A backup as the backup step makes it: a root file, a file under a folder
// that is only an ancestor, an indexed folder with a nested folder, and an
// entry that was absent.
class BackupInventoryTest : public ::testing::Test {
 public:
  // Runs before each test of the fixture. The table test calls build again for every row, so build
  // must also work on a fixture already used.
  void SetUp() override { build(); }

  // A fresh backup in a fresh folder.
  void build() {
    // backup() and database() are derived from dir_, so they move to the new folder at once, and
    // the old folder's object is destroyed here.
    dir_ = std::make_unique<TempDir>();
    files_ = {{"workspace.json", "{\"chats\":[]}"},
              {"cloud-storage/links.json", "[]"},
              {"local-history/objects/ab", "blob"},
              {"local-history/HEAD", "ref"}};
    for (const auto& [path, content] : files_) testing::write_file(backup() / path, content);
    fs::create_directories(backup() / "local-history/empty");
    // The snapshot's entries are assigned and not cleared first. That restores the keys a row may
    // have changed, but a key added by a row would carry over into the next ones.
    snapshot_.entries["workspace.json"] =
        SnapshotFileEntry{sha256_hex(files_["workspace.json"]), files_["workspace.json"].size()};
    snapshot_.entries["cloud-storage/links.json"] =
        SnapshotFileEntry{sha256_hex(files_["cloud-storage/links.json"]), 2};
    snapshot_.entries["local-history"] = SnapshotIndexedDirectory{};
    snapshot_.entries["pets"] = std::nullopt;

    auto connection = create_backup_inventory(database());
    ASSERT_TRUE(connection) << update_error_message(connection.error());
    for (const auto& [path, content] : files_) {
      ASSERT_TRUE(insert_inventory_row(*connection, path, "file", content.size(), sha256_hex(content)));
    }
    // Folders are recorded with size 0 and an empty hash; one of the rows below breaks this rule
    // on purpose.
    for (const char* folder : {"local-history", "local-history/objects", "local-history/empty"}) {
      ASSERT_TRUE(insert_inventory_row(*connection, folder, "directory", 0, ""));
    }
    ASSERT_TRUE(insert_inventory_ancestor(*connection, "cloud-storage"));
    // The repeat is deliberate: files sharing a parent name it more than once, and the second
    // insert must succeed without adding a row.
    ASSERT_TRUE(insert_inventory_ancestor(*connection, "cloud-storage"));
    auto records = finish_backup_inventory(*connection);
    ASSERT_TRUE(records);
    // Four files, three folders and one ancestor, which is counted once although it was inserted
    // twice.
    EXPECT_EQ(*records, 8U);
    recatalog();
  }

  fs::path backup() const { return *dir_ / "1.1.0-b"; }
  fs::path database() const { return backup() / "inventory.sqlite"; }

  // The catalog of the database as it now is.
  void recatalog() {
    // Hashes the file as it is on disk, so it has to run after the last change to the database. An
    // ASSERT failing in this helper leaves only the helper, not the test that called it.
    auto digest = hash_regular_file(database());
    ASSERT_TRUE(digest);
    const std::string count = sqlite3_cli(database(), "SELECT COUNT(*) FROM inventory");
    // Rows that edit the database call this again so that its hash, size and count match once
    // more; otherwise verification would stop at the changed file and not reach the rule being
    // tested. stoull stops at the newline after the number.
    snapshot_.catalog = Catalog{*digest, fs::file_size(database()), std::stoull(count)};
  }

  std::unique_ptr<TempDir> dir_;
  std::map<std::string, std::string> files_;
  ProfileSnapshot snapshot_;
};

TEST_F(BackupInventoryTest, AnIndependentReaderSeesTheDatabaseAsWritten) {
  EXPECT_EQ(sqlite3_cli(database(), "PRAGMA application_id"), "1364738635\n");
  EXPECT_EQ(sqlite3_cli(database(), "PRAGMA user_version"), "1\n");
  EXPECT_EQ(sqlite3_cli(database(), "PRAGMA integrity_check"), "ok\n");
  // SQLite keeps the application id in bytes 68 to 71 of the file, high byte first: head keeps 72
  // bytes and tail the last four. These letters are the number queried above, 0x5158424B.
  EXPECT_EQ(command_output("head -c 72 " + database().string() + " | tail -c 4"), "QXBK");
  // The order is by byte value, so HEAD comes before the lower-case names. A folder's hash is
  // empty, hence the bar at the end of its line.
  EXPECT_EQ(sqlite3_cli(database(), "SELECT path,kind,bytes,hash FROM inventory ORDER BY path"),
            "cloud-storage|directory|0|\n"
            "cloud-storage/links.json|file|2|" + sha256_hex("[]") + "\n"
            "local-history|directory|0|\n"
            "local-history/HEAD|file|3|" + sha256_hex("ref") + "\n"
            "local-history/empty|directory|0|\n"
            "local-history/objects|directory|0|\n"
            "local-history/objects/ab|file|4|" + sha256_hex("blob") + "\n"
            "workspace.json|file|12|" + sha256_hex("{\"chats\":[]}") + "\n");
  // Sizes are stored as text, so 12 and 012 are different values in the table; two rows of the
  // next test depend on that.
  EXPECT_EQ(sqlite3_cli(database(), "SELECT typeof(bytes) FROM inventory LIMIT 1"), "text\n");
  // The catalog equals what sha256sum and stat see.
  EXPECT_EQ(command_output("sha256sum " + database().string()).substr(0, 64), snapshot_.catalog->sha256);
  EXPECT_EQ(command_output("stat -c %s " + database().string()),
            std::to_string(snapshot_.catalog->bytes) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(database().c_str(), &st), 0);
  // The inventory is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  auto again = create_backup_inventory(database());
  ASSERT_FALSE(again);
  // Creating an inventory over an existing one is refused, which is why build always starts in a
  // new folder.
  EXPECT_EQ(again.error(), UpdateError::io_errno(EEXIST));

  // A regular file of this name is allowed at the top of a backup without a row of its own. A
  // folder of the same name is refused below.
  testing::write_file(backup() / "snapshot.json", "{}");
  auto verified = verify_backup_inventory(backup(), snapshot_);
  EXPECT_TRUE(verified) << update_error_message(verified.error());
}

// Each row alters the backup as a fault or an intruder would; the first
// failing step names it.
TEST_F(BackupInventoryTest, AlteredBackupsAreRefusedWithTheirText) {
  struct Row {
    const char* name;
    std::function<void(BackupInventoryTest&)> alter;
    // Empty means the altered backup must still be accepted.
    std::string text;  // the user text
  };
  const std::string db = "invalid update metadata: ";
  const std::vector<Row> rows{
      {"no catalog", [](BackupInventoryTest& t) { t.snapshot_.catalog.reset(); }, db + "missing backup catalog"},
      {"a byte of the database changed by dd",
       [](BackupInventoryTest& t) {
         // Byte 100 is the first after SQLite's file header and holds the type of the first page,
         // which is not zero in a valid database, so writing a zero surely changes the file.
         // notrunc keeps the rest of it.
         testing::run_quiet({"dd", "if=/dev/zero", "of=" + t.database().string(), "bs=1", "count=1",
                             "seek=100", "conv=notrunc"});
       },
       db + "backup inventory is incomplete or changed"},
      {"the database as a link",
       [](BackupInventoryTest& t) {
         // The link leads to the unchanged database, so the hash would still match and only the
         // file type is wrong.
         fs::rename(t.database(), *t.dir_ / "moved.sqlite");
         fs::create_symlink(*t.dir_ / "moved.sqlite", t.database());
       },
       db + "backup inventory is incomplete or changed"},
      {"user version 2",
       [](BackupInventoryTest& t) {
         sqlite3_cli(t.database(), "PRAGMA user_version=2");
         t.recatalog();
       },
       db + "unsupported backup inventory"},
      {"one record more in the catalog", [](BackupInventoryTest& t) { ++t.snapshot_.catalog->records; },
       db + "backup inventory count mismatch"},
      {"an absent entry that exists",
       [](BackupInventoryTest& t) { fs::create_directory(t.backup() / "pets"); },
       db + "backup contains an entry recorded as absent"},
      {"a root size with a leading zero",
       [](BackupInventoryTest& t) {
         // The file really has 12 bytes, so the number is right and only its spelling is wrong.
         // For a root file that is enough to refuse it.
         sqlite3_cli(t.database(), "UPDATE inventory SET bytes='012' WHERE path='workspace.json'");
         t.recatalog();
       },
       db + "backup root file record mismatch"},
      {"a size with a leading zero inside an indexed folder is fine",
       [](BackupInventoryTest& t) {
         // The counterpart to the case above: inside an indexed folder the size counts as a
         // number, and +0003 equals the 3 bytes of the file.
         sqlite3_cli(t.database(), "UPDATE inventory SET bytes='+0003' WHERE path='local-history/HEAD'");
         t.recatalog();
       },
       ""},
      {"a legacy entry beside a catalog",
       [](BackupInventoryTest& t) { t.snapshot_.entries["local-history"] = SnapshotDirectory{}; },
       db + "mixed backup formats"},
      {"a stray file at the top",
       [](BackupInventoryTest& t) { testing::write_file(t.backup() / "stray.txt", "x"); },
       db + "unowned path in backup inventory"},
      {"a stray file inside the indexed folder",
       [](BackupInventoryTest& t) { testing::write_file(t.backup() / "local-history/stray", "x"); },
       db + "extra file or directory in backup"},
      {"a folder named snapshot.json",
       [](BackupInventoryTest& t) { fs::create_directory(t.backup() / "snapshot.json"); },
       db + "invalid backup metadata file"},
      {"a link inside the indexed folder",
       [](BackupInventoryTest& t) { fs::create_symlink("/etc/passwd", t.backup() / "local-history/link"); },
       db + "backup contains a symlink or special file"},
      {"a file changed by dd",
       [](BackupInventoryTest& t) {
         // The file keeps its 4 bytes and only the first one changes, so the size alone would not
         // show it.
         testing::run_quiet({"dd", "if=/dev/zero", "of=" + (t.backup() / "local-history/objects/ab").string(),
                             "bs=1", "count=1", "conv=notrunc"});
       },
       db + "backup file is incomplete or changed"},
      {"a row deleted in sqlite3",
       [](BackupInventoryTest& t) {
         // The file stays on disk without a row, so it is found as extra; the next case removes
         // the file and keeps the row.
         sqlite3_cli(t.database(), "DELETE FROM inventory WHERE path='local-history/objects/ab'");
         t.recatalog();
       },
       db + "extra file or directory in backup"},
      {"a file deleted from the backup",
       [](BackupInventoryTest& t) { fs::remove(t.backup() / "local-history/objects/ab"); },
       db + "missing backup file or directory"},
      {"a row of a root file missing",
       [](BackupInventoryTest& t) {
         // The new catalog counts 7 rows and agrees with the table, so the fault shows only when
         // the root file's row is looked up.
         sqlite3_cli(t.database(), "DELETE FROM inventory WHERE path='workspace.json'");
         t.recatalog();
       },
       db + "backup inventory: query returned no rows"},
      {"a folder row holding a size",
       [](BackupInventoryTest& t) {
         sqlite3_cli(t.database(), "UPDATE inventory SET bytes='1' WHERE path='local-history/empty'");
         t.recatalog();
       },
       db + "invalid backup directory record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives the row an undamaged backup and catalog, whatever the row before it did.
    build();
    row.alter(*this);
    auto verified = verify_backup_inventory(backup(), snapshot_);
    if (row.text.empty()) {
      EXPECT_TRUE(verified) << update_error_message(verified.error());
    } else {
      ASSERT_FALSE(verified);
      EXPECT_EQ(update_error_message(verified.error()), row.text);
    }
  }
}

TEST(BackupInventoryPaths, RelativePathsAndOwnership) {
  EXPECT_EQ(inventory_relative_path("/b/x", "/b/x/local-history/a").value_or(""), "local-history/a");
  EXPECT_EQ(inventory_relative_path("/b/x/", "/b/x/a").value_or(""), "a");
  // The root itself gives an empty path, so the fallback is a question mark; with an empty
  // fallback an error would look like success.
  EXPECT_EQ(inventory_relative_path("/b/x", "/b/x").value_or("?"), "");
  EXPECT_EQ(inventory_relative_path("/b/x", "/b/y/a").error(),
            UpdateError::invalid_metadata("backup path escaped root"));
  // The byte 0xFF cannot occur in UTF-8, so this name is refused although it lies under the root.
  EXPECT_EQ(inventory_relative_path("/b/x", "/b/x/a/\xff").error(),
            UpdateError::invalid_metadata("unsafe profile path"));
  EXPECT_EQ(inventory_relative_path("/b/x", "/b/x/a\\b").error(),
            UpdateError::invalid_metadata("unsafe profile path"));

  ProfileSnapshot snapshot;
  snapshot.entries["cloud-storage/links.json"] = SnapshotFileEntry{};
  snapshot.entries["local-history"] = SnapshotIndexedDirectory{};
  snapshot.entries["pets"] = std::nullopt;
  // Ownership reaches upwards from a file entry to its parent folder, and downwards from an
  // indexed folder to paths at greater depth.
  for (const char* owned : {"cloud-storage", "cloud-storage/links.json", "local-history",
                            "local-history/a/b"}) {
    EXPECT_TRUE(is_owned_backup_path(owned, snapshot)) << owned;
  }
  // An entry recorded as absent owns nothing, a file entry owns nothing beneath it, and names
  // match only as whole components: local-historyx merely begins like an indexed folder.
  for (const char* unowned : {"pets", "cloud-storage/other", "cloud", "local-historyx",
                              "cloud-storage/links.json/x"}) {
    EXPECT_FALSE(is_owned_backup_path(unowned, snapshot)) << unowned;
  }
}

}  // namespace
}  // namespace brackmoor::updates
