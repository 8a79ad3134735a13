/*
 * Runs FTP operations against servers that misbehave and checks the outcome text each one ends in.
 * Most tests start a Python server in a named mode, build a request through one helper, run it
 * with `run_ftp_cloud_operation` and read the server's transcript for what reached it. The two TLS
 * tests use an in-process listener instead, which stalls or hangs up after AUTH TLS, and call
 * `open_ftp_session` directly. Thread counts taken after an operation has returned show that its
 * watcher is gone too.
 */
#include "cloud/ftp/tests/peers.h"
#include "cloud/transfer/ftp_operations.h"
#include "cloud/transfer/ftp_session.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace brackmoor::cloud::transfer {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, not as an error.
std::string odd_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One odd server (tests/fakes/ftp_odd_server.py in a mode) and a plain
// connection to it.
struct OddServer {
  explicit OddServer(const char* mode)
      : peer("tests/fakes/ftp_odd_server.py", {mode, "--transcript", (folder.path() / "transcript").string()}) {}

  // Leaves the content, the expected revision, the root and the cancel probe at their defaults; a
  // test that needs one sets it on the returned request.
  TransferRequest request(std::string operation, std::string path) const {
    TransferRequest made;
    made.connection.type = CloudKind::Ftp;
    made.connection.host = "127.0.0.1";
    made.connection.port = peer.port();
    made.connection.username = "tester";
    made.connection.password = "pw-odd";
    made.connection.secure = false;
    made.operation = transfer_operation_named(operation);
    made.path = std::move(path);
    made.addresses = {*ftp::SocketAddress::parse("127.0.0.1", peer.port())};
    return made;
  }
  std::string transcript() const { return odd_read(folder.path() / "transcript"); }

  // Declared before `peer`, whose constructor arguments use the folder's path. Destruction runs
  // the other way, so the peer goes before the folder that holds its transcript.
  common::os::testing::TempDir folder;
  ftp::testing::PythonPeer peer;
};

// Reduces a result to the text of its error, so that a table row can hold either "ok" or the
// expected message.
std::string odd_outcome(const std::expected<TransferOutput, CloudError>& result) {
  return result ? "ok" : fmt_cloud_error(result.error());
}

TEST(FtpOddServers, EachGivesItsOutcome) {
  struct Case {
    const char* mode;
    const char* operation;
    const char* outcome;
  };
  // A listing over its limit shares the file-size message with a download, because
  // `ftp_error_to_cloud` maps both limits to `FileTooLarge`. Hence "many-entries" and
  // "long-listing-line" expect the 25 MB text although no file is transferred.
  const Case cases[] = {
      {"plain", "list", "ok"},
      {"multiline-greeting", "list", "ok"},
      {"unquoted-pwd", "list", "Cloud connection or protocol operation failed."},
      {"endless-reply", "list", "Cloud connection or protocol operation failed."},
      {"long-reply-line", "list", "Cloud connection or protocol operation failed."},
      {"long-listing-line", "list", "Files must be at most 25 MB."},
      {"greeting-120", "list", "Cloud connection or protocol operation failed."},
      {"lying-size", "download", "Files must be at most 25 MB."},
      {"finish-451", "list", "Cloud connection or protocol operation failed."},
      {"finish-451", "download", "Cloud connection or protocol operation failed."},
      {"pasv-above-255", "list", "Cloud connection or protocol operation failed."},
      {"pasv-other-host", "list", "ok"},
      {"many-entries", "list", "Files must be at most 25 MB."},
      {"close-mid-reply", "list", "Cloud connection or protocol operation failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.operation);
    // Each case gets its own server and transcript folder, so the searches below see the traffic
    // of one operation.
    OddServer server(c.mode);
    ASSERT_PEER_STARTED(server.peer);
    auto done =
        run_ftp_cloud_operation(server.request(c.operation, c.operation == std::string("list") ? "/" : "/a.txt"));
    EXPECT_EQ(odd_outcome(done), c.outcome);
    // The mode is a `const char*`; without the `std::string` the comparison would be of pointers,
    // not of text.
    if (std::string(c.mode) == "pasv-other-host") {
      // Data connections go to the control connection's peer whatever host the server announces,
      // so the listing succeeds and the transcript shows the data connection at the loopback
      // address.
      EXPECT_NE(server.transcript().find("DATA 127.0.0.1"), std::string::npos) << server.transcript();
    }
    if (std::string(c.mode) == "plain") {
      // Stops the test before `done` is dereferenced when the operation failed.
      ASSERT_TRUE(done);
      ASSERT_EQ(done->entries.size(), 2u) << "the folder's own lines are no entries";
      // The revision is the modification time in whole seconds since the epoch, as decimal text.
      EXPECT_EQ(done->entries[0].revision, "1704164645");
    }
    EXPECT_EQ(server.transcript().find("pw-odd"), std::string::npos);
  }
  // Ending a session joins its watcher, so after the loop no case may have left one running.
  EXPECT_EQ(ftp::testing::threads_named("ftp-cancel"), 0u);
}

// The upload first tries the temporary name beside the file. When the server refuses that, it
// stores under the file's own name, and the operation still counts as a success.
TEST(FtpOddServers, AFolderThatTakesNoNewNamesHasItsFileWrittenInPlace) {
  OddServer server("closed-folder");
  ASSERT_PEER_STARTED(server.peer);
  auto upload = server.request("upload", "/a.txt");
  upload.content = "new";
  EXPECT_EQ(odd_outcome(run_ftp_cloud_operation(upload)), "ok");
  const std::string heard = server.transcript();
  const auto temporary = heard.find("STOR .a.txt.upload-");
  ASSERT_NE(temporary, std::string::npos) << heard;
  // Searching from the position of the first STOR proves the order: temporary name first, real
  // name after it. The newline pins the end of the name.
  EXPECT_NE(heard.find("STOR a.txt\n", temporary), std::string::npos) << heard;
  // The content "new" is three bytes long, and the server reports having stored three.
  EXPECT_NE(heard.find("STORED 3"), std::string::npos) << heard;
}

TEST(FtpOddServers, AServerThatFallsSilentMidReplyIsLeftAtTheCancel) {
  OddServer server("silent-mid-reply");
  ASSERT_PEER_STARTED(server.peer);
  // Atomic because the stopper thread writes it while the operation's thread and the watcher read
  // it through the probe. It is declared before the thread that refers to it.
  std::atomic<bool> cancelled{false};
  auto request = server.request("list", "/");
  request.cancelled = [&] { return cancelled.load(); };
  std::thread stopper([&] {
    // The delay gives the operation time to reach the half-sent reply, so that the cancel meets a
    // blocked read and not a connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancelled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto done = run_ftp_cloud_operation(request);
  // Joined before the checks: a `std::thread` destroyed while still joinable ends the process.
  stopper.join();
  EXPECT_EQ(odd_outcome(done), "Operation cancelled.");
  // Far sooner than the 20 s the sockets would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(ftp::testing::threads_named("ftp-cancel"), 0u);
}

// Greets and accepts AUTH TLS; then says nothing, so that the client's
// handshake waits for a server hello that never comes, or, told to hang
// up, reads the client hello and closes the connection.
class StalledHandshakeServer {
 public:
  // The listener is bound and listening before the thread starts and the constructor returns, so a
  // test can connect at once. The destructor waits for the thread, which sits in accept until a
  // client comes, so each test has to connect.
  explicit StalledHandshakeServer(bool hang_up = false) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port is 0 and the kernel picks a free one; `getsockname` reads the chosen
    // port back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_.get(), 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    serving_ = std::thread([this, hang_up] {
      client_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client_) return;
      odd_send(client_.get(), "220 ready\r\n");
      std::string heard;
      char chunk[256];
      // The command may arrive in pieces, so the text is gathered until the whole line is there.
      while (heard.find("AUTH TLS\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client_.get(), chunk, sizeof chunk, 0);
        // Zero means the client closed and a negative value an error; either ends the thread, so
        // the join in the destructor returns.
        if (got <= 0) return;
        heard.append(chunk, static_cast<std::size_t>(got));
      }
      odd_send(client_.get(), "234 go ahead\r\n");
      // The thread ends here, but `client_` is a member and stays open until the object goes. The
      // client therefore sees silence, not a closed connection.
      if (!hang_up) return;
      (void)::recv(client_.get(), chunk, sizeof chunk, 0);
      // The client hello has been received by now, so the close falls in the middle of the
      // handshake.
      client_.reset();
    });
  }
  // Joined in the destructor's body, before the sockets the thread uses are destroyed as members.
  ~StalledHandshakeServer() { serving_.join(); }

  std::uint16_t port = 0;

 private:
  // With MSG_NOSIGNAL a client that is already gone gives an error, ignored here, instead of a
  // SIGPIPE.
  static void odd_send(int socket, std::string_view text) {
    (void)::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
  }

  common::os::UniqueFd listener_;
  common::os::UniqueFd client_;
  std::thread serving_;
};

TEST(FtpOddServers, ACancelDuringTheTlsHandshakeEndsTheSession) {
  // The TLS layer writes to a socket the watcher shut down: the engine
  // ignores SIGPIPE for that, and so does this test.
  std::signal(SIGPIPE, SIG_IGN);
  // The process's one TLS context reads its trust store once: the test CA
  // is trusted before the first handshake, whichever test makes it.
  ASSERT_NE(ftp::testing::process_test_certificates(), nullptr);
  StalledHandshakeServer server;
  CloudConfig config;
  config.type = CloudKind::Ftp;
  config.host = "localhost";
  config.port = server.port;
  config.username = "tester";
  config.password = "pw";
  // The kernel-chosen port is not 990 in practice, so TLS is explicit: greeting, AUTH TLS, then
  // the handshake.
  config.secure = true;
  std::atomic<bool> cancelled{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancelled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // The span views a temporary array that lives until the call returns, which is enough because
  // the call blocks.
  auto session = open_ftp_session(config, {{*ftp::SocketAddress::parse("127.0.0.1", server.port)}},
                                  [&] { return cancelled.load(); });
  stopper.join();
  ASSERT_FALSE(session);
  EXPECT_EQ(fmt_cloud_error(session.error()), "Operation cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(ftp::testing::threads_named("ftp-cancel"), 0u);
}

TEST(FtpOddServers, AServerThatClosesDuringTheTlsHandshakeFailsTheSession) {
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_NE(ftp::testing::process_test_certificates(), nullptr);
  StalledHandshakeServer server(true);
  CloudConfig config;
  config.type = CloudKind::Ftp;
  config.host = "localhost";
  config.port = server.port;
  config.username = "tester";
  config.password = "pw";
  config.secure = true;
  // With no cancel probe the closed connection has to surface as a protocol failure, never as a
  // cancellation.
  auto session = open_ftp_session(config, {{*ftp::SocketAddress::parse("127.0.0.1", server.port)}}, nullptr);
  ASSERT_FALSE(session);
  EXPECT_EQ(fmt_cloud_error(session.error()), "Cloud connection or protocol operation failed.");
  EXPECT_EQ(ftp::testing::threads_named("ftp-cancel"), 0u);
}

}  // namespace
}  // namespace brackmoor::cloud::transfer
