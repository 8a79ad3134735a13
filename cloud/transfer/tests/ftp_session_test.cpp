/*
 * Tests the steps of a session one by one and then whole sessions against a live server. The
 * connect and watch tests use a listener that never greets and a port that refuses. The path tests
 * check the pure helpers, then replay scripted replies to the folder walk and compare the exact
 * commands it sent. The fixture's tests open a session, look up a file in a listing and close the
 * session again, with the watcher thread expected to live just as long.
 */
#include "cloud/transfer/ftp_session.h"

#include "cloud/ftp/ftp_listing.h"
#include "cloud/ftp/tests/peers.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace brackmoor::cloud::transfer {
namespace {

namespace fs = std::filesystem;
using ftp::SocketAddress;
using ftp::testing::refusing_port;
using ftp::testing::SilentServer;
using ftp::testing::threads_named;

// Turns an error into its message, so that the tables below can hold expected results as text.
std::string session_outcome(const CloudError& error) { return fmt_cloud_error(error); }

TEST(FtpConnect, TriesTheFirstEightAddressesInOrder) {
  SilentServer server;
  const auto refusing = *SocketAddress::parse("127.0.0.1", refusing_port());
  const auto listening = *SocketAddress::parse("127.0.0.1", server.port);
  // Two addresses that refuse and then one that listens: a refusal moves on to the next address.
  std::vector<SocketAddress> third(2, refusing);
  third.push_back(listening);
  // The listener stands ninth, one past `kMostConnectAddresses`. It would accept, but its turn
  // never comes, so the connect fails.
  std::vector<SocketAddress> ninth(8, refusing);
  ninth.push_back(listening);

  EXPECT_TRUE(connect_with_deadline(third, kFtpConnectBudget, nullptr));
  auto too_far = connect_with_deadline(ninth, kFtpConnectBudget, nullptr);
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error(), CloudErrorKind::ProtocolFailed);
  // An empty list is an ordinary failure with the same error as a list in which nothing answers.
  auto none = connect_with_deadline({}, kFtpConnectBudget, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CloudErrorKind::ProtocolFailed);
  // The probe is true from the start, so the same addresses that connected above now give
  // `Cancelled`.
  auto stopped = connect_with_deadline(third, kFtpConnectBudget, [] { return true; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), CloudErrorKind::Cancelled);
}

TEST(FtpSessionWatch, ACancelledSessionReturnsFromAWaitOnTheNetworkAndLeavesNoThread) {
  SilentServer server;
  const std::vector<SocketAddress> addresses{*SocketAddress::parse("127.0.0.1", server.port)};
  CloudConfig config;
  // No user name or password is set, as the session never gets as far as the login.
  config.type = CloudKind::Ftp;
  config.host = "127.0.0.1";
  config.port = server.port;
  config.secure = false;
  std::atomic<bool> cancelled{false};
  std::thread stopper([&] {
    // By then the connect is over and the session is waiting for a greeting, so the cancel has to
    // break a blocked read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto session = open_ftp_session(config, addresses, [&] { return cancelled.load(); });
  // Joined before the assertions, since one that returns early would destroy a joinable thread and
  // end the process.
  stopper.join();
  ASSERT_FALSE(session);
  // The read fails because the watcher shut the socket down, but `ftp_error_to_cloud` asks the
  // probe first and reports the cancellation.
  EXPECT_EQ(session.error(), CloudErrorKind::Cancelled);
  // Far sooner than the 20 s the socket would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(threads_named("ftp-cancel"), 0u);
}

TEST(FtpSessionPaths, TheWorkingFolderIsReachedBelowTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    std::string result;
  };
  // A root matches only up to a whole segment: "/public" begins with the letters of "/pub" but is
  // outside it. The root itself gives an empty remainder, and for the root "/" only the leading
  // slash goes, so "/a/b" becomes "a/b".
  const Case cases[] = {
      {"/", "/a/b", "a/b"},
      {"/pub", "/pub", ""},
      {"/pub", "/pub/x/y", "x/y"},
      {"/pub", "/public", "Path is outside the configured cloud folder."},
      {"/pub", "/", "Path is outside the configured cloud folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    auto below = relative_to_root(c.root, c.path);
    EXPECT_EQ(below ? *below : session_outcome(below.error()), c.result);
  }
  EXPECT_EQ(remote_file_name("/a/b.txt"), "b.txt");
  // Without a slash the whole text is the name; with a trailing one there is no name at all.
  EXPECT_EQ(remote_file_name("b.txt"), "b.txt");
  EXPECT_EQ(remote_file_name("/a/"), std::nullopt);
  EXPECT_EQ(remote_file_name(""), std::nullopt);

  const ftp::CancelProbe never = nullptr;
  EXPECT_EQ(ftp_error_to_cloud(ftp::FtpError::listing_limit(), never), CloudErrorKind::FileTooLarge);
  EXPECT_EQ(ftp_error_to_cloud(ftp::FtpError::transfer_limit(), never), CloudErrorKind::FileTooLarge);
  EXPECT_EQ(ftp_error_to_cloud(ftp::FtpError::invalid_syntax(), never), CloudErrorKind::ProtocolFailed);
  // The same error as `FileTooLarge` above: once the probe says cancelled, it outranks the cause.
  EXPECT_EQ(ftp_error_to_cloud(ftp::FtpError::transfer_limit(), [] { return true; }), CloudErrorKind::Cancelled);
}

TEST(FtpSessionPaths, AStepThatLeavesTheAnchorIsARootEscape) {
  struct Case {
    // All replies are queued before the client connects, and it reads one for each command.
    const char* replies;  // after the greeting: CWD root, PWD, then per segment CWD and PWD
    const char* folder;
    std::string result;
    const char* sent;
  };
  // The root "/inner" is "/srv/inner" in the server's own words, and that name becomes the anchor.
  // Step "a" lands in "/srv/inner/a", below it, and passes. Step "link" lands in "/srv/other", so
  // the walk stops and "deeper" is never sent. "/elsewhere" is refused after the anchor is known
  // but before any step. A refused first CWD stops even the PWD, and an anchor containing ".." is
  // not accepted.
  const Case cases[] = {
      {"250 ok\r\n257 \"/srv/inner\"\r\n250 ok\r\n257 \"/srv/inner/a\"\r\n", "/inner/a", "ok",
       "CWD /inner\r\nPWD\r\nCWD a\r\nPWD\r\n"},
      {"250 ok\r\n257 \"/srv/inner\"\r\n250 ok\r\n257 \"/srv/other\"\r\n", "/inner/link/deeper",
       "Remote folder escapes the configured root.", "CWD /inner\r\nPWD\r\nCWD link\r\nPWD\r\n"},
      {"250 ok\r\n257 \"/srv/inner\"\r\n", "/elsewhere", "Path is outside the configured cloud folder.",
       "CWD /inner\r\nPWD\r\n"},
      {"550 no\r\n", "/inner", "Cloud connection or protocol operation failed.", "CWD /inner\r\n"},
      {"250 ok\r\n257 \"/srv/../x\"\r\n", "/inner", "Invalid remote path.", "CWD /inner\r\nPWD\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ftp::testing::ScriptedPeer peer;
    peer.say(std::string("220 Ready\r\n") + c.replies);
    // Reads the 220 greeting, so the first scripted reply is left for the walk's own CWD.
    auto connection = ftp::ftp_connect(peer.client(), ftp::FtpConnectionKind::Plain);
    ASSERT_TRUE(connection);
    // Built by hand with neither watch nor cancel probe; the walk uses the connection alone.
    FtpSession session;
    session.connection.emplace(std::move(*connection));
    auto entered = enter_remote_folder(session, "/inner", c.folder);
    EXPECT_EQ(entered ? "ok" : session_outcome(entered.error()), c.result);
    // The full list of commands, so anything sent after a failed step shows up.
    EXPECT_EQ(peer.heard(), c.sent);
  }
}

// A saved connection to pyftpdlib, plain or over explicit TLS (the test
// CA trusted through SSL_CERT_FILE before the first handshake).
class FtpSessionTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the test CA is in place before any of its sessions
  // starts a handshake.
  static void SetUpTestSuite() {
    certs_ = ftp::testing::process_test_certificates();
    ASSERT_NE(certs_, nullptr);
  }
  static const ftp::testing::TestCertificates* certs_;

  // The credentials are those the tests give their servers. In a secure session the host also
  // serves as the TLS server name.
  CloudConfig config(std::uint16_t port, bool secure) const {
    CloudConfig saved;
    saved.type = CloudKind::Ftp;
    saved.host = "127.0.0.1";
    saved.port = port;
    saved.username = "tester";
    saved.password = "pw-7f3a";
    saved.secure = secure;
    return saved;
  }
  common::os::testing::TempDir folder_;
};

TEST_F(FtpSessionTest, APlainSessionLogsInWalksToItsFolderListsAndQuits) {
  fs::create_directories(folder_.path() / "pub" / "sub");
  std::ofstream(folder_.path() / "pub" / "sub" / "a.txt") << "hello";
  ftp::testing::PythonPeer server("pyftpd_peer.py", {folder_.path().string(), "tester", "pw-7f3a"});
  ASSERT_PEER_STARTED(server);
  const std::vector<SocketAddress> addresses{*SocketAddress::parse("127.0.0.1", server.port())};

  auto session = open_ftp_session(config(server.port(), false), addresses, nullptr);
  ASSERT_TRUE(session) << session_outcome(session.error());
  // Sends CWD and PWD for "/pub", then again for "sub". The lookup below names no folder and finds
  // a.txt because the session now stands there.
  ASSERT_TRUE(enter_remote_folder(*session, "/pub", "/pub/sub"));
  std::vector<ftp::FtpListEntry> entries;
  auto found = ftp::ftp_find_entry(*session->connection, std::nullopt, ftp::kListingByteLimit, nullptr, "a.txt");
  ASSERT_TRUE(found);
  // Two layers: the call succeeded, and it found an entry.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->size, 5u);
  EXPECT_EQ(session->watch->registry()->size(), 1u);
  EXPECT_EQ(threads_named("ftp-cancel"), 1u);
  // Takes the session by value, so it must not be used after this. The watcher is joined before
  // the call returns, which the count below relies on.
  close_ftp_session(std::move(*session));
  EXPECT_EQ(threads_named("ftp-cancel"), 0u);

  // The login is part of opening, so a wrong password gives an error and no session.
  auto wrong = config(server.port(), false);
  wrong.password = "nope";
  auto refused = open_ftp_session(wrong, addresses, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CloudErrorKind::ProtocolFailed);
}

TEST_F(FtpSessionTest, ASecureSessionProtectsItsLoginAndItsData) {
  std::ofstream(folder_.path() / "b.txt") << "bytes";
  const std::string cert = certs_->cert("server");
  const std::string key = certs_->key("server");
  ftp::testing::PythonPeer server("ftps_peer.py",
                                  {"explicit", cert, key, folder_.path().string(), "tester", "pw-7f3a"});
  ASSERT_PEER_STARTED(server);
  const std::vector<SocketAddress> addresses{*SocketAddress::parse("127.0.0.1", server.port())};
  auto session = open_ftp_session(config(server.port(), true), addresses, nullptr);
  ASSERT_TRUE(session) << session_outcome(session.error());
  // Proves that the control connection really runs over TLS and did not quietly stay plain.
  ASSERT_NE(session->connection->tls(), nullptr);
  // The listing comes over a data connection, so this covers that one as well. No walk is needed,
  // as b.txt lies in the folder where the login starts.
  auto found = ftp::ftp_find_entry(*session->connection, std::nullopt, ftp::kListingByteLimit, nullptr, "b.txt");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  close_ftp_session(std::move(*session));

  // The server requires TLS: a plain session is refused at its login.
  auto plain = open_ftp_session(config(server.port(), false), addresses, nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), CloudErrorKind::ProtocolFailed);
}

// The declaration in the class reserves no storage, so the member is defined here; it is null
// until `SetUpTestSuite` fills it.
const ftp::testing::TestCertificates* FtpSessionTest::certs_ = nullptr;

}  // namespace
}  // namespace brackmoor::cloud::transfer
