// Peers that misbehave: a client that trickles its head, an origin that
// never answers, and answers at the edge of the download limit.
#include "browser/policy/policy_clock.h"
#include "browser/policy/system_resolver.h"
#include "browser/proxy/proxy_socket.h"
#include "browser/proxy/tests/support/proxy_test_support.h"
#include "common/async/strand.h"
#include "common/async/timeouts.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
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

#ifdef BRACKMOOR_FAULT_INJECTION
// The stress test shortens the proxy's waits, which only builds with fault
// injection can.

// The steady clock, read as if a resolution's lifetime had passed between
// any two readings, so every evaluation asks the resolver anew.
class ForgetfulClock final : public PolicyClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now() + kResolutionLifetime * readings_.fetch_add(1);
  }
  common::async::Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) override {
    return common::async::sleep_for_quietly(duration);
  }

 private:
  mutable std::atomic<std::int64_t> readings_{0};
};

// How the stress test names its origins: by address (the table resolver
// never asked), or by a name the system's lookup answers on its own pool
// for every request.
struct OriginHost {
  const char* label;
  const char* host;
  bool resolved;
};

void PrintTo(const OriginHost& host, std::ostream* out) { *out << host.label; }

// The system's lookups the name form ran.
std::atomic<std::size_t> system_lookups{0};

std::shared_ptr<HostResolver> counted_system_resolver() {
  system_lookups = 0;
  return std::make_shared<SystemResolver>([](const std::string& host) {
    ++system_lookups;
    return lookup_with_getaddrinfo(host);
  });
}

class SilentOrigins : public ::testing::WithParamInterface<OriginHost>, public ProxyTest {
 protected:
  SilentOrigins()
      : ProxyTest(GetParam().resolved
                      ? new_browser_policy(counted_system_resolver(), std::make_shared<ForgetfulClock>())
                      : new_browser_policy(std::make_shared<TableResolver>())) {}

  std::string authority_of(const PeerProcess& peer) const {
    return std::string(GetParam().host) + ":" + std::to_string(peer.port());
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
  PeerProcess echo{{"echo"}};
  const std::string authority = authority_of(origin);
};

// An origin that reads the request, says nothing past the limit and then
// closes, many times over, with answered requests and a tunnel beside it:
// each silent one gets its 502, every other request its answer, and the
// proxy closes at once afterwards with every permit back. The silences end
// before, at, and well after the limit, so the limit's timer, the origin's
// close and the other connections' work meet in every order; by name, the
// lookups of all of them run side by side on the resolver's pool too.
TEST_P(SilentOrigins, BesideOtherRequestsEachGetsIts502AndNothingWedgesTheProxy) {
  // Long enough that an answered request beside them is never cut short by
  // the same limit on a loaded machine.
  constexpr auto kLimit = 500ms;
  const ScopedProxyWaitLimit limit(kLimit);
  ASSERT_TRUE(policy->allow_configured_origin("http://" + authority));
  const std::string tunnel_authority = authority_of(echo);
  ASSERT_TRUE(policy->allow_configured_origin("https://" + tunnel_authority));
  const std::string connect = "CONNECT " + tunnel_authority + " HTTP/1.1\r\nHost: " + tunnel_authority + "\r\n" +
                              authorization_line() + "\r\n";
  // Silences in milliseconds: shorter than the limit, about it, and 4/3 of
  // it as with the 40 s of an origin against the 30 s limit.
  const std::vector<int> silences{375, 490, 500, 510, 575, 667, 667, 1000};
  constexpr int kRounds = 16;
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
    ASSERT_TRUE(silent.back()->send(post("/silent?ms=667", "hello")));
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
  // By name, the requests of every round were looked up anew (one that read
  // the clock just before another's answer was stored may reuse it).
  if (GetParam().resolved) {
    EXPECT_GE(system_lookups.load(), static_cast<std::size_t>(kRounds) * silences.size());
  }
  // Closing while silent origins are still awaited ends them at once.
  expect_close_ends_waiting(origin, get("/silent?ms=60000"));
}

// An origin that starts its answer head and then adds a byte to it every
// millisecond, past the limit and past the client's own wait: the limit
// meets the reads of the head in every state, one finished and not yet
// taken up among them, and each request still gets its 502 at the limit,
// and the proxy closes at once with a head still dripping.
TEST_F(HostilePeers, AnAnswerHeadThatDripsPastTheLimitIsAnswered502AndTheProxyStillCloses) {
  const ScopedProxyWaitLimit limit(200ms);
  constexpr int kRounds = 6;
  constexpr int kDripsPerRound = 12;
  // Longer than the client's wait: a limit whose end was lost leaves the
  // client without an answer.
  const std::string drip = get("/drip?ms=60000");
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kDripsPerRound; ++i) {
      clients.push_back(std::make_unique<RawClient>(proxy->port()));
      ASSERT_TRUE(clients.back()->send(drip));
    }
    for (auto& client : clients) EXPECT_EQ(status_line(client->read_to_end(10s)), "HTTP/1.1 502 Bad Gateway");
    for (int i = 0; i < kDripsPerRound; ++i) ASSERT_TRUE(origin.next_line());
  }
  expect_close_ends_waiting(origin, drip);
}

// The proxy as a chat's session starts it: from a coroutine on a strand made
// over another one (a core task's strand over the core's), on a strand of its
// own. While the strand beneath is held by other work, a silent origin still
// gets its 502 at the limit and a request beside it its answer: neither the
// accept task nor a connection queues behind the caller's work.
TEST_F(HostilePeers, AProxyStartedFromAStrandOverAnotherAnswersWhileThatOneIsHeld) {
  const ScopedProxyWaitLimit limit(500ms);
  const boost::asio::any_io_executor core = runtime.make_strand();
  const boost::asio::any_io_executor task = boost::asio::make_strand(core);
  auto started = start_local_proxy(common::async::fresh_strand(task), policy);
  ASSERT_TRUE(started);
  ProxyHandle beside = std::move(*started);

  std::promise<void> release;
  std::promise<void> holding;
  boost::asio::post(core, [&holding, released = release.get_future()] {
    holding.set_value();
    released.wait_for(kPeerWait);
  });
  const bool held_in_time = holding.get_future().wait_for(kPeerWait) == std::future_status::ready;
  {
    // Let go however the test ends, so the close below can run.
    const auto let_go = [](std::promise<void>* release) { release->set_value(); };
    const std::unique_ptr<std::promise<void>, decltype(let_go)> held(&release, let_go);
    ASSERT_TRUE(held_in_time);
    // With this proxy's own login.
    const auto ask = [&](const std::string& path) {
      return "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
             "\r\nProxy-Authorization: " + beside.credentials().authorization + "\r\n\r\n";
    };
    RawClient silent(beside.port());
    ASSERT_TRUE(silent.send(ask("/hang")));
    RawClient answered(beside.port());
    ASSERT_TRUE(answered.send(ask("/echo")));
    EXPECT_EQ(status_line(answered.read_to_end(10s)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(silent.read_to_end(10s)), "HTTP/1.1 502 Bad Gateway");
  }
  const bool closed = run([](ProxyHandle& handle) -> common::async::Task<bool> {
    const auto ended = co_await common::async::with_timeout(close_local_proxy(handle), 5s);
    co_return ended && *ended;
  }(beside));
  EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(ByAddressAndByName, SilentOrigins,
                         ::testing::Values(OriginHost{"Address", "127.0.0.1", false},
                                           OriginHost{"Name", "localhost", true}),
                         [](const ::testing::TestParamInfo<OriginHost>& info) { return info.param.label; });
#endif  // BRACKMOOR_FAULT_INJECTION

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
