/*
 * Opens database files through the store opener and checks both its answer and the disk. A table
 * of cases covers accepted paths, which are then written to, closed and read back with the sqlite
 * command line, and refused paths, which must give an exact error text. The remaining tests cover
 * a relative path, a dangling link whose target must stay absent, and the journal mode, which the
 * opener must leave at SQLite's default.
 */
#include "records/storage/store_file.h"

#include "common/os/tests/temp_dir.h"
#include "common/sqlite/tests/support/sqlite_cli.h"
#include "records/storage/storage_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using common::sqlite::testing::sqlite_cli_output;

// One path to open and its outcome. The created field is used only when the error is empty;
// refused cases leave it blank.
struct OpenCase {
  const char* name;
  std::function<fs::path(const TempDir&)> prepare;  // returns the path to open
  std::string error;                                // empty: opens
  fs::path created;                                 // relative to the folder: the file that must exist after
};

TEST(OpenSqliteStoreFile, OpensRegularFilesAndRefusesEverythingElse) {
  const std::vector<OpenCase> cases = {
      {"new file", [](const TempDir& dir) { return dir / "store.sqlite"; }, "", "store.sqlite"},
      {"existing database",
       [](const TempDir& dir) {
         // A real database with a table of its own, so the later write has to work on existing
         // content and not just on a new file.
         sqlite_cli_output(dir / "store.sqlite", "CREATE TABLE kept(x)");
         return dir / "store.sqlite";
       },
       "", "store.sqlite"},
      {"through a linked folder",
       [](const TempDir& dir) {
         // Links are refused only at the file name. A linked parent folder is resolved to its real
         // path first, so linked/store.sqlite ends up as real/store.sqlite.
         fs::create_directory(dir / "real");
         fs::create_directory_symlink(dir / "real", dir / "linked");
         return dir / "linked" / "store.sqlite";
       },
       "", "real/store.sqlite"},
      {"no file name", [](const TempDir& dir) { return dir.path() / ""; }, std::string(kDatabasePathNoFileText), ""},
      {"empty path", [](const TempDir&) { return fs::path(); }, std::string(kDatabasePathNoFileText), ""},
      {"missing folder", [](const TempDir& dir) { return dir / "absent" / "store.sqlite"; },
       "No such file or directory (os error 2)", ""},
      {"folder at the path",
       [](const TempDir& dir) {
         fs::create_directory(dir / "store.sqlite");
         return dir / "store.sqlite";
       },
       std::string(kDatabasePathNotRegularText), ""},
      {"link to a regular file",
       [](const TempDir& dir) {
         // SQLite accepts an empty file as an empty database, so this open would succeed if the
         // link were followed.
         write_plain(dir / "elsewhere.sqlite", "");
         fs::create_symlink(dir / "elsewhere.sqlite", dir / "store.sqlite");
         return dir / "store.sqlite";
       },
       std::string(kDatabasePathNotRegularText), ""},
      {"dangling link",
       [](const TempDir& dir) {
         fs::create_symlink(dir / "nowhere.sqlite", dir / "store.sqlite");
         return dir / "store.sqlite";
       },
       std::string(kDatabasePathNotRegularText), ""},
      {"fifo",
       [](const TempDir& dir) {
         ::mkfifo((dir / "store.sqlite").c_str(), 0600);
         // Refused by the look before the open, so SQLite never gets to open the FIFO.
         return dir / "store.sqlite";
       },
       std::string(kDatabasePathNotRegularText), ""},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.prepare(dir);
    auto connection = open_sqlite_store_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(connection) << connection.error().text();
      // Opening alone may leave the database unwritten, so a table and a row are added to prove
      // that the connection can write.
      ASSERT_TRUE(connection->execute("CREATE TABLE IF NOT EXISTS written(x); INSERT INTO written VALUES (1)"));
      ASSERT_TRUE(connection->close());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / c.created)));
      // Reads through the resolved path, so the row must have landed in the expected file and not
      // merely somewhere the connection could reach.
      EXPECT_EQ(sqlite_cli_output(dir.path() / c.created, "SELECT count(*) FROM written"), "1\n");
    } else {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error(), common::CoreError::storage(std::string(c.error)));
    }
  }
  // A refused dangling link never creates its target.
  TempDir dir;
  fs::create_symlink(dir / "nowhere.sqlite", dir / "store.sqlite");
  ASSERT_FALSE(open_sqlite_store_file(dir / "store.sqlite"));
  EXPECT_FALSE(fs::exists(dir / "nowhere.sqlite"));
}

TEST(OpenSqliteStoreFile, ResolvesARelativePathAgainstTheWorkingFolder) {
  TempDir dir;
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // since a failed ASSERT returns at once and would leave later tests in a deleted folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // A bare name has an empty parent path, which the opener turns into "." and then resolves to the
  // working folder.
  auto connection = open_sqlite_store_file("store.sqlite");
  fs::current_path(before);
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_TRUE(fs::is_regular_file(dir / "store.sqlite"));
}

TEST(OpenSqliteStoreFile, SetsNoPragmaOfItsOwn) {
  TempDir dir;
  auto connection = open_sqlite_store_file(dir / "store.sqlite");
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_TRUE(connection->execute("CREATE TABLE t(x)"));
  ASSERT_TRUE(connection->close());
  // WAL mode is stored in the database file, so a switch made by the opener would still show here
  // as wal. The table created above makes sure the file has a header to hold it.
  EXPECT_EQ(sqlite_cli_output(dir / "store.sqlite", "PRAGMA journal_mode"), "delete\n");
}

}  // namespace
}  // namespace brackmoor::records
