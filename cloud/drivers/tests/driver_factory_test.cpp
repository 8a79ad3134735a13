/*
 * Checks cloud drivers made by the factory, comparing most outcomes as the sentences a user would
 * read. One fixture builds a driver for six kinds and runs the HTTP ones with a token cancelled
 * beforehand. The other starts a Python FTP server on a temporary folder and makes real transfers.
 * There a file has two addresses, a remote path below "/files" for the driver and a local path
 * below files(), so the effect of a call can be checked on disk. The revision links the two views:
 * it is the file's modification time.
 */
#include "cloud/drivers/cloud_driver_factory.h"
#include "cloud/ftp/tests/peers.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace brackmoor::cloud {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;

// Binary mode keeps line endings as stored. A file that cannot be opened reads as empty, so a
// match with non-empty text also shows that the file exists.
std::string drivers_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the modification time in the form of the FTP driver's revision, decimal seconds since the
// Unix epoch. The file clock's own epoch is unspecified, hence the conversion to system time; the
// cast then drops the fraction, so 1700000000.9 becomes "1700000000".
std::string drivers_mtime(const fs::path& path) {
  const auto since = std::chrono::file_clock::to_sys(fs::last_write_time(path)).time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

CloudEntry drivers_entry(std::string id, bool folder, std::uint64_t size, std::string revision) {
  CloudEntry entry;
  // Must run before the id is moved away on the next line. "/files/a.txt" gives "a.txt"; an id
  // without a slash is its own name, because npos + 1 wraps to 0.
  entry.name = id.substr(id.rfind('/') + 1);
  entry.id = std::move(id);
  entry.folder = folder;
  entry.size = size;
  entry.revision = std::move(revision);
  return entry;
}

// A success becomes "ok" whatever it holds, so a test that needs the value reads it separately.
template <class T>
std::string drivers_outcome(const std::expected<T, CloudError>& result) {
  return result ? "ok" : fmt_cloud_error(result.error());
}

class CloudDriverFactoryTest : public common::async::testing::AsyncTest {};

// Every kind has its driver; an HTTP driver's operation goes through the
// storage requests, which a stopped operation never reaches the network from.
TEST_F(CloudDriverFactoryTest, ServesEveryKindAndAStoppedHttpOperationSendsNothing) {
  const auto factory = cloud_driver_factory(runtime.blocking_pool());
  for (const CloudKind kind :
       {CloudKind::Dropbox, CloudKind::Gdrive, CloudKind::Box, CloudKind::Onedrive, CloudKind::Ftp, CloudKind::Sftp}) {
    SCOPED_TRACE(std::string(cloud_kind_name(kind)));
    CloudConfig connection;
    connection.type = kind;
    connection.name = "n";
    connection.token = "t";
    auto made = factory->create_driver(connection);
    ASSERT_TRUE(made.has_value()) << fmt_cloud_error(made.error());
    // The connection above was given no host or port, so for the server kinds only the creation is
    // checked.
    if (kind == CloudKind::Ftp || kind == CloudKind::Sftp) continue;
    CancellationToken stopped;
    // Cancelling before the call starts keeps the expected sentence independent of timing.
    stopped.cancel();
    EXPECT_EQ(drivers_outcome(run((*made)->list_entries("", stopped))), "Operation cancelled.");
    CloudEntry file;
    file.id = "x";
    file.name = "x";
    EXPECT_EQ(drivers_outcome(run((*made)->delete_file(file, stopped))), "Operation cancelled.");
  }
}

// The FTP driver over pyftpdlib serving a folder below its root "/files".
class ServerDriverTest : public common::async::testing::AsyncTest {
 protected:
  // The files are written before the server starts, and the temporary stream closes at the end of
  // its statement, so the five bytes of "hello" are on disk by then. The server gets the parent of
  // "files", which is why remote paths begin with "/files".
  ServerDriverTest() {
    fs::create_directories(folder_.path() / "files" / "sub");
    std::ofstream(folder_.path() / "files" / "a.txt") << "hello";
    server_ = std::make_unique<ftp::testing::PythonPeer>(
        "pyftpd_peer.py", std::initializer_list<std::string>{folder_.path().string(), "tester", "pw"});
  }
  // A fatal gtest check cannot stand in a constructor; when one fails in SetUp, the test body is
  // not run.
  void SetUp() override { ASSERT_PEER_STARTED(*server_); }

  // Only the host varies. A name under the reserved "invalid" domain does not resolve, which lets
  // a test tell a refusal made beforehand from a failed connection.
  std::shared_ptr<const CloudDriver> driver(std::string host = "127.0.0.1") {
    CloudConfig connection;
    connection.id = "c1";
    connection.type = CloudKind::Ftp;
    connection.name = "F";
    connection.root = "/files";
    connection.host = std::move(host);
    connection.port = server_->port();
    connection.username = "tester";
    connection.password = "pw";
    connection.secure = false;
    return cloud_driver_factory(runtime.blocking_pool())->create_driver(std::move(connection)).value();
  }

  const fs::path& files() const { return files_; }

  // The order of these members matters: files_ is computed from folder_, and server_, declared
  // last, is destroyed before the folder it serves.
  common::os::testing::TempDir folder_;
  fs::path files_ = folder_.path() / "files";
  std::unique_ptr<ftp::testing::PythonPeer> server_;
};

TEST_F(ServerDriverTest, ListsTestsAndDownloadsThroughTheRunner) {
  const auto ftp = driver();
  EXPECT_EQ(drivers_outcome(run(ftp->test_connection(CancellationToken()))), "ok");
  auto listed = run(ftp->list_entries("/files", CancellationToken()));
  ASSERT_TRUE(listed) << drivers_outcome(listed);
  std::set<std::string> ids;
  for (const CloudEntry& entry : *listed) ids.insert(entry.id);
  // Compared as a set, so the order of the listing does not matter.
  EXPECT_EQ(ids, (std::set<std::string>{"/files/a.txt", "/files/sub"}));

  // "listed" can never equal a time in seconds, so the revision check below passes only if the
  // download supplied its own.
  CloudEntry file = drivers_entry("/files/a.txt", false, 5, "listed");
  auto fetched = run(ftp->download_file(file, CancellationToken()));
  ASSERT_TRUE(fetched) << drivers_outcome(fetched);
  EXPECT_EQ(fetched->content, "hello");
  EXPECT_EQ(fetched->revision, drivers_mtime(files() / "a.txt")) << "the transfer's revision wins";

  // One byte above 25 MB, which is 25 * 1024 * 1024 = 26,214,400.
  file.size = 26'214'401;
  EXPECT_EQ(drivers_outcome(run(driver("no-such-host.invalid")->download_file(file, CancellationToken()))),
            "Files must be at most 25 MB.")
      << "refused on the listed size before any connection";
  // The same host does fail once a connection is tried, with another sentence than the size
  // refusal.
  EXPECT_EQ(drivers_outcome(run(driver("no-such-host.invalid")->test_connection(CancellationToken()))),
            "Cloud connection or protocol operation failed.");
}

TEST_F(ServerDriverTest, CreatesReplacesAndDeletesFilesByTheirPaths) {
  const auto ftp = driver();
  EXPECT_EQ(drivers_outcome(run(ftp->create_file("/files/sub///", "new.txt", "made", CancellationToken()))), "ok");
  EXPECT_EQ(drivers_contents(files() / "sub" / "new.txt"), "made");
  // The same folder without the trailing slashes: the name clash shows that both spellings reach
  // one place.
  EXPECT_EQ(drivers_outcome(run(ftp->create_file("/files/sub", "new.txt", "again", CancellationToken()))),
            "A file with that name already exists.");
  EXPECT_EQ(drivers_outcome(run(ftp->create_file("/elsewhere", "x.txt", "no", CancellationToken()))),
            "Path is outside the configured cloud folder.");

  // Revision "1" means one second after the epoch, which cannot match a file written by this
  // fixture, so the replacement is refused.
  CloudEntry file = drivers_entry("/files/a.txt", false, 5, "1");
  EXPECT_EQ(drivers_outcome(run(ftp->replace_file(file, "new", CancellationToken()))),
            "The remote file changed. Download a new working copy before publishing.");
  file.revision = drivers_mtime(files() / "a.txt");
  EXPECT_EQ(drivers_outcome(run(ftp->replace_file(file, "new", CancellationToken()))), "ok");
  EXPECT_EQ(drivers_contents(files() / "a.txt"), "new");

  // The replacement rewrote the file, so its time may have moved on and the revision is read
  // again.
  file.revision = drivers_mtime(files() / "a.txt");
  EXPECT_EQ(drivers_outcome(run(ftp->delete_file(file, CancellationToken()))), "ok");
  EXPECT_FALSE(fs::exists(files() / "a.txt"));
  const CloudEntry folder = drivers_entry("/files/sub", true, 0, "");
  EXPECT_EQ(drivers_outcome(run(ftp->delete_file(folder, CancellationToken()))),
            "Folder deletion is not supported. Select files.");
}

}  // namespace
}  // namespace brackmoor::cloud
