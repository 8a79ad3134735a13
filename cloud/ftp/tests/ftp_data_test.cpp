#include "cloud/ftp/ftp_data.h"

#include "cloud/ftp/tests/peers.h"
#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace brackmoor::cloud::ftp {
namespace {

// pyftpdlib over a folder holding a.txt, and a logged-in session on it.
class FtpDataTest : public ::testing::Test {
 protected:
  FtpDataTest() {
    std::ofstream(folder_.path() / "a.txt") << "hello";
    server_ = std::make_unique<testing::PythonPeer>(
        "pyftpd_peer.py", std::initializer_list<std::string>{folder_.path().string(), "tester", "pw"});
  }

  FtpConnection logged_in() {
    auto address = SocketAddress::parse("127.0.0.1", server_->port());
    auto tcp = connect_tcp(*address);
    if (!tcp) std::abort();
    auto connection = ftp_connect(std::move(*tcp), FtpConnectionKind::Plain);
    if (!connection || !ftp_login(*connection, "tester", "pw")) std::abort();
    return std::move(*connection);
  }

  void SetUp() override { ASSERT_PEER_STARTED(*server_); }

  common::os::testing::TempDir folder_;
  std::unique_ptr<testing::PythonPeer> server_;
};

// One MLSD over its own data connection: the listing, or the error's text.
std::string listing(FtpConnection& connection) {
  auto data = ftp_open_data_connection(connection, FtpCommand::machine_list());
  if (!data) return data.error().text();
  return testing::finish_listing(connection, *data);
}

TEST_F(FtpDataTest, EveryDataModeCarriesAListing) {
  struct Case {
    const char* what;
    DataMode mode;
    bool control_peer;
  };
  const Case cases[] = {
      {"passive, the reply's address", DataMode::Passive, false},
      {"passive, the control connection's peer", DataMode::Passive, true},
      {"extended passive", DataMode::ExtendedPassive, false},
      {"active", DataMode::Active, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = logged_in();
    connection.set_data_mode(c.mode);
    connection.set_use_control_peer_address(c.control_peer);
    const std::string listed = listing(connection);
    EXPECT_NE(listed.find("; a.txt\r\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("size=5;"), std::string::npos) << listed;
  }
}

TEST_F(FtpDataTest, ASessionWithTheRegistryOpensFourDataConnectionsAtMost) {
  auto connection = logged_in();
  connection.set_use_control_peer_address(true);
  auto registry = std::make_shared<DataSocketRegistry>();
  set_data_socket_observer(connection, registry);
  for (int n = 0; n < 4; ++n) EXPECT_NE(listing(connection).find("a.txt"), std::string::npos) << n;
  EXPECT_EQ(registry->size(), 4u);
  EXPECT_EQ(listing(connection), "Connection error: FTP data socket limit exceeded");
  EXPECT_EQ(registry->size(), 4u);
}

TEST(FtpPassiveReplies, GiveTheDataAddressOrRefuseTheReply) {
  struct Case {
    std::string reply;
    std::string address;  // where the connector was sent; empty: nowhere
    std::string result;
    std::string sent;
  };
  const std::string refused = "Connection error: " + std::make_error_code(std::errc::connection_refused).message();
  const Case cases[] = {
      {"227 Entering Passive Mode (192,168,1,10,195,80)\r\n", "192.168.1.10:50000", refused, "PASV\r\nMLSD\r\n"},
      {"227 Entering Passive Mode (192, 168,1,10,195,80)\r\n", "",
       "Invalid response: [227] 227 Entering Passive Mode (192, 168,1,10,195,80)", "PASV\r\n"},
      {"227 192,168,1,10,195,80\r\n", "", "Invalid response: [227] 227 192,168,1,10,195,80", "PASV\r\n"},
      {"227 (256,168,1,10,195,80)\r\n", "", "Invalid response: [227] 227 (256,168,1,10,195,80)", "PASV\r\n"},
      {"227 (1,2,3,4,5,999999999999)\r\n", "", "Invalid response: [227] 227 (1,2,3,4,5,999999999999)", "PASV\r\n"},
      {"227 (\xff,1,1,1,1,1)\r\n", "", "Response contains an invalid syntax", "PASV\r\n"},
      {"500 No\r\n", "", "Invalid response: [500] 500 No", "PASV\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::ScriptedPeer peer;
    peer.say("220 Ready\r\n" + c.reply);
    auto connection = ftp_connect(peer.client(), FtpConnectionKind::Plain);
    ASSERT_TRUE(connection);
    std::string reached;
    connection->set_data_connector([&](const SocketAddress& address) -> std::expected<TcpConnection, std::error_code> {
      reached = address.ip_text() + ":" + std::to_string(address.port());
      return std::unexpected(std::make_error_code(std::errc::connection_refused));
    });
    auto data = ftp_open_data_connection(*connection, FtpCommand::machine_list());
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text(), c.result);
    EXPECT_EQ(reached, c.address);
    EXPECT_EQ(peer.heard(), c.sent);
  }
}

}  // namespace
}  // namespace brackmoor::cloud::ftp
