#include "cloud/ftp/ftp_tls.h"

#include "cloud/ftp/ftp_transfer.h"
#include "cloud/ftp/tests/peers.h"
#include "common/os/tests/temp_dir.h"
#include "common/testing/source_file.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace brackmoor::cloud::ftp {
namespace {

// The test CA and its server pairs (tests/fakes/make_test_certs.py), the
// CA trusted through SSL_CERT_FILE before the first handshake.
class FtpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = testing::process_test_certificates();
    ASSERT_NE(certs_, nullptr);
  }
  static std::string cert(const char* pair) { return certs_->cert(pair); }
  static std::string key(const char* pair) { return certs_->key(pair); }

  static TcpConnection connected(std::uint16_t port) {
    auto address = SocketAddress::parse("127.0.0.1", port);
    if (!address) std::abort();
    auto tcp = connect_tcp(*address);
    if (!tcp) std::abort();
    return std::move(*tcp);
  }

  // The explicit FTPS server over a folder with `pair`'s certificate.
  std::unique_ptr<testing::PythonPeer> explicit_server(const char* pair) {
    return std::make_unique<testing::PythonPeer>(
        "ftps_peer.py", std::initializer_list<std::string>{"explicit", cert(pair), key(pair), folder_.path().string(),
                                                           "tester", "pw-7f3a"});
  }

  static const testing::TestCertificates* certs_;
  common::os::testing::TempDir folder_;
};

const testing::TestCertificates* FtpTlsTest::certs_ = nullptr;

template <class T>
std::string tls_outcome(const FtpResult<T>& result) {
  return result ? "ok" : result.error().text();
}

TEST_F(FtpTlsTest, AnExplicitUpgradeProtectsTheLoginAndKeepsThePlainGreeting) {
  std::ofstream(folder_.path() / "b.txt") << "bytes";
  auto server = explicit_server("server");
  ASSERT_PEER_STARTED(*server);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(name);
    auto plain = ftp_connect(connected(server->port()), FtpConnectionKind::TlsCapable);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->tls(), nullptr);
    auto connection = ftp_upgrade_to_tls(std::move(*plain), ftp_system_tls_connector(), name);
    ASSERT_TRUE(connection) << connection.error().text();
    ASSERT_NE(connection->tls(), nullptr);
    EXPECT_TRUE(connection->tls()->is_open());
    EXPECT_EQ(connection->greeting(), "220 pyftpdlib TLS ready");
    EXPECT_EQ(connection->tls_server_name(), name);
    ASSERT_EQ(tls_outcome(ftp_login(*connection, "tester", "pw-7f3a")), "ok");
    EXPECT_EQ(*ftp_working_dir(*connection), "/");
    // Its data connections are TLS too, resuming the control session.
    connection->set_use_control_peer_address(true);
    auto data = ftp_open_data_connection(*connection, FtpCommand::machine_list());
    ASSERT_TRUE(data) << data.error().text();
    ASSERT_TRUE(data->is_tls());
    EXPECT_EQ(SSL_session_reused(data->tls()->native_handle()), 1);
    EXPECT_NE(testing::finish_listing(*connection, *data).find("; b.txt\r\n"), std::string::npos);
    EXPECT_EQ(tls_outcome(ftp_quit(*connection)), "ok");
  }
}

// One data connection over `connection`, resumed from its TLS session or
// not: "l" lists, "g" downloads, "p" uploads; what it moved, or the error's
// text.
std::string transfer_over(FtpConnection& connection, char kind, bool& resumed) {
  resumed = false;
  if (kind == 'l') {
    auto data = ftp_open_data_connection(connection, FtpCommand::machine_list());
    if (!data) return data.error().text();
    resumed = SSL_session_reused(data->tls()->native_handle()) == 1;
    return testing::finish_listing(connection, *data);
  }
  auto data = kind == 'g' ? ftp_open_download(connection, "a.txt") : ftp_open_upload(connection, "b.txt");
  if (!data) return data.error().text();
  resumed = SSL_session_reused(data->tls()->native_handle()) == 1;
  if (kind == 'p') {
    if (auto written = data->write_all("12345"); !written) return written.error().message();
    auto finished = ftp_finish_upload(connection, std::move(*data));
    return finished ? "uploaded" : finished.error().text();
  }
  std::string bytes;
  char chunk[64];
  for (;;) {
    auto got = data->read_some(chunk);
    if (!got) return got.error().message();
    if (*got == 0) break;
    bytes.append(chunk, *got);
  }
  auto finished = ftp_finish_download(connection, std::move(*data));
  return finished ? bytes : finished.error().text();
}

TEST_F(FtpTlsTest, EveryDataConnectionResumesASessionOfItsOwnWhereTicketsServeOnce) {
  // A session's four data connections, more than the control connection
  // has tickets for: the later ones resume tickets that the earlier ones
  // brought. An upload reads nothing, so only its close takes in what the
  // server sent it.
  const std::string expected[] = {"uploaded", "uploaded", "type=file;size=5; a.txt\r\n", "bytes"};
  for (const char* mode : {"explicit", "implicit"}) {
    SCOPED_TRACE(mode);
    testing::PythonPeer server("ftps_peer.py", {"resumed-only", mode, cert("server"), key("server")});
    ASSERT_PEER_STARTED(server);
    auto connection = std::string_view(mode) == "implicit"
                          ? ftp_connect_implicit_tls(connected(server.port()), ftp_system_tls_connector(), "localhost")
                          : ftp_upgrade_to_tls(*ftp_connect(connected(server.port()), FtpConnectionKind::TlsCapable),
                                               ftp_system_tls_connector(), "localhost");
    ASSERT_TRUE(connection) << connection.error().text();
    ASSERT_EQ(tls_outcome(ftp_login(*connection, "tester", "pw")), "ok");
    connection->set_use_control_peer_address(true);
    std::size_t n = 0;
    for (const char kind : std::string_view("pplg")) {
      SCOPED_TRACE(kind);
      bool resumed = false;
      EXPECT_EQ(transfer_over(*connection, kind, resumed), expected[n++]);
      EXPECT_TRUE(resumed);
      // A refused connection stops the session: the server said no more.
      ASSERT_EQ(server.line(), "resumed");
      if (kind == 'p') {
        EXPECT_EQ(server.line(), "stored 5");
      }
    }
    EXPECT_EQ(tls_outcome(ftp_quit(*connection)), "ok");
  }
}

TEST_F(FtpTlsTest, AnAbortEndsATlsDataConnectionWhoseServerIsStillSending) {
  testing::PythonPeer server("ftps_peer.py", {"resumed-only", "implicit", cert("server"), key("server")});
  ASSERT_PEER_STARTED(server);
  auto connection = ftp_connect_implicit_tls(connected(server.port()), ftp_system_tls_connector(), "localhost");
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_EQ(tls_outcome(ftp_login(*connection, "tester", "pw")), "ok");
  connection->set_use_control_peer_address(true);
  // As in a session: the registry holds a copy of the data socket, and a
  // wait for a reply is bounded.
  set_data_socket_observer(*connection, std::make_shared<DataSocketRegistry>());
  ASSERT_TRUE(connection->tcp().set_timeouts(std::chrono::seconds(20), std::chrono::seconds(20)));
  auto data = ftp_open_download(*connection, "endless");
  ASSERT_TRUE(data) << data.error().text();
  char chunk[64];
  ASSERT_TRUE(data->read_some(chunk));
  // The server answers ABOR only once its send has broken off.
  ASSERT_EQ(tls_outcome(ftp_abort_transfer(*connection, std::move(*data))), "ok");
  EXPECT_EQ(server.line(), "resumed");
  EXPECT_EQ(server.line(), "broken off");
  EXPECT_EQ(tls_outcome(ftp_quit(*connection)), "ok");
}

TEST_F(FtpTlsTest, AHandshakeWithACertificateNotTrustedOrForAnotherNameFails) {
  struct Case {
    const char* pair;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"untrusted", "localhost", "Secure error: certificate verify failed: "},
      {"other-host", "localhost", "Secure error: certificate verify failed: "},
      {"server", "other.example", "Secure error: certificate verify failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pair) + " " + c.name);
    auto server = explicit_server(c.pair);
    ASSERT_PEER_STARTED(*server);
    auto plain = ftp_connect(connected(server->port()), FtpConnectionKind::TlsCapable);
    ASSERT_TRUE(plain);
    auto connection = ftp_upgrade_to_tls(std::move(*plain), ftp_system_tls_connector(), c.name);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().kind(), FtpErrorKind::Secure);
    EXPECT_TRUE(connection.error().text().starts_with(c.text)) << connection.error().text();
  }
}

TEST_F(FtpTlsTest, ImplicitTlsGreetsInsideTheSessionAndAPlainServerFailsTheHandshake) {
  testing::PythonPeer implicit("ftps_peer.py", {"implicit", cert("server"), key("server")});
  ASSERT_PEER_STARTED(implicit);
  auto connection = ftp_connect_implicit_tls(connected(implicit.port()), ftp_system_tls_connector(), "localhost");
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ(connection->greeting(), "220 implicit ready");
  EXPECT_EQ(connection->kind(), FtpConnectionKind::TlsCapable);
  EXPECT_EQ(tls_outcome(ftp_quit(*connection)), "ok");

  // A server that greets in the clear where TLS was due.
  testing::PythonPeer plain("pyftpd_peer.py", {folder_.path().string(), "tester", "pw"});
  ASSERT_PEER_STARTED(plain);
  auto refused = ftp_connect_implicit_tls(connected(plain.port()), ftp_system_tls_connector(), "localhost");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FtpErrorKind::Secure);
}

TEST_F(FtpTlsTest, ARefusedProtectionClosesTheSessionWithItsAlert) {
  testing::PythonPeer server("ftps_peer.py", {"prot-refused", cert("server"), key("server")});
  ASSERT_PEER_STARTED(server);
  auto plain = ftp_connect(connected(server.port()), FtpConnectionKind::TlsCapable);
  ASSERT_TRUE(plain);
  auto connection = ftp_upgrade_to_tls(std::move(*plain), ftp_system_tls_connector(), "127.0.0.1");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "Invalid response: [0] 536 not now");
  EXPECT_EQ(server.line(), "alert");
}

TEST_F(FtpTlsTest, ARefusedAuthTlsClosesTheConnectionBeforeAnyHandshake) {
  testing::ScriptedPeer peer;
  peer.say("220 Ready\r\n500 AUTH not understood\r\n");
  auto plain = ftp_connect(peer.client(), FtpConnectionKind::TlsCapable);
  ASSERT_TRUE(plain);
  auto connection = ftp_upgrade_to_tls(std::move(*plain), ftp_system_tls_connector(), "localhost");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text(), "Invalid response: [500] 500 AUTH not understood");
  // What the client sent, then the end: no handshake began.
  EXPECT_EQ(peer.heard(), "AUTH TLS\r\n");
  EXPECT_TRUE(peer.client_closed());

  testing::ScriptedPeer plain_kind;
  plain_kind.say("220 Ready\r\n");
  auto only_plain = ftp_connect(plain_kind.client(), FtpConnectionKind::Plain);
  ASSERT_TRUE(only_plain);
  auto never = ftp_upgrade_to_tls(std::move(*only_plain), ftp_system_tls_connector(), "localhost");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), FtpErrorKind::Secure);
}

}  // namespace
}  // namespace brackmoor::cloud::ftp
