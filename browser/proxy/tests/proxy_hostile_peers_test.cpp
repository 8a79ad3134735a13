// Peers that misbehave: a client that trickles its head, an origin that
// never answers, and answers at the edge of the download limit.
#include "browser/proxy/tests/support/proxy_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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
