// Tunnels and WebSocket upgrades through the proxy, the 64 permits they
// share with connections, and the close while each kind of task runs.
#include "browser/proxy/listener.h"
#include "browser/proxy/tests/support/proxy_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::browser::testing {
namespace {

using namespace std::chrono_literals;

class ProxyTunnels : public ProxyTest {
 protected:
  std::string connect_request(std::uint16_t port) const {
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization_line() + "\r\n";
  }

  // A tunnel to the echo peer, established.
  std::unique_ptr<RawClient> open_tunnel() {
    auto client = std::make_unique<RawClient>(proxy->port());
    EXPECT_TRUE(client->send(connect_request(echo.port())));
    EXPECT_EQ(client->read_head(), "HTTP/1.1 200 OK\r\n\r\n");
    return client;
  }

  bool permits_return_to(std::size_t count) {
    return run(common::async::testing::eventually(
        [&] { return proxy->state()->permits.available() == count; }));
  }

  PeerProcess echo{{"echo"}};
};

TEST_F(ProxyTunnels, AConnectTunnelRelaysBothWaysOnceItsHttpsOriginIsGranted) {
  RawClient refused(proxy->port());
  refused.send(connect_request(echo.port()));
  EXPECT_EQ(status_line(refused.read_to_end()), "HTTP/1.1 403 Forbidden");
  const std::string authority = "127.0.0.1:" + std::to_string(echo.port());
  RawClient refused_get(proxy->port());
  refused_get.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization_line() +
                   "\r\n");
  EXPECT_EQ(status_line(refused_get.read_to_end()), "HTTP/1.1 403 Forbidden");
  // The echo reports each connection it accepts: neither refusal made one.
  EXPECT_FALSE(echo.next_line(300ms));

  ASSERT_TRUE(policy->allow_configured_origin("https://127.0.0.1:" + std::to_string(echo.port())));
  auto tunnel = open_tunnel();
  ASSERT_TRUE(tunnel->send("ping through the tunnel"));
  EXPECT_EQ(tunnel->read_exactly(23), "ping through the tunnel");
  // A half close travels through: the echo ends its side too.
  tunnel->shutdown_send();
  EXPECT_TRUE(tunnel->closed_within(kPeerWait));
  EXPECT_TRUE(permits_return_to(kProxyPermits));
}

// A TLS origin's handshake and exchange ride the tunnel untouched: curl
// verifies nothing of the self-signed certificate but needs the whole
// handshake, and the origin reads the request inside it.
TEST_F(ProxyTunnels, ATlsOriginIsReachedThroughItsTunnelOnceGranted) {
  PeerProcess tls{{"tls"}};
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/echo";
  const auto fetch = [&] {
    return run_curl({"--proxy", "http://" + proxy->address(), "--proxy-user", curl_login(), "--proxytunnel", "-k",
                     "-o", "/dev/null", "-w", "%{http_connect} %{http_code}", url});
  };
  const CurlResult refused = fetch();
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.output, "403 000");
  EXPECT_FALSE(tls.next_line(300ms));

  ASSERT_TRUE(policy->allow_configured_origin("https://127.0.0.1:" + std::to_string(tls.port())));
  const CurlResult fetched = fetch();
  EXPECT_EQ(fetched.status, 0);
  EXPECT_EQ(fetched.output, "200 200");
  const auto seen = tls.next_line();
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->find("\"line\": \"GET /echo HTTP/1.1\""), std::string::npos) << *seen;
  EXPECT_EQ(seen->find("roxy-"), std::string::npos) << *seen;
  EXPECT_TRUE(permits_return_to(kProxyPermits));
}

// The resident size of this process, which runs the proxy, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A client that floods a tunnel whose far end never reads is held back by
// the sockets' own buffers: the proxy keeps one copy buffer a direction,
// never what the client sends.
TEST_F(ProxyTunnels, AFloodIntoAFarEndThatNeverReadsIsHeldBackAndMemoryStaysFlat) {
  PeerProcess sink{{"sink"}};
  ASSERT_TRUE(policy->allow_configured_origin("https://127.0.0.1:" + std::to_string(sink.port())));
  RawClient client(proxy->port());
  ASSERT_TRUE(client.send(connect_request(sink.port())));
  ASSERT_EQ(client.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(sink.next_line());
  const long before = resident_kib();
  constexpr std::size_t kFlood = 512u << 20;
  const std::size_t sent = client.send_until_stalled(2s, kFlood);
  // Four sockets' buffers lie between the two ends (a few MiB here; at most
  // twice tcp_rmem's and tcp_wmem's largest sizes anywhere).
  EXPECT_LT(sent, std::size_t{128} << 20) << sent;
  EXPECT_LT(resident_kib() - before, 16 * 1024);
  ASSERT_TRUE(close_proxy());
  EXPECT_TRUE(client.closed_within(kPeerWait));
  EXPECT_EQ(proxy->state()->permits.available(), kProxyPermits);
}

TEST_F(ProxyTunnels, AWebSocketOfAGrantedHttpOriginArrivesAsConnect) {
  PeerProcess websocket{{"websocket"}};
  const std::string origin = "http://127.0.0.1:" + std::to_string(websocket.port());
  ASSERT_TRUE(policy->allow_configured_origin(origin));
  PeerProcess client({"ws-client", std::to_string(proxy->port()), proxy->credentials().authorization,
                      "ws://127.0.0.1:" + std::to_string(websocket.port()) + "/ws"},
                     false);
  EXPECT_EQ(client.next_line(), "HTTP/1.1 200 OK");
  EXPECT_EQ(client.next_line(), "through the tunnel");
}

TEST_F(ProxyTunnels, AbsoluteFormUpgradesNeedAValid101) {
  PeerProcess origin{{"origin"}};
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(policy->allow_configured_origin("http://" + authority));
  const auto upgrade = [&](const std::string& path) {
    return "GET ws://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization_line() +
           "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
  };
  // The answer may list "upgrade" in any of its Connection fields.
  for (const std::string valid : {"/ws101", "/ws101split"}) {
    SCOPED_TRACE(valid);
    RawClient client(proxy->port());
    client.send(upgrade(valid));
    const std::string head = client.read_head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    EXPECT_NE(head.find("sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("connection: Upgrade\r\nupgrade: websocket\r\n\r\n")) << head;
    client.send("frame bytes");
    EXPECT_EQ(client.read_exactly(11), "frame bytes");
    const auto seen = origin.next_line();
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->find("\"GET " + valid + " HTTP/1.1\""), std::string::npos) << *seen;
    EXPECT_NE(seen->find("[\"host\", \"" + authority + "\"]"), std::string::npos) << *seen;
    EXPECT_EQ(seen->find("proxy-authorization"), std::string::npos) << *seen;
  }
  for (const char* broken : {"/bad101", "/huge101"}) {
    SCOPED_TRACE(broken);
    RawClient client(proxy->port());
    client.send(upgrade(broken));
    const std::string answer = client.read_to_end();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 502 Bad Gateway");
    EXPECT_EQ(answer.find("relayed?"), std::string::npos);
  }
}

TEST_F(ProxyTunnels, SixtyFourIdleTunnelsTakeEveryPermitAndTheNextConnectionReadsThe503) {
  ASSERT_TRUE(policy->allow_configured_origin("https://127.0.0.1:" + std::to_string(echo.port())));
  std::vector<std::unique_ptr<RawClient>> tunnels;
  for (std::size_t i = 0; i < kProxyPermits; ++i) tunnels.push_back(open_tunnel());
  EXPECT_EQ(proxy->state()->permits.available(), 0u);
  {
    RawClient extra(proxy->port());
    EXPECT_EQ(extra.read_to_end(), kProxyFullReply);
  }
  // Closing one tunnel frees its permit for the next connection.
  tunnels.front().reset();
  EXPECT_TRUE(permits_return_to(1));
  auto again = open_tunnel();
  again->send("x");
  EXPECT_EQ(again->read_exactly(1), "x");
  tunnels.clear();
  again.reset();
  EXPECT_TRUE(permits_return_to(kProxyPermits));
}

TEST_F(ProxyTunnels, AThousandConnectionsAtOnceAreServedTurnedAwayOrClosed) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 1000; ++i) clients.push_back(std::make_unique<RawClient>(proxy->port()));
  // An admitted connection waits for its head and a turned away one reads
  // the 74 bytes, or nothing once 256 replies are pending; nothing else.
  std::size_t turned_away = 0;
  for (auto& client : clients) {
    if (!client->connected()) continue;
    const std::string answer = client->read_to_end(200ms);
    if (answer.empty()) continue;
    EXPECT_EQ(answer, kProxyFullReply);
    ++turned_away;
  }
  EXPECT_GE(turned_away, 1u);
  EXPECT_EQ(proxy->state()->permits.available(), 0u);
  clients.clear();
  EXPECT_TRUE(permits_return_to(kProxyPermits));
  RawClient later(proxy->port());
  later.send("GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n" + authorization_line() + "\r\n");
  EXPECT_EQ(status_line(later.read_to_end()), "HTTP/1.1 403 Forbidden");
}

// The sockets this process holds open.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), failed);
    if (!failed && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST_F(ProxyTunnels, CloseEndsTunnelsUploadsHeadsAndWaitsAndGivesEveryPermitBack) {
  // Only the proxy's listener is open yet.
  const std::size_t before = open_sockets();
  PeerProcess origin{{"origin"}};
  const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  ASSERT_TRUE(policy->allow_configured_origin("https://127.0.0.1:" + std::to_string(echo.port())));
  ASSERT_TRUE(policy->allow_configured_origin("http://" + authority));
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 3; ++i) open.push_back(open_tunnel());
  // An upload that has sent part of its body.
  open.push_back(std::make_unique<RawClient>(proxy->port()));
  open.back()->send("POST http://" + authority + "/upload HTTP/1.1\r\nHost: " + authority + "\r\n" +
                    authorization_line() + "Content-Length: 1000000\r\n\r\npart");
  // A request waiting for an origin that never answers.
  open.push_back(std::make_unique<RawClient>(proxy->port()));
  open.back()->send("GET http://" + authority + "/hang HTTP/1.1\r\nHost: " + authority + "\r\n" +
                    authorization_line() + "\r\n");
  EXPECT_TRUE(origin.next_line());
  // A head that has not ended.
  open.push_back(std::make_unique<RawClient>(proxy->port()));
  open.back()->send("GET http://" + authority);
  EXPECT_TRUE(run(common::async::testing::eventually(
      [&] { return proxy->state()->permits.available() == kProxyPermits - 6; })));

  const common::async::CancellationToken token = proxy->token();
  ASSERT_TRUE(close_proxy());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(proxy->state()->permits.available(), kProxyPermits);
  EXPECT_EQ(proxy->state()->tasks->running(), 0u);
  for (auto& client : open) EXPECT_TRUE(client->closed_within(5s));
  RawClient after(proxy->port());
  EXPECT_FALSE(after.connected());
  EXPECT_TRUE(close_proxy());
  // Nothing of the proxy stays open: its listener, its side of each
  // connection and every upstream socket are gone.
  open.clear();
  EXPECT_EQ(open_sockets(), before - 1);
}

TEST_F(ProxyTunnels, DroppingTheHandleCancelsItsToken) {
  ASSERT_TRUE(policy->allow_configured_origin("https://127.0.0.1:" + std::to_string(echo.port())));
  auto tunnel = open_tunnel();
  const common::async::CancellationToken token = proxy->token();
  const std::shared_ptr<ProxyState> state = proxy->state();
  const std::uint16_t port = proxy->port();
  proxy.reset();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(tunnel->closed_within(5s));
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return state->permits.available() == kProxyPermits; })));
  EXPECT_TRUE(run(common::async::testing::eventually([&] { return !RawClient(port).connected(); })));
}

TEST_F(ProxyTunnels, TwoProxiesListenOnTheirOwnPortsWithTheirOwnPasswords) {
  auto second = start_local_proxy(runtime.executor(), policy);
  ASSERT_TRUE(second);
  EXPECT_NE(second->port(), proxy->port());
  EXPECT_NE(second->credentials().password, proxy->credentials().password);
  EXPECT_TRUE(second->address().starts_with("127.0.0.1:"));
  auto closed = run(close_local_proxy(*second));
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace brackmoor::browser::testing
