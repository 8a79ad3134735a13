#include "cloud/ftp/ftp_tls.h"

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
