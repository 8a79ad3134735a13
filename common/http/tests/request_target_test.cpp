// Where a request goes: the URL taken apart into the address to connect
// to, the "host" header, the request target and the pool key.
#include "common/http/request_target.h"

#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"

#include <exception>
#include <memory>
#include <string>

namespace brackmoor::common::http {
namespace {

using async::Task;

TEST(RequestTargetTest, TakesTheUrlApart) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    bool ip_literal;
    std::uint16_t port;
    const char* host_header;
    const char* target;
    const char* pool_key;
  };
  // Scheme and host are lowercased, and an empty path becomes "/", also before a query: "?x=1#top"
  // gives "/?x=1". A default port is left out of the host header but always written in the pool
  // key, so URLs with and without ":443" share connections. An IPv6 host loses its brackets for
  // connecting and keeps them in header and key; its text is also shortened, 2001:DB8:0:0::1 to
  // 2001:db8::1, so different spellings meet in one key.
  const Case cases[] = {
      {"http://Example.COM", false, "example.com", false, 80, "example.com", "/", "http://example.com:80"},
      {"https://example.com:443/v1/models", true, "example.com", false, 443, "example.com", "/v1/models", "https://example.com:443"},
      {"HTTPS://example.com:8443?x=1#top", true, "example.com", false, 8443, "example.com:8443", "/?x=1", "https://example.com:8443"},
      {"http://example.com:80/a%20b?q=%2F&r", false, "example.com", false, 80, "example.com", "/a%20b?q=%2F&r", "http://example.com:80"},
      {"http://example.com/?", false, "example.com", false, 80, "example.com", "/?", "http://example.com:80"},
      {"http://10.0.0.1:8080/", false, "10.0.0.1", true, 8080, "10.0.0.1:8080", "/", "http://10.0.0.1:8080"},
      {"https://[::1]/x", true, "::1", true, 443, "[::1]", "/x", "https://[::1]:443"},
      {"http://[2001:DB8:0:0::1]:81/", false, "2001:db8::1", true, 81, "[2001:db8::1]:81", "/", "http://[2001:db8::1]:81"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.url);
    auto target = detail::parse_request_target(each.url);
    // Stops at the first URL that fails to parse, since the checks below dereference the result.
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->tls, each.tls);
    EXPECT_EQ(target->host, each.host);
    EXPECT_EQ(target->ip_literal, each.ip_literal);
    EXPECT_EQ(target->port, each.port);
    EXPECT_EQ(target->host_header, each.host_header);
    EXPECT_EQ(target->target, each.target);
    EXPECT_EQ(target->pool_key, each.pool_key);
  }
}

class Ipv6LoopbackTest : public testing::HttpClientTest {};

TEST_F(Ipv6LoopbackTest, AnIpv6LiteralIsConnectedToAndSentInBrackets) {
  // Held by pointer so that construction can fail inside the try while the server outlives it.
  std::unique_ptr<testing::ScriptedServer> server;
  try {
    server = std::make_unique<testing::ScriptedServer>(
        std::vector<testing::ServerScript>{
            {testing::read_request(), testing::send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nv6")}},
        "::1");
  } catch (const std::exception&) {
    // The skip returns from the test, so the server is never null further down.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  run([&]() -> Task<void> {
    auto client = make_client();
    // The URL needs the bracketed form, though the server was bound to the bare "::1".
    auto response = co_await client->send(testing::get_request(server->url("/six", "[::1]")));
    CO_ASSERT_TRUE(response.has_value());
    EXPECT_EQ(co_await testing::read_body(*response), "v6");
  }());
  // Fatal, because the next check indexes the first request.
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_TRUE(server->requests()[0].starts_with("GET /six HTTP/1.1\r\nhost: [::1]:" + std::to_string(server->port()) + "\r\n"))
      << server->requests()[0];
}

}  // namespace
}  // namespace brackmoor::common::http
