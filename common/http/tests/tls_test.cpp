// TLS: the chain is verified against the trusted store (a test CA through
// SSL_CERT_FILE) and the certificate must name the host; no proxy setting
// of the environment is ever used.
#include "common/http/http_client.h"

#include "common/async/blocking_pool.h"
#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"
#include "common/http/tests/support/test_pki.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::common::http {
namespace {

using async::Task;
using testing::ScriptedServer;
using testing::read_request;
using testing::send_bytes;

const std::string kTlsAnswer = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecure";

class TlsTest : public testing::HttpClientTest {
 protected:
  // The test CA is named before each test makes its client (a client
  // without a pool reads the trust store when it is made).
  testing::ScopedEnvironmentVariable trust_{"SSL_CERT_FILE", testing::test_pki().trusted_ca.string()};
};

TEST_F(TlsTest, ACertificateFromTheTrustedCaNamingTheHostIsAccepted) {
  ScriptedServer server({{read_request(), send_bytes(kTlsAnswer), read_request(), send_bytes(kTlsAnswer)},
                         {read_request(), send_bytes(kTlsAnswer)}},
                        testing::test_pki().loopback);
  run([&]() -> Task<void> {
    auto client = make_client();
    // The address (checked against the certificate's IP names) twice on one
    // connection, then the name (sent as SNI, checked against DNS names).
    for (const char* host : {"127.0.0.1", "127.0.0.1", "localhost"}) {
      auto response = co_await client->send(testing::get_request(server.url("/", host)));
      CO_ASSERT_TRUE(response.has_value());
      EXPECT_EQ(co_await testing::read_body(*response), "secure");
    }
  }());
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.server_names(), (std::vector<std::string>{"", "localhost"}));
  EXPECT_TRUE(server.problems().empty()) << server.problems().front();
}

TEST_F(TlsTest, ACertificateThatCannotBeTrustedFailsTheHandshake) {
  struct Case {
    const char* name;
    testing::ServerIdentity identity;
    const char* host;
    const char* reason;
  };
  const Case cases[] = {
      {"another host name", testing::test_pki().other_host, "localhost", "certificate verify failed (hostname mismatch)"},
      {"another address", testing::test_pki().other_host, "127.0.0.1", "certificate verify failed (IP address mismatch)"},
      {"an unknown CA", testing::test_pki().untrusted, "localhost",
       "certificate verify failed (unable to get local issuer certificate)"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ScriptedServer server({{read_request()}}, each.identity);
    run([&]() -> Task<void> {
      auto client = make_client();
      auto response = co_await client->send(testing::get_request(server.url("/", each.host)));
      CO_ASSERT_TRUE(!response.has_value());
      EXPECT_EQ(response.error().causes, (std::vector<std::string>{"request failed", "TLS handshake", each.reason}));
    }());
    EXPECT_TRUE(server.requests().empty());
  }
}

/// A pool of one thread held busy until `release` is called, so that a
/// trust store read queued on it waits.
class HeldPool {
 public:
  HeldPool() {
    pool_.post([released = released_.get_future().share()] { released.wait(); });
  }
  ~HeldPool() { release(); }
  async::BlockingPool& pool() { return pool_; }
  void release() {
    if (!released_set_) released_.set_value();
    released_set_ = true;
  }

 private:
  std::promise<void> released_;
  bool released_set_ = false;
  async::BlockingPool pool_{1};
};

TEST_F(TlsTest, ATrustStoreReadInTheBackgroundIsWaitedForBeforeTheFirstConnection) {
  ScriptedServer server({{read_request(), send_bytes(kTlsAnswer)}}, testing::test_pki().loopback);
  HeldPool held;
  run([&]() -> Task<void> {
    auto client = make_client(ClientOptions{.trust_store_reader = &held.pool()});
    std::optional<std::expected<Response, HttpError>> response;
    auto send = [&]() -> Task<void> { response = co_await client->send(testing::get_request(server.url("/", "localhost"))); };
    auto sent = co_await async::testing::start_here(send());
    // While the store is unread nothing connects: an empty store would
    // have failed the handshake.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    EXPECT_FALSE(async::testing::is_ready(sent));
    EXPECT_EQ(server.accepted(), 0u);
    held.release();
    co_await async::testing::finish(sent);
    CO_ASSERT_TRUE(response && response->has_value());
    EXPECT_EQ(co_await testing::read_body(**response), "secure");
  }());
  EXPECT_EQ(server.requests().size(), 1u);
}

// A client with a pool reads the store at its first TLS request, not when it
// is made: a client that never speaks TLS holds none.
TEST_F(TlsTest, ATrustStoreReadInTheBackgroundIsReadAtTheFirstTlsRequest) {
  ScriptedServer plain({{read_request(), send_bytes(kTlsAnswer)}});
  ScriptedServer secure({{read_request(), send_bytes(kTlsAnswer)}}, testing::test_pki().loopback);
  async::BlockingPool pool(1);
  std::shared_ptr<Client> client;
  {
    // The store named when the client is made trusts nothing of the test's.
    testing::ScopedEnvironmentVariable untrusted("SSL_CERT_FILE", "/nonexistent/bundle.pem");
    client = make_client(ClientOptions{.trust_store_reader = &pool});
  }
  run([&]() -> Task<void> {
    auto first = co_await client->send(testing::get_request(plain.url("/")));
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(co_await testing::read_body(*first), "secure");
    // Read now, with the test CA named again.
    auto second = co_await client->send(testing::get_request(secure.url("/", "localhost")));
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(co_await testing::read_body(*second), "secure");
  }());
  EXPECT_EQ(secure.requests().size(), 1u);
  client.reset();
}

TEST_F(TlsTest, ATrustStoreThatWasNeverReadFailsTlsRequestsAndLeavesPlainOnesAlone) {
  ScriptedServer plain({{read_request(), send_bytes(kTlsAnswer)}});
  // The pool stops before the first TLS request: the read it asks for is dropped.
  HeldPool held;
  auto client = make_client(ClientOptions{.trust_store_reader = &held.pool()});
  held.pool().stop();
  run([&]() -> Task<void> {
    auto secure = co_await client->send(testing::get_request("https://127.0.0.1:1/"));
    CO_ASSERT_TRUE(!secure.has_value());
    EXPECT_EQ(secure.error().causes,
              (std::vector<std::string>{"request failed", "could not set up TLS", "Operation canceled"}));
    auto response = co_await client->send(testing::get_request(plain.url("/")));
    CO_ASSERT_TRUE(response.has_value());
    EXPECT_EQ(co_await testing::read_body(*response), "secure");
  }());
  client.reset();
}

TEST_F(TlsTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  std::vector<std::unique_ptr<testing::ScopedEnvironmentVariable>> proxies;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    proxies.push_back(std::make_unique<testing::ScopedEnvironmentVariable>(name, dead_proxy));
  }
  ScriptedServer plain({{read_request(), send_bytes(kTlsAnswer)}});
  ScriptedServer secure({{read_request(), send_bytes(kTlsAnswer)}}, testing::test_pki().loopback);
  run([&]() -> Task<void> {
    auto client = make_client();
    for (const ScriptedServer* server : {&plain, &secure}) {
      auto response = co_await client->send(testing::get_request(server->url("/direct", "localhost")));
      CO_ASSERT_TRUE(response.has_value());
      EXPECT_EQ(co_await testing::read_body(*response), "secure");
    }
  }());
  EXPECT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(secure.requests().size(), 1u);
}

}  // namespace
}  // namespace brackmoor::common::http
