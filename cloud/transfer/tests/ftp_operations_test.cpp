/*
 * Runs whole operations against pyftpdlib serving a temporary folder, and checks both the returned
 * outcome and what is left on disk. Every call opens its own session, so the calls of one test
 * affect each other through the files alone. The fixture lays out the folder, starts the server
 * and builds requests, which the tests then complete with content, an expected revision or a
 * cancel probe. One test runs its own server instead, because it needs an account with fewer
 * rights.
 */
#include "cloud/transfer/ftp_operations.h"

#include "cloud/ftp/tests/peers.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace brackmoor::cloud::transfer {
namespace {

namespace fs = std::filesystem;

// The form a revision takes: the file clock's time moved to the system clock and cut to whole
// seconds, so 12.9 s after the epoch gives "12". Throws when the file does not exist.
std::string mtime_of(const fs::path& path) {
  const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A file that cannot be opened gives empty text.
std::string contents_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// pyftpdlib over a folder with a.txt and sub/, and the saved connection to it.
class FtpOperationsTest : public ::testing::Test {
 protected:
  // The files are written before the server starts. Each temporary stream closes at the end of its
  // statement, which puts the bytes on disk before anything reads them.
  FtpOperationsTest() {
    std::ofstream(folder_.path() / "a.txt") << "hello";
    fs::create_directory(folder_.path() / "sub");
    std::ofstream(folder_.path() / "sub" / "inner.txt") << "in";
    server_ = std::make_unique<ftp::testing::PythonPeer>(
        "pyftpd_peer.py", std::initializer_list<std::string>{folder_.path().string(), "tester", "pw"});
  }
  // Checked here and not in the constructor, because a fatal assertion needs a function it can
  // return from, and a failure in `SetUp` keeps the test's body from running.
  void SetUp() override { ASSERT_PEER_STARTED(*server_); }

  // A plain connection with the default root and no content; a test that writes or guards a
  // revision sets those fields itself.
  TransferRequest request(std::string operation, std::string path) const {
    TransferRequest made;
    made.connection.type = CloudKind::Ftp;
    made.connection.host = "127.0.0.1";
    made.connection.port = server_->port();
    made.connection.username = "tester";
    made.connection.password = "pw";
    made.connection.secure = false;
    made.operation = transfer_operation_named(operation);
    made.path = std::move(path);
    made.addresses = {*ftp::SocketAddress::parse("127.0.0.1", server_->port())};
    return made;
  }
  static std::string outcome(const std::expected<TransferOutput, CloudError>& result) {
    return result ? "ok" : fmt_cloud_error(result.error());
  }

  // Declared before the server, so the server is destroyed first and its folder outlives it.
  common::os::testing::TempDir folder_;
  std::unique_ptr<ftp::testing::PythonPeer> server_;
};

TEST_F(FtpOperationsTest, AListingGivesTheFolderAsCloudEntriesWithTheirParent) {
  auto listed = run_ftp_cloud_operation(request("list", "/"));
  ASSERT_TRUE(listed) << outcome(listed);
  // A set, because the order of the entries is not part of what is checked.
  std::set<std::string> seen;
  for (const CloudEntry& entry : listed->entries) {
    seen.insert(entry.id);
    EXPECT_EQ(entry.parent, "/");
    if (entry.id == "/a.txt") {
      // Compares the whole entry. The size 5 is the length of "hello", and the revision must equal
      // the modification time on disk.
      EXPECT_EQ(entry, (CloudEntry{.id = "/a.txt",
                                   .name = "a.txt",
                                   .folder = false,
                                   .size = 5,
                                   .revision = mtime_of(folder_.path() / "a.txt"),
                                   .etag = "",
                                   .mime = "",
                                   .modified = "",
                                   .parent = "/"}));
    }
    if (entry.id == "/sub") {
      EXPECT_TRUE(entry.folder);
    }
  }
  // Exact equality: an entry for the folder itself or its parent would fail here.
  EXPECT_EQ(seen, (std::set<std::string>{"/a.txt", "/sub"}));

  auto inner = run_ftp_cloud_operation(request("list", "/sub"));
  ASSERT_TRUE(inner) << outcome(inner);
  ASSERT_EQ(inner->entries.size(), 1u);
  // An id is the full path: the listed folder, "/" and the name. In the root the slash is not
  // doubled, so the file there is "/a.txt".
  EXPECT_EQ(inner->entries[0].id, "/sub/inner.txt");
  EXPECT_EQ(inner->entries[0].parent, "/sub");
}

TEST_F(FtpOperationsTest, FileOperationsCheckWhatTheyAreGivenFirst) {
  struct Case {
    const char* operation;
    const char* path;
    const char* result;
  };
  // No row changes the folder, so their order does not matter and a.txt still holds "hello" below.
  // Upload replaces an existing file and create makes a new one, so the same path can be refused
  // by one for being absent and by the other for being taken. A folder takes a name as a file
  // does.
  const Case cases[] = {
      {"download", "/a.txt", "ok"},
      {"download", "/sub/", "Invalid remote path."},
      {"download", "/missing.txt", "The remote file is unavailable or a symbolic link."},
      {"download", "/sub", "Select a regular file."},
      {"download", "/../etc/passwd", "Invalid remote path."},
      {"upload", "/missing.txt", "The remote file is unavailable or a symbolic link."},
      {"upload", "/sub", "Select a regular file."},
      {"delete", "/sub", "Folder deletion is not supported. Select files."},
      {"create", "/a.txt", "A file with that name already exists."},
      {"create", "/sub", "A file with that name already exists."},
      {"create", "/b.txt", "Cloud connection or protocol operation failed."},  // no content
      {"rename", "/a.txt", "Cloud connection or protocol operation failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.path);
    EXPECT_EQ(outcome(run_ftp_cloud_operation(request(c.operation, c.path))), c.result);
  }
  auto downloaded = run_ftp_cloud_operation(request("download", "/a.txt"));
  ASSERT_TRUE(downloaded);
  // A download that succeeded must carry its bytes; this is checked before they are read through
  // the pointer-like member.
  ASSERT_TRUE(downloaded->download);
  EXPECT_EQ(downloaded->download->bytes, "hello");
  EXPECT_EQ(downloaded->download->revision, mtime_of(folder_.path() / "a.txt"));

  // There is no "/other" on the server either, yet the answer is about the root: the path is
  // judged against "/sub" before it matters whether the file exists.
  auto outside = request("download", "/other/x.txt");
  outside.connection.root = "/sub";
  EXPECT_EQ(outcome(run_ftp_cloud_operation(outside)), "Path is outside the configured cloud folder.");
}

TEST_F(FtpOperationsTest, CreateReplaceAndDeleteKeepToTheRevisionTheyWereGiven) {
  auto created = request("create", "/sub/new.txt");
  created.content = "fresh";
  ASSERT_EQ(outcome(run_ftp_cloud_operation(created)), "ok");
  EXPECT_EQ(contents_of(folder_.path() / "sub" / "new.txt"), "fresh");

  // Read once and used for both uploads. It still holds for the second because the refused one
  // left the file alone.
  const std::string revision = mtime_of(folder_.path() / "a.txt");
  auto stale = request("upload", "/a.txt");
  stale.content = "changed";
  // One second less than the real revision, so 100 would become 99. The comparison is for
  // equality, and a near miss is refused.
  stale.expected_revision = std::to_string(std::stoll(revision) - 1);
  EXPECT_EQ(outcome(run_ftp_cloud_operation(stale)),
            "The remote file changed. Download a new working copy before publishing.");
  // The refusal comes before any write to the file.
  EXPECT_EQ(contents_of(folder_.path() / "a.txt"), "hello");

  auto replaced = request("upload", "/a.txt");
  replaced.content = "replaced";
  replaced.expected_revision = revision;
  ASSERT_EQ(outcome(run_ftp_cloud_operation(replaced)), "ok");
  EXPECT_EQ(contents_of(folder_.path() / "a.txt"), "replaced");
  // The temporary name it went through is gone.
  std::set<std::string> names;
  // Lists the folder on disk and not through the server, so a leftover temporary file would show
  // whatever a listing does with it.
  for (const auto& entry : fs::directory_iterator(folder_.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub"}));

  // A deletion is guarded like a replacement: "1" cannot match a file written just now, and the
  // file stays.
  auto wrong_delete = request("delete", "/a.txt");
  wrong_delete.expected_revision = "1";
  EXPECT_EQ(outcome(run_ftp_cloud_operation(wrong_delete)),
            "The remote file changed. Download a new working copy before publishing.");
  EXPECT_TRUE(fs::exists(folder_.path() / "a.txt"));
  auto deleted = request("delete", "/a.txt");
  deleted.expected_revision = "";
  ASSERT_EQ(outcome(run_ftp_cloud_operation(deleted)), "ok");
  EXPECT_FALSE(fs::exists(folder_.path() / "a.txt"));
}

TEST_F(FtpOperationsTest, AReplaceStoppedHalfWayLeavesTheFileAsItWas) {
  // The stop comes once the worker has asked a hundred times: well into the
  // content, all of which goes to the temporary name first.
  const auto worker = std::this_thread::get_id();
  // Shared, so the probe's copies and the test count in one place, and atomic because the watcher
  // thread reads it too.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto upload = request("upload", "/a.txt");
  // 8 MiB stays below the size limit, so the upload is not refused for its size, and is long
  // enough to ask the probe many times.
  upload.content = std::string(8 * 1024 * 1024, 'n');
  // The session's watcher calls this probe too, every 10 ms. Counting only the calls on the test's
  // own thread, where the operation runs, ties the stop to progress and not to time. The first
  // hundred counted calls answer false, the next one true, and it stays true since the count never
  // falls.
  upload.cancelled = [worker, asked] {
    if (std::this_thread::get_id() == worker) ++*asked;
    return asked->load() > 100;
  };
  EXPECT_EQ(outcome(run_ftp_cloud_operation(upload)), "Operation cancelled.");
  // Shows that the probe caused the stop, and not some earlier failure.
  EXPECT_GT(asked->load(), 100);
  // The original is touched only once the copy under the temporary name is complete.
  EXPECT_EQ(contents_of(folder_.path() / "a.txt"), "hello");
}

// In pyftpdlib's permission letters "f" is the right to rename, absent from the string below,
// while "d" allows the temporary file to be deleted. The upload stores its copy, has the rename
// refused, writes the file directly and removes the copy.
TEST(FtpReplace, IsWrittenInPlaceWhereTheServerRefusesTheRename) {
  common::os::testing::TempDir folder;
  std::ofstream(folder.path() / "a.txt") << "hello";
  // Every right but renaming.
  ftp::testing::PythonPeer server("pyftpd_peer.py", {folder.path().string(), "tester", "pw", "elradmw"});
  ASSERT_PEER_STARTED(server);
  TransferRequest replace;
  replace.connection.type = CloudKind::Ftp;
  replace.connection.host = "127.0.0.1";
  replace.connection.port = server.port();
  replace.connection.username = "tester";
  replace.connection.password = "pw";
  replace.connection.secure = false;
  replace.operation = TransferOperation::Upload;
  replace.path = "/a.txt";
  replace.content = "in place";
  replace.addresses = {*ftp::SocketAddress::parse("127.0.0.1", server.port())};
  auto replaced = run_ftp_cloud_operation(replace);
  ASSERT_TRUE(replaced) << fmt_cloud_error(replaced.error());
  EXPECT_EQ(contents_of(folder.path() / "a.txt"), "in place");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"a.txt"}) << "the temporary file was deleted";
}

TEST_F(FtpOperationsTest, AFileOverTwentyFiveMegabytesIsRefusedBeforeItsTransfer) {
  // The limit is inclusive: a file of exactly `kMostFileBytes` passes and one byte more is
  // refused. The server is already running, and sees the files because it reads the folder live.
  std::ofstream(folder_.path() / "full.bin", std::ios::binary) << std::string(kMostFileBytes, 'f');
  std::ofstream(folder_.path() / "over.bin", std::ios::binary) << std::string(kMostFileBytes + 1, 'o');
  auto full = run_ftp_cloud_operation(request("download", "/full.bin"));
  ASSERT_TRUE(full) << outcome(full);
  EXPECT_EQ(full->download->bytes.size(), kMostFileBytes);
  EXPECT_EQ(outcome(run_ftp_cloud_operation(request("download", "/over.bin"))), "Files must be at most 25 MB.");
  // Here the excess is in the content being sent, and the operation refuses it before any file
  // appears on the server.
  auto big = request("create", "/big.bin");
  big.content = std::string(kMostFileBytes + 1, 'b');
  EXPECT_EQ(outcome(run_ftp_cloud_operation(big)), "Files must be at most 25 MB.");
  EXPECT_FALSE(fs::exists(folder_.path() / "big.bin"));
}

}  // namespace
}  // namespace brackmoor::cloud::transfer
