/*
 * Runs the folder check and the file check against real entries in temporary folders: plain files,
 * folders, links, a FIFO and missing paths. Both are table tests in which a case prepares its
 * entry, names the path and gives the exact error text, with an empty text meaning success. Beyond
 * the answer, the tests look at the disk again, because the folder check may create only what is
 * missing and the file check may create nothing.
 */
#include "records/storage/storage_checks.h"

#include "common/os/tests/temp_dir.h"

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

// The system's message followed by its error number: 2 is ENOENT and 20 is ENOTDIR. The checks
// pass these through instead of using a text of their own.
constexpr std::string_view kNotFoundText = "No such file or directory (os error 2)";
constexpr std::string_view kNotADirectoryText = "Not a directory (os error 20)";

struct CheckCase {
  const char* name;
  // Runs against a folder made fresh for its case, so several cases can use the same names, such
  // as file or link, without meeting.
  std::function<fs::path(const TempDir&)> prepare;  // returns the path to check
  std::string error;                                // empty: success
};

TEST(EnsureStorageDirectory, CreatesMissingFoldersAndRefusesAnythingButARealOne) {
  const std::vector<CheckCase> cases = {
      {"missing several levels deep", [](const TempDir& dir) { return dir / "a" / "b" / "c"; }, ""},
      {"existing folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "data");
         return dir / "data";
       },
       ""},
      {"link to a real folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "target");
         fs::create_directory_symlink(dir / "target", dir / "link");
         return dir / "link";
       },
       std::string(kStoragePathNotRealDirectoryText)},
      {"dangling link",
       [](const TempDir& dir) {
         // The link exists even though its target does not, so lstat succeeds and the path is
         // refused as no directory. Were the link followed, the look would say missing and the
         // check would go on to create a folder.
         fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
         return dir / "dangling";
       },
       std::string(kStoragePathNotRealDirectoryText)},
      {"regular file",
       [](const TempDir& dir) {
         write_plain(dir / "file", "x");
         return dir / "file";
       },
       std::string(kStoragePathNotRealDirectoryText)},
      {"a parent is a file",
       [](const TempDir& dir) {
         // Looking below a plain file fails with ENOTDIR, not ENOENT, so the check answers the
         // system's text without trying to create anything.
         write_plain(dir / "file", "x");
         return dir / "file" / "data";
       },
       std::string(kNotADirectoryText)},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.prepare(dir);
    auto checked = ensure_storage_directory(path);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().text();
      // symlink_status does not follow links, so a link to a folder would not pass as the folder.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), common::CoreError::storage(std::string(c.error)));
    }
  }
}

TEST(EnsureStorageDirectory, LeavesRefusedLinksAndExistingFoldersAsTheyWere) {
  TempDir dir;
  fs::create_directory(dir / "data");
  // The file inside serves as a witness: it would be gone if the folder had been replaced or
  // emptied.
  write_plain(dir / "data" / "kept.txt", "kept");
  fs::create_directory_symlink(dir / "data", dir / "link");
  ASSERT_FALSE(ensure_storage_directory(dir / "link"));
  // The refused link was not replaced by a folder, and its target is untouched.
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  ASSERT_TRUE(ensure_storage_directory(dir / "data"));
  EXPECT_TRUE(fs::exists(dir / "data" / "kept.txt"));
}

TEST(EnsureRegularStorageFile, AcceptsOnlyARegularFileAndCreatesNothing) {
  const std::vector<CheckCase> cases = {
      {"regular file",
       [](const TempDir& dir) {
         write_plain(dir / "file", "x");
         return dir / "file";
       },
       ""},
      {"missing", [](const TempDir& dir) { return dir / "absent"; }, std::string(kNotFoundText)},
      {"folder",
       [](const TempDir& dir) {
         fs::create_directory(dir / "folder");
         return dir / "folder";
       },
       std::string(kStorageFileNotRegularText)},
      {"link to a regular file",
       [](const TempDir& dir) {
         // The target would pass on its own, so only the link can be the cause of the refusal.
         write_plain(dir / "file", "x");
         fs::create_symlink(dir / "file", dir / "link");
         return dir / "link";
       },
       std::string(kStorageFileNotRegularText)},
      {"fifo",
       [](const TempDir& dir) {
         ::mkfifo((dir / "fifo").c_str(), 0600);
         // The check only looks at the entry with lstat and never opens it, so a FIFO with no
         // partner at the other end cannot make it wait.
         return dir / "fifo";
       },
       std::string(kStorageFileNotRegularText)},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = c.prepare(dir);
    // Taken before the check and compared after it. For the missing case it is false both times,
    // which shows that the check created nothing; for the others the refused or accepted entry
    // must still be there.
    const bool existed = fs::exists(fs::symlink_status(path));
    auto checked = ensure_regular_storage_file(path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), common::CoreError::storage(std::string(c.error)));
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed);
  }
}

}  // namespace
}  // namespace brackmoor::records
