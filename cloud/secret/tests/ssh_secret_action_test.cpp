#include "cloud/secret/ssh_secret_action.h"

#include "cloud/secret/tests/secret_outcome.h"
#include "cloud/sftp/ssh_session.h"
#include "cloud/sftp/tests/sshd_peer.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::cloud::secret {
namespace {

namespace fs = std::filesystem;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using sftp::testing::threads_named;
using testing::kInvalidPath;
using testing::kNoLocalFile;
using testing::kUnavailable;
using testing::secret_outcome;

constexpr const char* kConnectFailed = "SFTP connection failed. Check credentials and host key.";
constexpr const char* kEscaped = "Remote folder escapes the configured root.";
constexpr const char* kOutputLimit = "Transfer exceeds its configured 1048576-byte limit.";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// One sshd for the suite; each test has a folder of the test user's with
// a.txt ("hello"), sub/, a link to a.txt and a link out of the folder, and
// a scratch folder of its own for the local files.
class SshSecretActionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new sftp::testing::SshdPeer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_SSHD_STARTED(*server_);
    area_ = std::make_unique<sftp::testing::UserFolder>(server_->uid(), server_->gid());
    write_plain(*area_ / "a.txt", "hello");
    fs::create_directory(*area_ / "sub");
    fs::create_symlink("a.txt", *area_ / "ln");
    fs::create_symlink("/etc/hostname", *area_ / "out");
    area_->give();
  }

  std::string root() const { return area_->path().string(); }
  std::string at(std::string_view name) const { return (area_->path() / name).string(); }
  CloudConfig connection() const { return server_->connection(root()); }
  static SecretTransferRequest request(std::string operation, std::string path, std::uint64_t limit = 1'000'000) {
    SecretTransferRequest made;
    made.operation = secret_operation_named(operation);
    made.remote_path = std::move(path);
    made.byte_limit = limit;
    return made;
  }
  std::string run(SecretTransferRequest made, const ftp::CancelProbe& cancelled = nullptr) const {
    return run_with(connection(), std::move(made), cancelled);
  }
  static std::string run_with(const CloudConfig& config, SecretTransferRequest made,
                              const ftp::CancelProbe& cancelled = nullptr) {
    return secret_outcome(run_ssh_secret_action(config, std::move(made), cancelled, server_->addresses()));
  }
  std::string exec(std::string command) const {
    auto made = request("exec", "");
    made.command = std::move(command);
    return run(std::move(made));
  }

  static sftp::testing::SshdPeer* server_;
  std::unique_ptr<sftp::testing::UserFolder> area_;
  common::os::testing::TempDir local_;
};

sftp::testing::SshdPeer* SshSecretActionTest::server_ = nullptr;

TEST_F(SshSecretActionTest, TestNeedsThePinnedKeyAndNoOtherKeyIsSentThePassword) {
  const std::size_t log_before = server_->log_text().size();
  const std::string observed = server_->fingerprint();
  for (const std::string& pinned : {std::string(), "SHA256:" + std::string(43, 'A')}) {
    SCOPED_TRACE(pinned);
    auto config = connection();
    config.fingerprint = pinned;
    EXPECT_EQ(run_with(config, request("test", "")), "needs trust " + observed);
    EXPECT_EQ(threads_named(sftp::kSshWatchThreadName), 0u);
  }
  EXPECT_EQ(
      run(request("test", "")),
      R"({"message":"SSH authentication and pinned host fingerprint verified.","fingerprint":")" + observed + R"("})");

  // The one password the server saw is the pinned connection's.
  std::string log;
  for (int looked = 0; looked < 3000 && count_of(log, "Accepted password") == 0; ++looked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server_->log_text().substr(log_before);
  }
  EXPECT_EQ(count_of(log, "Accepted password for " + server_->user()), 1u) << log;
  EXPECT_EQ(count_of(log, "password"), 1u) << log;

  auto wrong = connection();
  wrong.password = "not-" + server_->password();
  EXPECT_EQ(run_with(wrong, request("test", "")), kConnectFailed);
}

TEST_F(SshSecretActionTest, ExecGivesTheOutputAndHowTheCommandEnded) {
  struct Case {
    const char* command;
    std::string result;
  };
  const Case cases[] = {
      {"echo X; exit 3", R"({"stdout":"X\n","stderr":"","bytes":2,"exitCode":3,"signal":null})"},
      {"kill -9 $$", R"({"stdout":"","stderr":"","bytes":0,"exitCode":null,"signal":"KILL"})"},
      {"printf 'a\\377b'; printf 'e\\n' >&2",
       "{\"stdout\":\"a\xEF\xBF\xBD"
       "b\",\"stderr\":\"e\\n\",\"bytes\":5,\"exitCode\":0,\"signal\":null}"},
      {"head -c 1048577 /dev/zero", kOutputLimit},
      {"head -c 524288 /dev/zero; head -c 524289 /dev/zero >&2", kOutputLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(exec(c.command), c.result);
    EXPECT_EQ(threads_named(sftp::kSshWatchThreadName), 0u);
  }

  // Output of exactly the limit, from both streams, is all there.
  auto full = run_ssh_secret_action(
      connection(),
      [] {
        auto made = request("exec", "");
        made.command = "head -c 524288 /dev/zero | tr '\\0' o; head -c 524288 /dev/zero | tr '\\0' e >&2";
        return made;
      }(),
      nullptr, server_->addresses());
  ASSERT_TRUE(full) << secret_outcome(full);
  EXPECT_EQ(full->at("stdout").as_string(), std::string(524'288, 'o'));
  EXPECT_EQ(full->at("stderr").as_string(), std::string(524'288, 'e'));
  EXPECT_EQ(full->at("bytes").to_number<std::uint64_t>(), 1'048'576u);

  EXPECT_EQ(run(request("exec", "")), kInvalidPath);
}

TEST_F(SshSecretActionTest, ACancelEndsALongCommandWhileItStillRuns) {
  const fs::path started = *area_ / "started";
  auto made = request("exec", "");
  made.command = "echo $$ > '" + started.string() + "'; exec sleep 30";
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::string outcome;
  std::thread worker([&] { outcome = run(std::move(made), [cancelled] { return cancelled->load(); }); });
  std::string pid_text;
  for (int looked = 0; looked < 1000 && !pid_text.ends_with('\n'); ++looked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_text = fs::exists(started) ? read_plain(started) : std::string();
  }
  cancelled->store(true);
  worker.join();
  EXPECT_EQ(outcome, "Operation cancelled.");
  EXPECT_EQ(threads_named(sftp::kSshWatchThreadName), 0u);
  ASSERT_TRUE(pid_text.ends_with('\n')) << "the command never started";
  // The command was still sleeping when the action came back.
  const pid_t sleeper = std::stoi(pid_text);
  EXPECT_EQ(::kill(sleeper, 0), 0);
  ::kill(sleeper, SIGKILL);
}

TEST_F(SshSecretActionTest, AListingGivesTypedEntriesAndAtMost250) {
  write_plain(*area_ / "sub" / "\xff.bin", "xyz");
  area_->give();
  auto listed = run_ssh_secret_action(connection(), request("list", root()), nullptr, server_->addresses());
  ASSERT_TRUE(listed) << secret_outcome(listed);
  EXPECT_EQ(listed->at("truncated"), false);
  std::map<std::string, std::string> by_name;
  for (const auto& entry : listed->at("entries").as_array()) {
    const auto& object = entry.as_object();
    by_name[std::string(object.at("name").as_string())] =
        std::string(object.at("type").as_string()) +
        (object.at("type") == "directory" ? "" : " " + common::json::to_string(object.at("size")));
  }
  EXPECT_EQ(by_name, (std::map<std::string, std::string>{
                         {"a.txt", "file 5"}, {"sub", "directory"}, {"ln", "symlink 5"}, {"out", "symlink 13"}}));
  // A name that is not text is kept without one.
  EXPECT_EQ(run(request("list", at("sub"))), R"({"entries":[{"name":"","size":3,"type":"file"}],"truncated":false})");

  for (const std::size_t files : {250u, 251u}) {
    SCOPED_TRACE(files);
    const fs::path folder = *area_ / ("many" + std::to_string(files));
    fs::create_directory(folder);
    for (std::size_t i = 0; i < files; ++i) write_plain(folder / ("f" + std::to_string(i)), "");
    area_->give();
    auto many = run_ssh_secret_action(connection(), request("list", folder.string()), nullptr, server_->addresses());
    ASSERT_TRUE(many) << secret_outcome(many);
    EXPECT_EQ(many->at("entries").as_array().size(), 250u);
    EXPECT_EQ(many->at("truncated"), files > 250);
    EXPECT_EQ(many->at("entries").as_array()[0].as_object().size(), 3u);
  }
}

TEST_F(SshSecretActionTest, ADownloadCopiesIntoTheLocalFileWithinTheLimit) {
  const std::string big(100'000, 'b');
  write_plain(*area_ / "big.bin", big);
  area_->give();
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool local;
    std::string result;
    std::string written;
  };
  const Case cases[] = {
      {at("a.txt"), 5, true, R"({"remotePath":")" + at("a.txt") + R"(","bytes":5})", "hello"},
      {at("ln"), 5, true, R"({"remotePath":")" + at("ln") + R"(","bytes":5})", "hello"},
      {at("big.bin"), 100'000, true, R"({"remotePath":")" + at("big.bin") + R"(","bytes":100000})", big},
      {at("a.txt"), 4, true, "Transfer exceeds its configured 4-byte limit.", ""},
      {at("a.txt"), 5, false, kNoLocalFile, ""},
      // OpenSSH resolves a path whose last name is missing, and fails to
      // open it; one whose folder is missing it does not resolve.
      {at("missing.txt"), 5, true, kConnectFailed, ""},
      {at("nowhere/x.txt"), 5, true, kUnavailable, ""},
      {at("out"), 100, true, kEscaped, ""},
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

  // A file whose size the server does not know is held to the limit as it
  // is read: nothing past it is written.
  auto config = server_->connection("/");
  auto unsized = request("download", "/proc/self/status", 64);
  unsized.local_file = testing::download_target(local_.path() / "status");
  EXPECT_EQ(run_with(config, std::move(unsized)), "Transfer exceeds its configured 64-byte limit.");
  EXPECT_EQ(fs::file_size(local_.path() / "status"), 0u);
}

TEST_F(SshSecretActionTest, AnUploadWritesTheLocalFileWhereTheServerResolvesThePath) {
  write_plain(local_.path() / "six", "sixsix");
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool local;
    std::string result;
  };
  const auto copied = [](const std::string& path, int bytes) {
    return R"({"remotePath":")" + path + R"(","bytes":)" + std::to_string(bytes) + "}";
  };
  const Case cases[] = {
      {at("new.txt"), 6, true, copied(at("new.txt"), 6)},
      {at("sub/inner.txt"), 6, true, copied(at("sub/inner.txt"), 6)},
      {at("ln"), 6, true, copied(at("ln"), 6)},
      // OpenSSH answers a path in a missing folder with the status "end of
      // file", not "no such file": nothing is tried in its place.
      {at("nowhere/x.txt"), 6, true, kUnavailable},
      {at("out"), 6, true, kEscaped},
      {at("other.txt"), 5, true, "Transfer exceeds its configured 5-byte limit."},
      {at("other.txt"), 6, false, kNoLocalFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    auto made = request("upload", c.path, c.limit);
    if (c.local) made.local_file = testing::upload_source(local_.path() / "six");
    EXPECT_EQ(run(std::move(made)), c.result);
  }
  EXPECT_EQ(read_plain(*area_ / "new.txt"), "sixsix");
  EXPECT_EQ(common::os::testing::mode_of(*area_ / "new.txt") & 0777, 0600u);
  EXPECT_EQ(read_plain(*area_ / "sub" / "inner.txt"), "sixsix");
  // Through the link, into the file it names.
  EXPECT_EQ(read_plain(*area_ / "a.txt"), "sixsix");
  EXPECT_TRUE(fs::is_symlink(*area_ / "ln"));
  EXPECT_FALSE(fs::exists(*area_ / "other.txt"));
  EXPECT_FALSE(fs::exists(*area_ / "nowhere"));
  // The fresh names the uploads went through are gone.
  for (const fs::path& folder : {area_->path(), *area_ / "sub"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SshSecretActionTest, AnUploadOverAFileStoppedHalfWayLeavesTheFileAsItWas) {
  // The stop comes once the worker has asked a hundred times: well into the
  // 4 MiB, all of which go to a fresh name beside the file first.
  write_plain(local_.path() / "big", std::string(4 * 1024 * 1024, 'b'));
  const auto worker = std::this_thread::get_id();
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto made = request("upload", at("a.txt"), 8 * 1024 * 1024);
  made.local_file = testing::upload_source(local_.path() / "big");
  EXPECT_EQ(run(std::move(made),
                [worker, asked] {
                  if (std::this_thread::get_id() == worker) ++*asked;
                  return asked->load() > 100;
                }),
            "Operation cancelled.");
  EXPECT_EQ(read_plain(*area_ / "a.txt"), "hello");
}

// OpenSSH renames onto no existing name: the new content still goes under
// the file's name by a rename (a new file in its place, never the old one
// written over, which a stop would tear), with the old file's permissions,
// and nothing is left beside it. A file under the backup name is left
// alone: nothing tells a stopped replace's backup from a user's file.
TEST_F(SshSecretActionTest, AnUploadOverAFileReplacesItWholeByARename) {
  write_plain(local_.path() / "six", "sixsix");
  fs::permissions(*area_ / "a.txt", fs::perms(0640));
  const auto inode_of = [](const fs::path& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? facts.st_ino : 0;
  };
  const auto before = inode_of(*area_ / "a.txt");
  auto made = request("upload", at("a.txt"), 6);
  made.local_file = testing::upload_source(local_.path() / "six");
  EXPECT_EQ(run(std::move(made)), R"({"remotePath":")" + at("a.txt") + R"(","bytes":6})");
  EXPECT_EQ(read_plain(*area_ / "a.txt"), "sixsix");
  EXPECT_NE(inode_of(*area_ / "a.txt"), before);
  EXPECT_EQ(common::os::testing::mode_of(*area_ / "a.txt") & 0777, 0640u);
  for (const auto& entry : fs::directory_iterator(area_->path())) {
    EXPECT_EQ(entry.path().filename().string().find(".upload"), std::string::npos) << entry.path();
  }

  // Stopped between the renames, or a user's file of that name: the file
  // gone, the old content beside it, which an upload and a download leave
  // there (a download also in a folder it may not change).
  fs::rename(*area_ / "a.txt", *area_ / ".a.txt.upload-backup");
  write_plain(local_.path() / "two", "tw");
  auto again = request("upload", at("a.txt"), 6);
  again.local_file = testing::upload_source(local_.path() / "two");
  EXPECT_EQ(run(std::move(again)), R"({"remotePath":")" + at("a.txt") + R"(","bytes":2})");
  EXPECT_EQ(read_plain(*area_ / "a.txt"), "tw");
  EXPECT_EQ(read_plain(*area_ / ".a.txt.upload-backup"), "sixsix");
  ::chmod(area_->path().c_str(), 0555);
  auto fetched = request("download", at("a.txt"), 6);
  fetched.local_file = testing::download_target(local_.path() / "fetched");
  EXPECT_EQ(run(std::move(fetched)), R"({"remotePath":")" + at("a.txt") + R"(","bytes":2})");
  ::chmod(area_->path().c_str(), 0755);
  EXPECT_EQ(read_plain(local_.path() / "fetched"), "tw");
  EXPECT_EQ(read_plain(*area_ / ".a.txt.upload-backup"), "sixsix");
}

// Only a regular file is replaced: an upload onto a folder, a link to one
// or the root is refused, and nothing is renamed or left beside it (the
// two renames would hide the folder under the backup name and put a file
// in its place).
TEST_F(SshSecretActionTest, AnUploadOntoAFolderIsRefusedAndMovesNothing) {
  write_plain(local_.path() / "six", "sixsix");
  write_plain(*area_ / "sub" / "inside.txt", "inside");
  fs::create_symlink("sub", *area_ / "subln");
  area_->give();
  const std::set<std::string> planted{"a.txt", "sub", "ln", "out", "subln"};
  for (const std::string& path : {at("sub"), at("subln"), root()}) {
    SCOPED_TRACE(path);
    auto made = request("upload", path, 6);
    made.local_file = testing::upload_source(local_.path() / "six");
    EXPECT_EQ(run(std::move(made)), kNoLocalFile);
    EXPECT_EQ(sftp::testing::names_in(area_->path()), planted);
    EXPECT_TRUE(fs::is_directory(*area_ / "sub"));
    EXPECT_EQ(sftp::testing::names_in(*area_ / "sub"), (std::set<std::string>{"inside.txt"}));
  }
  EXPECT_EQ(sftp::testing::names_in(area_->path().parent_path())
                .count("." + area_->path().filename().string() + ".upload-backup"),
            0u);
}

TEST_F(SshSecretActionTest, AnUnknownOperationIsRefusedOnTheOpenedSession) {
  EXPECT_EQ(run(request("rename", at("a.txt"))), kInvalidPath);
  auto config = connection();
  config.fingerprint.clear();
  EXPECT_EQ(run_with(config, request("rename", at("a.txt"))), "needs trust " + server_->fingerprint());
}

}  // namespace
}  // namespace brackmoor::cloud::secret
