#include "cloud/secret/ftps_secret_action.h"

#include "cloud/ftp/tests/peers.h"
#include "cloud/secret/secret_results.h"
#include "cloud/secret/tests/pure_ftpd_peer.h"
#include "cloud/secret/tests/secret_outcome.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::cloud::secret {
namespace {

namespace fs = std::filesystem;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using ftp::testing::threads_named;
using testing::kInvalidPath;
using testing::kNoLocalFile;
using testing::kUnavailable;
using testing::PureFtpdPeer;
using testing::secret_outcome;

constexpr const char* kProtocolFailed = "Cloud connection or protocol operation failed.";
constexpr const char* kTooLarge = "Files must be at most 25 MB.";

std::string copied(const std::string& path, std::uint64_t bytes) {
  return R"({"remotePath":")" + path + R"(","bytes":)" + std::to_string(bytes) + "}";
}

// pure-ftpd serving a folder with a.txt ("hello"), sub/ and a link to
// a.txt, everything the server's account's; the connection is rooted at
// the served folder's top and says it is not secure, which the secret
// actions do not read.
class FtpsSecretActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the engine: the server drops a stopped replace mid-write, and
    // that write must fail rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto* certificates = ftp::testing::process_test_certificates();
    ASSERT_NE(certificates, nullptr);
    fs::create_directory(share());
    write_plain(share() / "a.txt", "hello");
    fs::create_directory(share() / "sub");
    fs::create_symlink("a.txt", share() / "ln");
    fs::create_directory(folder_.path() / "server");
    server_ = std::make_unique<PureFtpdPeer>(folder_.path() / "server", share(), kFtpsPassword, *certificates);
    ASSERT_NE(server_->port(), 0) << server_->failure();
  }

  fs::path share() const { return folder_.path() / "share"; }
  // What the test made in the served folder becomes the server account's.
  void give() const {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const auto& entry : fs::recursive_directory_iterator(share())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(::chown(share().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  CloudConfig connection() const {
    CloudConfig saved;
    saved.type = CloudKind::Ftp;
    saved.host = "127.0.0.1";
    saved.port = server_->port();
    saved.username = "u";
    saved.password = kFtpsPassword;
    saved.secure = false;
    return saved;
  }
  static SecretTransferRequest request(std::string operation, std::string path, std::uint64_t limit = 1'000'000) {
    SecretTransferRequest made;
    made.operation = secret_operation_named(operation);
    made.remote_path = std::move(path);
    made.byte_limit = limit;
    return made;
  }
  std::string run(SecretTransferRequest made, const CloudConfig& config) const {
    give();
    const std::vector<ftp::SocketAddress> addresses{*ftp::SocketAddress::parse("127.0.0.1", config.port)};
    return secret_outcome(run_ftps_secret_action(config, std::move(made), nullptr, addresses));
  }
  std::string run(SecretTransferRequest made) const { return run(std::move(made), connection()); }
  std::string run_until(SecretTransferRequest made, ftp::CancelProbe cancelled) const {
    give();
    const CloudConfig config = connection();
    const std::vector<ftp::SocketAddress> addresses{*ftp::SocketAddress::parse("127.0.0.1", config.port)};
    return secret_outcome(run_ftps_secret_action(config, std::move(made), std::move(cancelled), addresses));
  }
  void make_files(const fs::path& folder, std::size_t count) const {
    fs::create_directory(folder);
    for (std::size_t i = 0; i < count; ++i) write_plain(folder / ("f" + std::to_string(i)), "");
  }

  static constexpr const char* kFtpsPassword = "pw-51c2";
  common::os::testing::TempDir folder_;
  common::os::testing::TempDir local_;
  std::unique_ptr<PureFtpdPeer> server_;
};

TEST_F(FtpsSecretActionTest, TestAndListSpeakTlsAndGiveTheFolderAsTypedEntries) {
  EXPECT_EQ(run(request("test", "/")), R"({"message":"FTPS authentication and TLS certificate verified."})");
  auto wrong = connection();
  wrong.password = "nope";
  EXPECT_EQ(run(request("test", "/"), wrong), kProtocolFailed);
  EXPECT_EQ(run(request("test", "/missing")), kProtocolFailed);
  // "test" reads no listing: a folder the server may enter but not read
  // passes it, and fails a listing.
  fs::create_directory(share() / "locked");
  fs::permissions(share() / "locked", fs::perms::owner_write | fs::perms::owner_exec);
  EXPECT_EQ(run(request("test", "/locked")), R"({"message":"FTPS authentication and TLS certificate verified."})");
  EXPECT_EQ(run(request("list", "/locked")), kProtocolFailed);

  const std::string listed = run(request("list", "/"));
  for (const std::string& entry :
       {std::string(R"({"name":"a.txt","size":5,"type":"file"})"), std::string(R"({"name":"sub",)"),
        std::string(R"("type":"directory"})"), std::string(R"({"name":"ln",)"), std::string(R"("type":"symlink"})")}) {
    EXPECT_NE(listed.find(entry), std::string::npos) << entry << " in " << listed;
  }
  EXPECT_TRUE(listed.ends_with(R"(],"truncated":false})")) << listed;
  EXPECT_EQ(run(request("list", "/sub")), R"({"entries":[],"truncated":false})");
}

TEST_F(FtpsSecretActionTest, AListingGivesAtMost250EntriesAndReadsAtMost10000) {
  make_files(share() / "exact", 250);
  make_files(share() / "over", 251);
  make_files(share() / "huge", 10'001);
  struct Case {
    const char* folder;
    bool truncated;
  };
  for (const Case& c : {Case{"/exact", false}, Case{"/over", true}}) {
    SCOPED_TRACE(c.folder);
    const std::string listed = run(request("list", c.folder));
    std::size_t entries = 0;
    for (std::size_t at = listed.find(R"({"name")"); at != std::string::npos; at = listed.find(R"({"name")", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 250u);
    EXPECT_TRUE(listed.ends_with(c.truncated ? R"(],"truncated":true})" : R"(],"truncated":false})"));
  }
  EXPECT_EQ(run(request("list", "/huge")), kTooLarge);
}

TEST_F(FtpsSecretActionTest, ADownloadLooksTheFileUpAndKeepsToTheLimit) {
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool local;
    std::string result;
    std::string written;
  };
  const Case cases[] = {
      {"/a.txt", 5, true, copied("/a.txt", 5), "hello"},
      {"/a.txt", 4, true, "Transfer exceeds its configured 4-byte limit.", ""},
      {"/a.txt", 5, false, kNoLocalFile, ""},
      {"/missing.txt", 5, true, kUnavailable, ""},
      {"/sub", 5, true, kUnavailable, ""},
      {"/ln", 5, true, kUnavailable, ""},
      {"/sub/", 5, true, kInvalidPath, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    const fs::path target = local_.path() / "download";
    auto made = request("download", c.path, c.limit);
    if (c.local) made.local_file = testing::download_target(target);
    EXPECT_EQ(run(std::move(made)), c.result);
    if (c.local) {
      EXPECT_EQ(read_plain(target), c.written);
    }
  }
  EXPECT_EQ(threads_named("ftp-cancel"), 0u);
}

// pure-ftpd's default type rewrites line ends; the files move byte for byte.
TEST_F(FtpsSecretActionTest, LineEndsCrossUnchangedBothWays) {
  const std::string lines = "one\ntwo\r\nthree\n";
  write_plain(share() / "lines.txt", lines);
  write_plain(local_.path() / "up.txt", lines);
  const fs::path target = local_.path() / "lines";
  auto down = request("download", "/lines.txt");
  down.local_file = testing::download_target(target);
  EXPECT_EQ(run(std::move(down)), copied("/lines.txt", lines.size()));
  EXPECT_EQ(read_plain(target), lines);
  auto up = request("upload", "/up.txt");
  up.local_file = testing::upload_source(local_.path() / "up.txt");
  EXPECT_EQ(run(std::move(up)), copied("/up.txt", lines.size()));
  EXPECT_EQ(read_plain(share() / "up.txt"), lines);
}

TEST_F(FtpsSecretActionTest, AnUploadCreatesOrReplacesANamedFile) {
  write_plain(local_.path() / "six", "sixsix");
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool local;
    std::string result;
  };
  const Case cases[] = {
      {"/sub/new.txt", 6, true, copied("/sub/new.txt", 6)},
      {"/a.txt", 6, true, copied("/a.txt", 6)},
      {"/ln", 6, true, kUnavailable},
      {"/sub", 6, true, kUnavailable},
      {"/other.txt", 5, true, "Transfer exceeds its configured 5-byte limit."},
      {"/other.txt", 6, false, kNoLocalFile},
      {"/a.txt", 6, true, "rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    const bool renamed = c.result == "rename";
    auto made = request(renamed ? "rename" : "upload", c.path, c.limit);
    if (c.local) made.local_file = testing::upload_source(local_.path() / "six");
    EXPECT_EQ(run(std::move(made)), renamed ? kInvalidPath : c.result);
  }
  EXPECT_EQ(read_plain(share() / "sub" / "new.txt"), "sixsix");
  EXPECT_EQ(read_plain(share() / "a.txt"), "sixsix");
  EXPECT_FALSE(fs::exists(share() / "other.txt"));
  // The fresh name the replace went through is gone.
  for (const auto& entry : fs::directory_iterator(share())) {
    EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << entry.path();
  }
}

TEST_F(FtpsSecretActionTest, AReplaceStoppedHalfWayLeavesTheFileAsItWas) {
  // The stop comes once the worker has asked a hundred times: well into the
  // 4 MiB, all of which go to a fresh name beside the file first.
  const std::string before = read_plain(share() / "a.txt");
  write_plain(local_.path() / "big", std::string(4 * 1024 * 1024, 'b'));
  const auto worker = std::this_thread::get_id();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto made = request("upload", "/a.txt", 8 * 1024 * 1024);
  made.local_file = testing::upload_source(local_.path() / "big");
  EXPECT_EQ(run_until(std::move(made),
                      [worker, asked] {
                        if (std::this_thread::get_id() == worker) ++*asked;
                        return asked->load() > 100;
                      }),
            "Operation cancelled.");
  EXPECT_EQ(read_plain(share() / "a.txt"), before);
}

TEST(FtpsSecretActionRefusal, AServerWithoutTlsIsNeverSpokenToInPlain) {
  ftp::testing::PythonPeer server("tests/fakes/ftp_odd_server.py", {"plain"});
  ASSERT_PEER_STARTED(server);
  CloudConfig config;
  config.type = CloudKind::Ftp;
  config.host = "127.0.0.1";
  config.port = server.port();
  config.username = "tester";
  config.password = "pw";
  config.secure = false;
  const std::vector<ftp::SocketAddress> addresses{*ftp::SocketAddress::parse("127.0.0.1", server.port())};
  SecretTransferRequest made;
  made.operation = SecretOperation::Test;
  made.remote_path = "/";
  made.byte_limit = 10;
  EXPECT_EQ(secret_outcome(run_ftps_secret_action(config, std::move(made), nullptr, addresses)), kProtocolFailed);
  EXPECT_EQ(threads_named("ftp-cancel"), 0u);
}

TEST(FtpEntriesJson, GivesTheFirstEntriesWithTheirTypes) {
  std::vector<ftp::FtpListEntry> entries(3);
  entries[0].name = "d";
  entries[0].kind = ftp::FtpEntryKind::Directory;
  entries[0].size = 4096;
  entries[1].name = "l";
  entries[1].kind = ftp::FtpEntryKind::Symlink;
  entries[2].name = "f";
  entries[2].size = 7;
  EXPECT_EQ(common::json::to_string(ftp_entries_json(entries, 250)),
            R"([{"name":"d","size":4096,"type":"directory"},{"name":"l","size":0,"type":"symlink"},)"
            R"({"name":"f","size":7,"type":"file"}])");
  EXPECT_EQ(common::json::to_string(ftp_entries_json(entries, 1)), R"([{"name":"d","size":4096,"type":"directory"}])");
  EXPECT_EQ(find_listing_entry(entries, "f"), &entries[2]);
  EXPECT_EQ(find_listing_entry(entries, "F"), nullptr);
}

}  // namespace
}  // namespace brackmoor::cloud::secret
