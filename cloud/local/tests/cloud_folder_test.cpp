/*
 * Exercises the cloud folder on disk: its fixed layout, its creation, the limited read of a stored
 * file and the atomic write. The path tests need no folders, while the others work below a data
 * folder in a temporary directory. The tests of stored files first have the folders made, then
 * plant something at the path of the links file and check both the answer and what is left on
 * disk. With fault injection, two more act in the middle of a read and just before a new file gets
 * its name.
 */
#include "cloud/local/cloud_folder.h"

#include "cloud/local/local_steps.h"
#include "cloud/local/tests/local_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::cloud::local {
namespace {

using namespace testing;

using Names = std::vector<std::string>;
// 16 MiB. The limit is an argument of the read, so the test of a growing file can use a far
// smaller one.
constexpr std::uint64_t kStoredLimit = 16'777'216;

TEST(CloudFolderPaths, AreTheFourPathsBelowTheDataFolder) {
  const auto paths = CloudFolderPaths::from_data_folder("/home/u/.local/share/Brackmoor Live");
  EXPECT_EQ(paths.folder.native(), "/home/u/.local/share/Brackmoor Live/cloud-storage");
  EXPECT_EQ(paths.connections.native(), "/home/u/.local/share/Brackmoor Live/cloud-storage/connections.enc");
  EXPECT_EQ(paths.links.native(), "/home/u/.local/share/Brackmoor Live/cloud-storage/links.json");
  EXPECT_EQ(paths.temporary.native(), "/home/u/.local/share/Brackmoor Live/cloud-storage/temporary");
  EXPECT_EQ(outcome_of(check_cloud_folder_layout(paths)), "ok");
}

TEST(CloudFolderLayout, EachPathMustBeTheFolderJoinedWithItsName) {
  const auto good = CloudFolderPaths::from_data_folder("/data");
  struct Case {
    const char* what;
    // A pointer to member lets each row replace just one path of a good layout, so the outcome
    // depends on that path alone.
    fs::path CloudFolderPaths::*member;
    fs::path value;
    std::string outcome;
  };
  // Repeated separators do not make a different path, but ".." is not resolved: "x/../temporary"
  // is refused although its text leads back to the right folder.
  const Case cases[] = {
      {"repeated separators", &CloudFolderPaths::links, "/data//cloud-storage/links.json", "ok"},
      {"another name", &CloudFolderPaths::links, "/data/cloud-storage/links.json.bak", kStorageFailed},
      {"swapped names", &CloudFolderPaths::connections, "/data/cloud-storage/links.json", kStorageFailed},
      {"another folder", &CloudFolderPaths::temporary, "/other/cloud-storage/temporary", kStorageFailed},
      {"one level lower", &CloudFolderPaths::temporary, "/data/cloud-storage/x/temporary", kStorageFailed},
      {"through ..", &CloudFolderPaths::temporary, "/data/cloud-storage/x/../temporary", kStorageFailed},
      {"relative", &CloudFolderPaths::connections, "data/cloud-storage/connections.enc", kStorageFailed},
  };
  for (const Case& c : cases) {
    CloudFolderPaths paths = good;
    paths.*c.member = c.value;
    EXPECT_EQ(outcome_of(check_cloud_folder_layout(paths)), c.outcome) << c.what;
  }
}

// Only computes the paths; the data folder does not exist until a test makes it, so creation can
// be tested from nothing.
class CloudFolder : public ::testing::Test {
 protected:
  TempDir dir_;
  const CloudFolderPaths paths_ = CloudFolderPaths::from_data_folder(dir_ / "data");
};

TEST_F(CloudFolder, EnsureMakesTheMissingFoldersPrivateAndKeepsExistingOnes) {
  // With this umask a folder made with the usual 0777 would end up as 0755, so 0700 below shows
  // that the mode was asked for. The umask belongs to the whole process and is put back before any
  // check can end the test.
  const mode_t previous = ::umask(022);
  auto made = ensure_cloud_folder(paths_);
  ::umask(previous);
  ASSERT_EQ(outcome_of(made), "ok");
  EXPECT_EQ(mode_of(dir_ / "data"), 0700);
  EXPECT_EQ(mode_of(paths_.folder), 0700);
  EXPECT_EQ(mode_of(paths_.temporary), 0700);
  // A file inside shows that the second call keeps the existing folder and does not make it anew.
  write_plain(paths_.temporary / "kept", "x");
  EXPECT_EQ(outcome_of(ensure_cloud_folder(paths_)), "ok");
  EXPECT_EQ(names_in(paths_.temporary), (Names{"kept"}));
}

TEST_F(CloudFolder, EnsureRefusesLinksAndFilesWhereTheFoldersBelong) {
  make_folder(dir_ / "elsewhere");
  make_folder(paths_.folder);
  make_link(dir_ / "elsewhere", paths_.temporary);
  EXPECT_EQ(outcome_of(ensure_cloud_folder(paths_)), kStorageFailed);
  // The refusal must also come before anything is made through the link.
  EXPECT_TRUE(names_in(dir_ / "elsewhere").empty());

  fs::remove(paths_.temporary);
  write_plain(paths_.temporary, "not a folder");
  EXPECT_EQ(outcome_of(ensure_cloud_folder(paths_)), kStorageFailed);

  fs::remove_all(dir_ / "data");
  // The tree behind the link is complete, so the link in place of the data folder is the only
  // reason left to refuse.
  make_folder(dir_ / "real-data" / "cloud-storage" / "temporary");
  make_link(dir_ / "real-data", dir_ / "data");
  EXPECT_EQ(outcome_of(ensure_cloud_folder(paths_)), kStorageFailed);
}

class StoredFiles : public CloudFolder {
 protected:
  // EXPECT and not ASSERT, since gtest's fatal assertions return from the function and cannot be
  // used in a constructor.
  StoredFiles() { EXPECT_TRUE(ensure_cloud_folder(paths_)); }
  // The result has two layers: a failed read is an error, while a missing file is a success
  // without a value. A failure is recorded here before it turns into nullopt, so it cannot pass
  // for a missing file in a comparison.
  std::optional<std::string> read(std::uint64_t limit = kStoredLimit) {
    auto read = read_cloud_file_limited(paths_.links, limit);
    EXPECT_TRUE(read) << outcome_of(read);
    return read ? *read : std::nullopt;
  }
};

TEST_F(StoredFiles, AMissingFileIsNoneAndAFileOfTheLimitIsRead) {
  EXPECT_EQ(read(), std::nullopt);
  write_plain(paths_.links, "");
  // An empty file is an empty string, distinct from the nullopt of a missing one.
  EXPECT_EQ(read(), std::string());
  const std::string exact(kStoredLimit, '[');
  write_plain(paths_.links, exact);
  EXPECT_EQ(read(), exact);
  // One byte over the limit, 16,777,217 in all, refuses the whole file; no shortened content is
  // returned.
  write_plain(paths_.links, exact + "]");
  EXPECT_EQ(outcome_of(read_cloud_file_limited(paths_.links, kStoredLimit)), kStorageFailed);
}

TEST_F(StoredFiles, AnythingButARegularFileIsRefusedWithoutBeingOpened) {
  write_plain(dir_ / "target", "[]");
  struct Case {
    const char* what;
    // Puts the object at the path of the links file, which has to be free; the loop therefore
    // clears it after each case.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"link", [&] { make_link(dir_ / "target", paths_.links); }},
      {"dangling link", [&] { make_link(dir_ / "gone", paths_.links); }},
      // Opened for a blocking read, a FIFO without a writer never answers.
      {"fifo", [&] { make_fifo(paths_.links); }},
      {"socket", [&] { make_socket_file(paths_.links); }},
      {"folder", [&] { make_folder(paths_.links); }},
  };
  for (const Case& c : cases) {
    c.plant();
    EXPECT_EQ(outcome_of(read_cloud_file_limited(paths_.links, kStoredLimit)), kStorageFailed) << c.what;
    // Removes a link and not its target, and can remove the planted folder because it is empty.
    fs::remove(paths_.links);
  }
  EXPECT_EQ(read_plain(dir_ / "target"), "[]");
}

TEST_F(StoredFiles, TheFolderMustBeAChainOfRealFolders) {
  write_plain(paths_.links, "[]");
  // The files stay intact behind a link that takes the place of the data folder, so a plain open
  // by path would still succeed.
  fs::rename(dir_ / "data", dir_ / "real-data");
  make_link(dir_ / "real-data", dir_ / "data");
  EXPECT_EQ(outcome_of(read_cloud_file_limited(paths_.links, kStoredLimit)), kStorageFailed);
  EXPECT_EQ(outcome_of(write_cloud_file_atomically(paths_.links, "[1]")), kStorageFailed);
  EXPECT_EQ(read_plain(dir_ / "real-data" / "cloud-storage" / "links.json"), "[]");
  fs::remove(dir_ / "data");
  // A missing folder is an error that reads as not found, unlike a missing file in an existing
  // folder, which is a success without a value.
  EXPECT_TRUE(is_not_found(read_cloud_file_limited(paths_.links, kStoredLimit)));
  // The root has no file name, and the bare name in the next check has no absolute folder.
  EXPECT_EQ(outcome_of(read_cloud_file_limited("/", kStoredLimit)), kStorageFailed);
  EXPECT_EQ(outcome_of(write_cloud_file_atomically("links.json", "[]")), kStorageFailed);
}

TEST_F(StoredFiles, AWriteReplacesTheFileWholeAsAPrivateFile) {
  EXPECT_EQ(outcome_of(write_cloud_file_atomically(paths_.links, "[1, 2, 3, 4, 5]")), "ok");
  EXPECT_EQ(read_plain(paths_.links), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(mode_of(paths_.links), 0600);
  // Shorter than the 15 bytes before it: writing over the old file without cutting it would leave
  // a tail behind.
  EXPECT_EQ(outcome_of(write_cloud_file_atomically(paths_.links, "[]")), "ok");
  EXPECT_EQ(read(), "[]");
  // The listing also shows that no temporary file of either write remains.
  EXPECT_EQ(names_in(paths_.folder), (Names{"links.json", "temporary"}));
}

TEST_F(StoredFiles, AFailedRenameLeavesWhatWasThereAndNoTemporaryFile) {
  // A file cannot be renamed over a folder, so the write fails only at its last step, when the new
  // content is already on disk and has to be cleaned up.
  make_folder(paths_.links);
  write_plain(paths_.links / "inside", "x");
  auto written = write_cloud_file_atomically(paths_.links, "[]");
  EXPECT_EQ(outcome_of(written), kOperationFailed);
  EXPECT_EQ(names_in(paths_.folder), (Names{"links.json", "temporary"}));
  EXPECT_EQ(names_in(paths_.links), (Names{"inside"}));
}

#ifdef BRACKMOOR_FAULT_INJECTION

TEST_F(StoredFiles, AFileThatGrowsPastTheLimitWhileItIsReadIsRefused) {
  write_plain(paths_.links, std::string(1000, 'x'));
  ScopedLocalStepHook hook(change_at(LocalStep::BeforeContentRead, [&](const std::string&) {
    // Brings the file from 1000 to 1025 bytes, one over the limit of 1024, after it was opened
    // with an allowed size.
    std::ofstream out(paths_.links, std::ios::binary | std::ios::app);
    out << std::string(25, 'y');
  }));
  EXPECT_EQ(outcome_of(read_cloud_file_limited(paths_.links, 1024)), kStorageFailed);
}

TEST_F(StoredFiles, UntilTheRenameEveryReaderSeesTheOldFileWhole) {
  write_plain(paths_.links, "[\"old\"]");
  std::string seen;
  ScopedLocalStepHook hook(change_at(
      LocalStep::BeforePublish,
      [&](const std::string&) { seen = **read_cloud_file_limited(paths_.links, kStoredLimit); }, "links.json"));
  EXPECT_EQ(outcome_of(write_cloud_file_atomically(paths_.links, "[\"new\"]")), "ok");
  // Since `seen` starts empty, this also proves that the hook ran.
  EXPECT_EQ(seen, "[\"old\"]");
  EXPECT_EQ(read(), "[\"new\"]");
}

#endif

}  // namespace
}  // namespace brackmoor::cloud::local
