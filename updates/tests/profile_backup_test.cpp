/*
 * Runs create_profile_backup on real data folders and inspects the outcome from two sides: with
 * outside tools such as sqlite3, sha256sum and diff, and with verify_profile_backup. That way the
 * backup is not judged by the project's own reader alone. Another test puts one fault into each
 * data or backup folder and expects a refusal that leaves no snapshot.json, the file that marks a
 * backup as complete. The last test covers ensure_profile_parent_dirs, which makes the folders
 * above a path but keeps to the given root.
 */
#include "updates/profile_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "release_tool.h"
#include "saved_work.h"
#include "test_support.h"
#include "updates/backup_inventory.h"
#include "updates/digests.h"
#include "updates/pointer_files.h"
#include "updates/profile_backup_verification.h"

namespace brackmoor::updates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::command_output;

// sqlite3 prints one row per line with the columns joined by a bar. Sorting by path gives a fixed
// order, with upper case before lower case, which is why Local State leads the expected rows.
std::string rows_of(const fs::path& database) {
  return command_output("sqlite3 " + testing::shell_quoted(database.string()) +
                        " 'SELECT path,kind,bytes,hash FROM inventory ORDER BY path'");
}

TEST(ProfileBackup, CopiesEveryAppOwnedEntryAndIndexesIt) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path backup = dir / "1.1.0-b";
  // The expected rows, sizes and counts below mirror what this helper writes, so a change to it
  // has to be carried over to them.
  testing::fill_saved_work(data);
  ASSERT_TRUE(create_profile_backup(data, backup));

  const fs::path database = backup / "inventory.sqlite";
  EXPECT_EQ(command_output("sqlite3 " + database.string() + " 'PRAGMA application_id'"), "1364738635\n");
  EXPECT_EQ(command_output("sqlite3 " + database.string() + " 'PRAGMA user_version'"), "1\n");
  EXPECT_EQ(command_output("sqlite3 " + database.string() + " 'PRAGMA integrity_check'"), "ok\n");
  // An empty file still gets a digest, that of zero bytes, while a folder's hash column stays
  // blank.
  const std::string e3b = sha256_hex("");
  // Folders get rows of their own, so an empty one such as local-history/refs/empty is not lost.
  // The blob content is built with an explicit length of 11 because it holds a NUL; without the
  // length the string would end after its first 6 bytes.
  EXPECT_EQ(rows_of(database),
            "Local State|directory|0|\n"
            "Local State/prefs|file|1|" + sha256_hex("x") + "\n"
            "cloud-storage|directory|0|\n"
            "cloud-storage/links.json|file|2|" + sha256_hex("[]") + "\n"
            "local-history|directory|0|\n"
            "local-history/HEAD|file|21|" + sha256_hex("ref: refs/heads/main\n") + "\n"
            "local-history/objects|directory|0|\n"
            "local-history/objects/ab|directory|0|\n"
            "local-history/objects/ab/cdef|file|11|" + sha256_hex(std::string("blob 4\0abcd", 11)) + "\n"
            "local-history/refs|directory|0|\n"
            "local-history/refs/empty|directory|0|\n"
            "pets|directory|0|\n"
            "pets/index.json|file|11|" + sha256_hex("{\"pets\":[]}") + "\n"
            "project-work.sqlite|file|4096|" + sha256_hex(std::string(4096, 'p')) + "\n"
            "project-work.sqlite-shm|file|100|" + sha256_hex(std::string(100, 's')) + "\n"
            "project-work.sqlite-wal|file|0|" + e3b + "\n"
            "settings.json|file|20|" + sha256_hex("{\"selectedId\":\"cat\"}") + "\n"
            "workspace.json|file|17|" + sha256_hex("{\"chats\":[1,2,3]}") + "\n");

  auto snapshot = verify_profile_backup(backup);
  ASSERT_TRUE(snapshot) << update_error_message(snapshot.error());
  EXPECT_EQ(snapshot->entries.size(), 25U);
  EXPECT_EQ(snapshot->entries.at("workspace.json"),
            (SnapshotEntry{SnapshotFileEntry{sha256_hex("{\"chats\":[1,2,3]}"), 17}}));
  EXPECT_EQ(snapshot->entries.at("local-history"), SnapshotEntry{SnapshotIndexedDirectory{}});
  EXPECT_EQ(snapshot->entries.at("Local State"), SnapshotEntry{SnapshotIndexedDirectory{}});
  // at() throws for an unknown name, so this shows that the name is listed and recorded as absent,
  // which is not the same as being left out.
  EXPECT_EQ(snapshot->entries.at("cloud-storage/connections.enc"), std::nullopt);
  EXPECT_EQ(snapshot->entries.at("vault"), std::nullopt);
  // The catalog is what sha256sum and stat see of the closed database.
  EXPECT_EQ(command_output("sha256sum " + database.string()).substr(0, 64), snapshot->catalog->sha256);
  EXPECT_EQ(command_output("stat -c %s " + database.string()),
            std::to_string(snapshot->catalog->bytes) + "\n");
  // Matches the rows above: eight folders and ten files.
  EXPECT_EQ(snapshot->catalog->records, 18U);

  // The copies equal the originals; nothing else is in the backup.
  for (const char* name : {"workspace.json", "local-history", "cloud-storage", "pets", "Local State"}) {
    // diff -r exits with 0 only if both sides have the same names and contents. It ignores modes,
    // so those are checked separately below.
    EXPECT_EQ(testing::run_quiet({"diff", "-r", (data / name).string(), (backup / name).string()}), 0)
        << name;
  }
  EXPECT_FALSE(fs::exists(backup / "not-app-owned.txt"));
  // The data folder is private: copies 0600 in 0700 folders.
  EXPECT_EQ(testing::mode_of(backup), 0700U);
  EXPECT_EQ(testing::mode_of(backup / "workspace.json"), 0600U);
  EXPECT_EQ(testing::mode_of(backup / "local-history/objects/ab"), 0700U);
  EXPECT_EQ(testing::mode_of(backup / "cloud-storage"), 0700U);
  EXPECT_EQ(testing::mode_of(backup / "snapshot.json"), 0600U);
  // This walk sees the top level only; a leftover inside one of the folders compared above would
  // already have made diff fail.
  for (const auto& entry : fs::directory_iterator(backup)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST(ProfileBackup, AnEmptyDataFolderGivesTwentyFiveAbsentEntries) {
  TempDir dir;
  fs::create_directory(dir / "data");
  ASSERT_TRUE(create_profile_backup(dir / "data", dir / "b"));
  auto snapshot = verify_profile_backup(dir / "b");
  ASSERT_TRUE(snapshot);
  for (const auto& [name, entry] : snapshot->entries) EXPECT_EQ(entry, std::nullopt) << name;
  // Having nothing to save still yields a catalog: the database exists with no rows and is listed
  // beside the snapshot below.
  EXPECT_EQ(snapshot->catalog->records, 0U);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "b")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"inventory.sqlite", "snapshot.json"}));
  // The snapshot's pretty form: names in order, null for each absent entry.
  const std::string text = testing::read_file(dir / "b/snapshot.json");
  EXPECT_TRUE(text.starts_with("{\n  \"entries\": {\n    \"Local State\": null,\n")) << text;
  EXPECT_TRUE(text.ends_with("\n  }\n}\n")) << text;
}

// Each row puts one fault into an otherwise good data folder.
TEST(ProfileBackup, UnsafeOrChangingSavedWorkIsRefused) {
  struct Row {
    const char* name;
    // Takes both folders because the last row puts its fault on the backup side.
    std::function<void(const fs::path& data, const fs::path& backup)> fault;
    std::string text;  // the user text; empty: an Io error
  };
  const std::string im = "invalid update metadata: ";
  const std::vector<Row> rows{
      {"vault is a link", [](const fs::path& d, const fs::path&) {
         // The link's target lies outside the data folder, so following it would bring in content
         // the app's folder does not hold.
         fs::create_directory(d.parent_path() / "elsewhere");
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d / "vault");
       }, im + "unsafe app-owned backup entry: vault"},
      {"cloud-storage is a link", [](const fs::path& d, const fs::path&) {
         // The data stays reachable through the link, yet the backup is refused. The message names
         // an entry below the linked folder, so the folders leading to an entry are checked too.
         fs::rename(d / "cloud-storage", d.parent_path() / "cloud");
         fs::create_directory_symlink(d.parent_path() / "cloud", d / "cloud-storage");
       }, im + "unsafe app-owned backup entry: cloud-storage/connections.enc"},
      {"a link inside files", [](const fs::path& d, const fs::path&) {
         // The link sits two levels down, so the check has to reach every depth of a copied folder
         // and not just its top.
         fs::create_directories(d / "files/a");
         fs::create_symlink("/etc/passwd", d / "files/a/passwd");
       }, im + "symlink or reparse point in app-owned data"},
      {"a FIFO as workspace.json", [](const fs::path& d, const fs::path&) {
         fs::remove(d / "workspace.json");
         // A failed ASSERT leaves only this lambda; the loop would still go on to make the backup.
         ASSERT_EQ(::mkfifo((d / "workspace.json").c_str(), 0600), 0);
       }, im + "unsafe or oversized app-owned file"},
      {"a name that is not UTF-8", [](const fs::path& d, const fs::path&) {
         // The byte 0xFF never occurs in UTF-8, but Linux accepts it in a file name.
         testing::write_file(d / "images" / "\xff.png", "png");
       }, im + "unsafe profile path"},
      {"the backup folder exists", [](const fs::path&, const fs::path& b) {
         // Even an empty folder is refused, with EEXIST, so a new backup cannot mix with what an
         // earlier attempt left behind.
         fs::create_directory(b);
       }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    testing::fill_saved_work(dir / "data");
    // The order matters: the fault alters a data folder that is already filled, before the backup
    // looks at it.
    row.fault(dir / "data", dir / "b");
    auto made = create_profile_backup(dir / "data", dir / "b");
    ASSERT_FALSE(made);
    if (row.text.empty()) {
      EXPECT_EQ(made.error(), UpdateError::io_errno(EEXIST));
    } else {
      EXPECT_EQ(update_error_message(made.error()), row.text);
    }
    // Never complete: no snapshot.json was written.
    EXPECT_FALSE(fs::exists(dir / "b/snapshot.json"));
  }
}

TEST(ProfileBackup, ParentFoldersAreMadeOneLevelAtATimeOnlyBelowTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directory(root);
  // The path names a file to come: a and a/b are made, c.json itself is not.
  ASSERT_TRUE(ensure_profile_parent_dirs(root, root / "a/b/c.json"));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
  EXPECT_EQ(testing::mode_of(root / "a"), 0700U);
  EXPECT_FALSE(fs::exists(root / "a/b/c.json"));
  // The parent is the root itself, so there is nothing to make and the call succeeds.
  ASSERT_TRUE(ensure_profile_parent_dirs(root, root / "top.json"));

  testing::write_file(root / "file", "x");
  fs::create_directory_symlink(dir.path(), root / "link");
  const std::string im = "invalid update metadata: ";
  // The path with two dots begins with the root's own text, so comparing prefixes would let it
  // through, although it resolves to x.json beside the root. A path outside the root and a path
  // without a parent each get their own message.
  const std::vector<std::pair<fs::path, std::string>> rows{
      {root / "file/x.json", im + "unsafe profile restore parent"},
      {root / "link/x.json", im + "unsafe profile restore parent"},
      {root / "a/../../x.json", im + "unsafe profile restore parent"},
      {dir / "other/x.json", im + "profile restore path escaped root"},
      {"x.json", im + "profile path has no parent"},
  };
  for (const auto& [path, text] : rows) {
    auto made = ensure_profile_parent_dirs(root, path);
    ASSERT_FALSE(made) << path;
    EXPECT_EQ(update_error_message(made.error()), text) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "x.json"));
}

}  // namespace
}  // namespace brackmoor::updates
