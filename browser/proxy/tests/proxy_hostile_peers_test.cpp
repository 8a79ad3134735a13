// Peers that misbehave: a client that trickles its head, an origin that
// never answers, and answers at the edge of the download limit.
#include "browser/proxy/proxy_socket.h"
#include "browser/proxy/tests/support/proxy_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::browser::testing {
namespace {

using namespace std::chrono_literals;

class HostilePeers : public ProxyTest {
 protected:
  HostilePeers() {
    authority = "127.0.0.1:" + std::to_string(origin.port());
    EXPECT_TRUE(policy->allow_configured_origin("http://" + authority));
  }

  std::string get(const std::string& path) const {
    return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization_line() +
           "\r\n";
  }

  std::string post(const std::string& path, const std::string& body) const {
    return "POST http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization_line() +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  PeerProcess origin{{"origin"}};
  std::string authority;
};

// The waits run out together, so the test spends the 30 s once: a head
// trickled in, an origin that never answers and one that sends only interim
// answers get nothing or 502 at 30 s, while an answer whose body pauses for
// longer (an event stream between events) passes whole.
TEST_F(HostilePeers, ATricklingHeadIsDroppedAndASilentOriginAnswered502AfterThirtySeconds) {
  const auto started = std::chrono::steady_clock::now();
  RawClient silent_origin(proxy->port());
  silent_origin.send(get("/hang"));
  RawClient only_interim(proxy->port());
  only_interim.send(get("/processing"));
  RawClient paused_body(proxy->port());
  paused_body.send(get("/pause"));
  RawClient trickle(proxy->port());
  const std::string head = get("/echo");
  std::string received;
  // One byte a second: the head never completes within its 30 s.
  for (std::size_t i = 0; i < head.size() - 1 && std::chrono::steady_clock::now() - started < 40s; ++i) {
    if (!trickle.send(head.substr(i, 1))) break;
    received = trickle.read_to_end(1s);
    if (!received.empty() || trickle.closed_within(0ms)) break;
  }
  EXPECT_EQ(received, "");
  EXPECT_TRUE(trickle.closed_within(kPeerWait));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_EQ(status_line(silent_origin.read_to_end(40s)), "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(status_line(only_interim.read_to_end(40s)), "HTTP/1.1 502 Bad Gateway");
  const std::string paused = paused_body.read_to_end(60s);
  EXPECT_TRUE(paused.ends_with("\r\n\r\npppppppppp" "qqqqqqqqqq")) << paused;
}

// An origin that reads the request, says nothing past the limit and then
// closes, many times over, with answered requests and a tunnel beside it:
// each silent one gets its 502, every other request its answer, and the
// proxy closes at once afterwards with every permit back. The silences end
// before, at, and well after the limit, so the limit's timer, the origin's
// close and the other connections' work meet in every order.
TEST_F(HostilePeers, SilentOriginsBesideOtherRequestsEachGetTheir502AndNeverWedgeTheProxy) {
  constexpr auto kLimit = 200ms;
  const ScopedProxyWaitLimit limit(kLimit);
  PeerProcess echo{{"echo"}};
  const std::string tunnel_authority = "127.0.0.1:" + std::to_string(echo.port());
  ASSERT_TRUE(policy->allow_configured_origin("https://" + tunnel_authority));
  const std::string connect = "CONNECT " + tunnel_authority + " HTTP/1.1\r\nHost: " + tunnel_authority + "\r\n" +
                              authorization_line() + "\r\n";
  // Silences in milliseconds: shorter than the limit, about it, 4/3 of it
  // as with the 40 s of an origin against the 30 s limit, and longer than
  // the test, whose 502 only the limit can give.
  const std::vector<int> silences{150, 195, 200, 205, 230, 267, 267, 400, 120'000, 120'000};
  constexpr int kRounds = 40;
  constexpr int kAnsweredPerRound = 6;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RawClient>> silent;
    for (const int ms : silences) {
      silent.push_back(std::make_unique<RawClient>(proxy->port()));
      ASSERT_TRUE(silent.back()->send(get("/silent?ms=" + std::to_string(ms))));
    }
    // One with a body: its upload and the wait for the head run side by side.
    silent.push_back(std::make_unique<RawClient>(proxy->port()));
    ASSERT_TRUE(silent.back()->send(post("/silent?ms=267", "hello")));
    std::vector<std::unique_ptr<RawClient>> answered;
    for (int i = 0; i < kAnsweredPerRound; ++i) {
      answered.push_back(std::make_unique<RawClient>(proxy->port()));
      ASSERT_TRUE(answered.back()->send(get("/echo")));
    }
    RawClient tunnel(proxy->port());
    ASSERT_TRUE(tunnel.send(connect));
    ASSERT_EQ(tunnel.read_head(), "HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(tunnel.send("ping"));
    EXPECT_EQ(tunnel.read_exactly(4), "ping");
    for (auto& client : answered) EXPECT_EQ(status_line(client->read_to_end()), "HTTP/1.1 200 OK");
    for (auto& client : silent) EXPECT_EQ(status_line(client->read_to_end()), "HTTP/1.1 502 Bad Gateway");
    // Every request reached the origin, which reported each.
    for (std::size_t i = 0; i < silent.size() + kAnsweredPerRound; ++i) ASSERT_TRUE(origin.next_line());
  }
  // Closing while silent origins are still awaited ends them at once.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawClient>(proxy->port()));
    ASSERT_TRUE(waiting.back()->send(get("/silent?ms=60000")));
    ASSERT_TRUE(origin.next_line());
  }
  ASSERT_TRUE(close_proxy());
  EXPECT_EQ(proxy->state()->permits.available(), kProxyPermits);
  for (auto& client : waiting) EXPECT_TRUE(client->closed_within(5s));
}

TEST_F(HostilePeers, TheDownloadLimitPassesItsEdgeWholeAndCutsOneByteMore) {
  const auto download = [&](std::uint64_t bytes) {
    return run_curl({"--proxy", "http://" + proxy->address(), "--proxy-user", curl_login(), "-o", "/dev/null", "-w",
                     "%{size_download}", "http://" + authority + "/bytes?n=" + std::to_string(bytes)});
  };
  const CurlResult whole = download(536'870'912);
  EXPECT_EQ(whole.status, 0);
  EXPECT_EQ(whole.output, "536870912");
  const CurlResult cut = download(536'870'913);
  EXPECT_NE(cut.status, 0);
  EXPECT_LT(std::stoull(cut.output), 536'870'913ull);
  EXPECT_GE(std::stoull(cut.output), 536'870'912ull - 65'536);
}

}  // namespace
}  // namespace brackmoor::browser::testing
