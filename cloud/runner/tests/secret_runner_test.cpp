#include "cloud/runner/secret_runner.h"

#include "cloud/ftp/tests/peers.h"
#include "cloud/rules/transfer_pools.h"
#include "cloud/secret/tests/pure_ftpd_peer.h"
#include "cloud/secret/tests/secret_outcome.h"
#include "cloud/sftp/tests/sshd_peer.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::cloud::runner {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using common::async::CancellationToken;
using common::os::UniqueFd;
using common::os::testing::read_plain;
using common::os::testing::write_plain;
using secret::testing::secret_outcome;

constexpr const char* kSecretConnectFailed = "SFTP connection failed. Check credentials and host key.";
constexpr const char* kSecretProtocolFailed = "Cloud connection or protocol operation failed.";
constexpr const char* kSecretCancelled = "Operation cancelled.";

bj::object secret_entry(std::string_view text) { return bj::parse(text).as_object(); }

std::string secret_config_text(const CloudConfig& config) {
  return common::json::to_string(cloud_config_to_json(config));
}

TEST(SecretTransferConfig, TakesTheEntrysTextsAndOnlyASixteenBitPort) {
  const bj::object full =
      secret_entry(R"({"id":"s1","tag":"prod","host":"files.example","port":2222,"username":"deploy","password":"pw",)"
                   R"("basePath":"/srv","hostFingerprint":"SHA256:abc","type":"sftp"})");
  EXPECT_EQ(secret_config_text(secret_transfer_config(full, "sftp")),
            R"({"id":"s1","type":"sftp","name":"","root":"/srv","token":"","password":"pw","host":"files.example",)"
            R"("username":"deploy","port":2222,"secure":true,"fingerprint":"SHA256:abc"})");

  // FTP for exactly "ftps", and always secure.
  struct KindCase {
    const char* type;
    CloudKind kind;
  };
  for (const KindCase& c : {KindCase{"ftps", CloudKind::Ftp}, KindCase{"sftp", CloudKind::Sftp},
                            KindCase{"ssh", CloudKind::Sftp}, KindCase{"FTPS", CloudKind::Sftp}}) {
    SCOPED_TRACE(c.type);
    const CloudConfig config = secret_transfer_config(full, c.type);
    EXPECT_EQ(config.type, c.kind);
    EXPECT_TRUE(config.secure);
  }

  struct PortCase {
    const char* port;
    std::uint16_t taken;
  };
  const PortCase ports[] = {{"22", 22},  {"0", 0},      {"65535", 65535}, {"65536", 0}, {"-1", 0},
                            {"22.0", 0}, {"\"22\"", 0}, {"null", 0},      {"true", 0},  {"18446744073709551615", 0}};
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(secret_transfer_config(secret_entry(std::string(R"({"port":)") + c.port + "}"), "sftp").port, c.taken);
  }
  EXPECT_EQ(secret_transfer_config(bj::object(), "ssh").port, 0);

  const bj::object odd =
      secret_entry(R"({"id":7,"host":null,"username":["u"],"password":{"p":1},"basePath":true,"hostFingerprint":1.5})");
  EXPECT_EQ(secret_config_text(secret_transfer_config(odd, "ftps")),
            R"({"id":"","type":"ftp","name":"","root":"","token":"","password":"","host":"","username":"",)"
            R"("port":0,"secure":true,"fingerprint":""})");
}

// Runs the transfers on the test's run time, with a scratch folder for the
// private files.
class SecretRunnerTest : public common::async::testing::AsyncTest {
 protected:
  static SavedSecretTransfer secret_transfer(CloudConfig connection, std::string operation, std::string path,
                                             std::uint64_t limit = 1'000'000) {
    SavedSecretTransfer made;
    made.connection = std::move(connection);
    made.operation = std::move(operation);
    made.remote_path = std::move(path);
    made.byte_limit = limit;
    return made;
  }
  std::string outcome(SavedSecretTransfer transfer, CancellationToken token = CancellationToken()) {
    return secret_outcome(
        run(run_saved_secret_transfer(std::move(transfer), std::move(token), runtime.blocking_pool())));
  }
  // Runs on a thread of its own, for a test that cancels it meanwhile.
  std::future<std::string> start(SavedSecretTransfer transfer, CancellationToken token) {
    return std::async(std::launch::async, [this, transfer = std::move(transfer), token]() mutable {
      return outcome(std::move(transfer), token);
    });
  }
  bool until(const std::function<bool()>& condition) { return run(common::async::testing::eventually(condition)); }

  common::os::testing::TempDir local_;
};

// What the refusals are given as their private file.
enum class SecretLocal { None, Empty, Holding, Directory, Link, PathOnly };

TEST_F(SecretRunnerTest, RefusalsComeBeforeAnyConnection) {
  write_plain(local_.path() / "held", "data");
  fs::create_symlink("held", local_.path() / "ln");
  const auto open_local = [&](SecretLocal kind) {
    switch (kind) {
      case SecretLocal::None:
        return UniqueFd();
      case SecretLocal::Empty:
        return secret::testing::download_target(local_.path() / "empty");
      case SecretLocal::Holding:
        return UniqueFd(::open((local_.path() / "held").c_str(), O_RDWR | O_CLOEXEC));
      case SecretLocal::Directory:
        return UniqueFd(::open(local_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      case SecretLocal::Link:
        return UniqueFd(::open((local_.path() / "ln").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      case SecretLocal::PathOnly:
        return UniqueFd(::open((local_.path() / "held").c_str(), O_PATH | O_CLOEXEC));
    }
    return UniqueFd();
  };
  // A connection that would be refused: a case that passes every check
  // ends there.
  CloudConfig sftp;
  sftp.type = CloudKind::Sftp;
  sftp.host = "127.0.0.1";
  sftp.port = ftp::testing::refusing_port();
  sftp.root = "/data";
  CloudConfig ftps = sftp;
  ftps.type = CloudKind::Ftp;
  CloudConfig plain_ftp = ftps;
  plain_ftp.secure = false;
  CloudConfig dropbox = sftp;
  dropbox.type = CloudKind::Dropbox;

  struct Case {
    const char* name;
    const CloudConfig& connection;
    std::string operation;
    std::optional<std::string> command;
    std::uint64_t limit;
    SecretLocal local;
    std::string path;
    std::string result;
  };
  const std::string longest(48'000, 'x');
  const Case cases[] = {
      {"no limit", sftp, "test", {}, 0, SecretLocal::None, "", "Transfer exceeds its configured 0-byte limit."},
      {"over the limit",
       sftp,
       "list",
       {},
       536'870'913,
       SecretLocal::None,
       "",
       "Transfer exceeds its configured 536870913-byte limit."},
      {"the largest limit", sftp, "list", {}, 536'870'912, SecretLocal::None, "", kSecretConnectFailed},
      {"a command too long", sftp, "exec", longest + "x", 1'000, SecretLocal::None, "", "Invalid remote path."},
      {"a command with NUL", sftp, "exec", std::string("echo\0x", 6), 1'000, SecretLocal::None, "",
       "Invalid remote path."},
      {"an empty command", sftp, "exec", "", 1'000, SecretLocal::None, "", "Invalid remote path."},
      {"no command", sftp, "exec", {}, 1'000, SecretLocal::None, "", "Invalid remote path."},
      {"exec over FTPS", ftps, "exec", "true", 1'000, SecretLocal::None, "", "Invalid remote path."},
      {"an unknown operation", sftp, "rename", {}, 1'000, SecretLocal::None, "", "Invalid remote path."},
      {"a download without a file", sftp, "download", {}, 1'000, SecretLocal::None, "a", "Select a regular file."},
      {"an upload without a file", ftps, "upload", {}, 1'000, SecretLocal::None, "a", "Select a regular file."},
      {"plain FTP", plain_ftp, "test", {}, 1'000, SecretLocal::None, "", "Choose a provider and connection name."},
      {"an HTTP kind", dropbox, "list", {}, 1'000, SecretLocal::None, "", "Choose a provider and connection name."},
      {"a download into a file with data",
       sftp,
       "download",
       {},
       1'000,
       SecretLocal::Holding,
       "a",
       "A file with that name already exists."},
      {"an upload of a folder", sftp, "upload", {}, 1'000, SecretLocal::Directory, "a", "Select a regular file."},
      {"a download into a link", sftp, "download", {}, 1'000, SecretLocal::Link, "a", "Select a regular file."},
      {"a file that cannot be rewound",
       sftp,
       "upload",
       {},
       1'000,
       SecretLocal::PathOnly,
       "a",
       "The cloud storage operation failed."},
      {"a path with ..", sftp, "list", {}, 1'000, SecretLocal::None, "docs/../..", "Invalid remote path."},
      {"a path outside the root",
       sftp,
       "list",
       {},
       1'000,
       SecretLocal::None,
       "/etc",
       "Path is outside the configured cloud folder."},
      {"a path below the root", sftp, "download", {}, 1'000, SecretLocal::Empty, "docs/a.txt", kSecretConnectFailed},
      {"the longest command", sftp, "exec", longest, 1'000, SecretLocal::None, "", kSecretConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transfer = secret_transfer(c.connection, c.operation, c.path, c.limit);
    transfer.command = c.command;
    transfer.private_file = open_local(c.local);
    ASSERT_EQ(transfer.private_file.get() >= 0, c.local != SecretLocal::None);
    EXPECT_EQ(outcome(std::move(transfer)), c.result);
  }
  EXPECT_EQ(read_plain(local_.path() / "held"), "data");
  EXPECT_EQ(sftp_transfer_pool().available(), 4u);
  EXPECT_EQ(ftp_transfer_pool().available(), 4u);
}

TEST_F(SecretRunnerTest, AHostThatDoesNotResolveFailsAsItsConnectionWould) {
  struct Case {
    const char* type;
    const char* result;
  };
  const bj::object entry = secret_entry(R"({"id":"s","host":"nowhere.invalid","port":2222,"username":"u"})");
  for (const Case& c :
       {Case{"ftps", kSecretProtocolFailed}, Case{"sftp", kSecretConnectFailed}, Case{"ssh", kSecretConnectFailed}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(outcome(secret_transfer(secret_transfer_config(entry, c.type), "test", "")), c.result);
  }
}

TEST_F(SecretRunnerTest, ACancelWhileEveryPermitIsHeldAnswersAtOnce) {
  std::vector<common::async::Permit> held;
  for (int n = 0; n < 4; ++n) {
    auto acquire = sftp_transfer_pool().acquire();
    held.push_back(run(std::move(acquire)));
  }
  const CancellationToken token;
  auto waiting =
      start(secret_transfer(secret_transfer_config(secret_entry(R"({"host":"127.0.0.1"})"), "ssh"), "test", ""), token);
  ASSERT_TRUE(until([] { return sftp_transfer_pool().waiting() == 1; }));
  token.cancel();
  EXPECT_EQ(waiting.get(), kSecretCancelled);
  EXPECT_EQ(sftp_transfer_pool().waiting(), 0u);
  EXPECT_EQ(sftp_transfer_pool().available(), 0u) << "the held permits were never needed back";
  held.clear();
  EXPECT_EQ(sftp_transfer_pool().available(), 4u);
}

// One sshd for the suite; each test has a folder of the test user's with
// a.txt ("hello").
class SecretRunnerSshdTest : public SecretRunnerTest {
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
    area_->give();
  }

  // The vault entry of the server with its saved host key, rooted at the
  // test's folder.
  bj::object entry() const {
    bj::object made;
    made["id"] = "s1";
    made["host"] = "127.0.0.1";
    made["port"] = server_->port();
    made["username"] = server_->user();
    made["password"] = server_->password();
    made["basePath"] = area_->path().string();
    made["hostFingerprint"] = server_->fingerprint();
    return made;
  }

  static sftp::testing::SshdPeer* server_;
  std::unique_ptr<sftp::testing::UserFolder> area_;
};

sftp::testing::SshdPeer* SecretRunnerSshdTest::server_ = nullptr;

TEST_F(SecretRunnerSshdTest, ADownloadAndAnUploadGoThroughTheServer) {
  // Without a base path the root is "/", and a relative path lies below it.
  bj::object rooted_at_top = entry();
  rooted_at_top["basePath"] = "";
  const std::string relative = (area_->path() / "a.txt").string().substr(1);
  auto download = secret_transfer(secret_transfer_config(rooted_at_top, "sftp"), "download", relative);
  download.private_file = secret::testing::download_target(local_.path() / "got");
  EXPECT_EQ(outcome(std::move(download)),
            R"({"remotePath":")" + (area_->path() / "a.txt").string() + R"(","bytes":5})");
  EXPECT_EQ(read_plain(local_.path() / "got"), "hello");

  // The snapshot is sent from its start wherever its position was left.
  write_plain(local_.path() / "snapshot", "uploaded!");
  auto upload = secret_transfer(secret_transfer_config(entry(), "sftp"), "upload", "up.txt");
  upload.private_file = secret::testing::upload_source(local_.path() / "snapshot");
  ASSERT_EQ(::lseek(upload.private_file.get(), 0, SEEK_END), 9);
  EXPECT_EQ(outcome(std::move(upload)), R"({"remotePath":")" + (area_->path() / "up.txt").string() + R"(","bytes":9})");
  EXPECT_EQ(read_plain(*area_ / "up.txt"), "uploaded!");
  EXPECT_EQ(sftp_transfer_pool().available(), 4u);
}

TEST_F(SecretRunnerSshdTest, ExecRunsTheCommandOverSsh) {
  auto exec = secret_transfer(secret_transfer_config(entry(), "ssh"), "exec", "");
  exec.command = "echo ran; exit 3";
  EXPECT_EQ(outcome(std::move(exec)), R"({"stdout":"ran\n","stderr":"","bytes":4,"exitCode":3,"signal":null})");
}

TEST_F(SecretRunnerSshdTest, AHostKeyOtherThanTheSavedOneNeedsTrust) {
  bj::object unknown = entry();
  unknown.erase("hostFingerprint");
  bj::object other = entry();
  other["hostFingerprint"] = "SHA256:" + std::string(43, 'A');
  for (const bj::object& saved : {unknown, other}) {
    SCOPED_TRACE(common::json::to_string(saved));
    EXPECT_EQ(outcome(secret_transfer(secret_transfer_config(saved, "ssh"), "test", "")),
              "needs trust " + server_->fingerprint());
  }
  EXPECT_EQ(outcome(secret_transfer(secret_transfer_config(entry(), "ssh"), "test", "")),
            R"({"message":"SSH authentication and pinned host fingerprint verified.","fingerprint":")" +
                server_->fingerprint() + R"("})");
}

TEST_F(SecretRunnerSshdTest, ACancelDuringACommandAnswersAtOnceAndTheJobEndsOnItsToken) {
  const fs::path started = *area_ / "started";
  auto exec = secret_transfer(secret_transfer_config(entry(), "ssh"), "exec", "");
  exec.command = "echo $$ > '" + started.string() + "'; exec sleep 300";
  const CancellationToken token;
  auto running = start(std::move(exec), token);
  std::string pid_text;
  ASSERT_TRUE(until([&] {
    pid_text = fs::exists(started) ? read_plain(started) : std::string();
    return pid_text.ends_with('\n');
  }));
  EXPECT_EQ(sftp_transfer_pool().available(), 3u);
  token.cancel();
  EXPECT_EQ(running.get(), kSecretCancelled);
  // The job saw the token and gave its permit back, long before the
  // command would have ended.
  EXPECT_TRUE(until([] { return sftp_transfer_pool().available() == 4u; }));
  ::kill(std::stoi(pid_text), SIGKILL);
}

// pure-ftpd serving a folder with a.txt ("hello") for the user "u".
class SecretRunnerFtpsTest : public SecretRunnerTest {
 protected:
  void SetUp() override {
    const auto* certificates = ftp::testing::process_test_certificates();
    ASSERT_NE(certificates, nullptr);
    fs::create_directory(share());
    write_plain(share() / "a.txt", "hello");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(share().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown((share() / "a.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::create_directory(folder_.path() / "server");
    server_ =
        std::make_unique<secret::testing::PureFtpdPeer>(folder_.path() / "server", share(), kPassword, *certificates);
    ASSERT_NE(server_->port(), 0) << server_->failure();
  }
  fs::path share() const { return folder_.path() / "share"; }
  bj::object entry() const {
    bj::object made;
    made["id"] = "f1";
    made["host"] = "127.0.0.1";
    made["port"] = server_->port();
    made["username"] = "u";
    made["password"] = kPassword;
    return made;
  }

  static constexpr const char* kPassword = "pw-7d31";
  common::os::testing::TempDir folder_;
  std::unique_ptr<secret::testing::PureFtpdPeer> server_;
};

TEST_F(SecretRunnerFtpsTest, TestAndDownloadSpeakTls) {
  EXPECT_EQ(outcome(secret_transfer(secret_transfer_config(entry(), "ftps"), "test", "")),
            R"({"message":"FTPS authentication and TLS certificate verified."})");
  auto download = secret_transfer(secret_transfer_config(entry(), "ftps"), "download", "a.txt");
  download.private_file = secret::testing::download_target(local_.path() / "got");
  EXPECT_EQ(outcome(std::move(download)), R"({"remotePath":"/a.txt","bytes":5})");
  EXPECT_EQ(read_plain(local_.path() / "got"), "hello");
  EXPECT_EQ(ftp_transfer_pool().available(), 4u);
}

}  // namespace
}  // namespace brackmoor::cloud::runner
