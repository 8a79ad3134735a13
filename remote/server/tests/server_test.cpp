// The remote server over real loopback sockets: the guard's answers as a
// client sees them, the time limits, the connection slots and the stop.
#include "remote/server/remote_server.h"

#include "common/async/tests/support/async_test_support.h"
#include "remote/server/replies.h"
#include "remote/server/tests/support/fake_backend.h"
#include "remote/server/tests/support/server_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::remote {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawReply;
using testing::RecordingRouter;
using testing::FakeBackend;

// A request as a table row: its line, headers and body with the fixture's
// values in braces ({host}, {port}, {token}, {session}, {csrf}), and what
// must come back: an error code, or with 200 what the router saw (none:
// not compared).
struct Row {
  std::string label;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  // Sent as written: request_of() fills the braces in the target and the headers only.
  std::optional<std::string> body;
  int status;
  // check() requires a code here for a status other than 200; with 200 it fills the braces before
  // comparing.
  std::optional<std::string> expect;
};

class RemoteServerTest : public common::async::testing::AsyncTest {
 protected:
  // Obtains a bearer token and a paired session directly from auth_, before a server exists. A
  // failed step raises nothing and leaves the strings empty, so the tests that need credentials
  // assert them first.
  RemoteServerTest() {
    // The scopes and the single project P decide many rows below: the token reads chats and usage
    // but has no scope for models, and project Q is closed to it.
    auto issued = auth_->issue_token(
        "Phone", ScopeSet{Scope::ProjectsRead, Scope::ChatsRead, Scope::ChatsCreate, Scope::UsageRead}, {"P"},
        kTokenLifetime);
    if (issued) token_ = issued->token;
    // Pairing needs an armed window first; the code that arming returns is what pair() then
    // exchanges for the session and CSRF values.
    auto armed = auth_->arm_pairing("Browser", kPairingWindow, kSessionLifetime,
                                    ScopeSet{Scope::ChatsRead, Scope::ChatsCreate}, {"P"});
    if (armed) {
      auto paired = auth_->pair(*IpAddress::parse("127.0.0.1"), armed->code);
      if (paired) {
        session_ = paired->session_value;
        csrf_ = paired->csrf_value;
      }
    }
  }

  // The server is stopped while the base class's runtime, which run() needs, still exists. server_
  // is null when a test never started it, and a test may already have stopped it, so stop() has to
  // bear repetition.
  ~RemoteServerTest() override {
    if (server_) run(server_->stop());
  }

  // Hands the result back instead of asserting or storing it, so a test can examine a failed start
  // or run a second server. Such a caller must stop the server itself, since the destructor knows
  // only server_.
  common::Result<std::shared_ptr<RemoteServer>> start_at(std::string_view address, std::uint16_t port,
                                                         RemoteTimings timings = {},
                                                         std::vector<std::string> lan_hosts = {}) {
    RemoteServerConfig config;
    config.bind_address = *IpAddress::parse(address);
    config.port = port;
    config.lan_hosts = std::move(lan_hosts);
    config.backend = backend_;
    config.auth = auth_;
    config.timings = timings;
    // The lambda captures its own shared pointer rather than `this`, so the factory gives the
    // server the same router whose counters the test reads.
    auto router = router_;
    return RemoteServer::start(runtime.executor(), std::move(config),
                               [router](std::shared_ptr<const RemoteServerState>) { return router; });
  }

  // Port 0 lets the system pick a free port, so tests don't collide on a fixed one. The real port
  // is known only after this returns, which is why rows carry {host} and {port}.
  void start(RemoteTimings timings = {}, std::vector<std::string> lan_hosts = {}) {
    auto started = start_at("127.0.0.1", 0, timings, std::move(lan_hosts));
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

  // Needs a started server, as does filled(), which calls it.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  std::string filled(std::string text) const {
    const std::pair<std::string, std::string> values[] = {{"{host}", host()},
                                                          {"{port}", std::to_string(server_->port())},
                                                          {"{token}", token_},
                                                          {"{session}", session_},
                                                          {"{csrf}", csrf_}};
    for (const auto& [name, value] : values) {
      // The search restarts at the beginning after each replacement, so a value must not contain
      // its own name or the loop would not end.
      for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
  }

  std::string request_of(const Row& row) const {
    std::vector<std::string> headers;
    for (const std::string& line : row.headers) headers.push_back(filled(line));
    return testing::raw_request(row.method, filled(row.target), headers, row.body);
  }

  // Opens a new connection for each request, so one row's outcome, such as a connection the server
  // closes, can't affect the next.
  std::optional<RawReply> exchange(const std::string& request) {
    RawConnection connection(server_->port());
    if (!connection.send(request)) return std::nullopt;
    return connection.read_reply();
  }

  // Compares each row's reply: an error reply has exactly the JSON error
  // body and its four headers; a routed reply has the router's own headers
  // and nothing a guard added.
  void check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      const auto reply = exchange(request_of(row));
      // A missing reply ends the whole check, since the comparisons below read through it; a wrong
      // status is only noted and the row goes on.
      ASSERT_TRUE(reply) << row.label;
      EXPECT_EQ(reply->status, row.status) << row.label << ": " << reply->body;
      std::vector<std::string> names;
      for (const std::string& name : reply->header_names()) {
        // These two belong to the message framing and the connection rather than to the guard or
        // the router, so they are left out of the comparison.
        if (name != "content-length" && name != "connection") names.push_back(name);
      }
      if (row.status == 200) {
        // The vectors must match in full, so one extra header on a routed reply fails the row. For
        // the error replies below the order of the four headers counts as well.
        EXPECT_EQ(names, std::vector<std::string>{std::string(testing::kRouteHeader)}) << row.label;
        if (row.expect) {
          EXPECT_EQ(reply->body, filled(*row.expect)) << row.label;
        }
        continue;
      }
      // An error row without a code is a mistake in the table; stopping here keeps the next line
      // from reading an empty optional.
      ASSERT_TRUE(row.expect) << row.label;
      EXPECT_EQ(reply->body, error_body(*row.expect)) << row.label;
      EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "pragma", "x-content-type-options"}))
          << row.label;
      EXPECT_EQ(reply->header("content-type"), "application/json") << row.label;
      EXPECT_EQ(reply->header("cache-control"), "no-store") << row.label;
      EXPECT_EQ(reply->header("pragma"), "no-cache") << row.label;
      EXPECT_EQ(reply->header("x-content-type-options"), "nosniff") << row.label;
    }
  }

  // The server's guard asks for the privacy lock, and a plain FakeBackend reports a test failure
  // when asked.
  std::shared_ptr<FakeBackend> backend_ = testing::lock_answering_backend();
  std::shared_ptr<RemoteAuthState> auth_ = std::make_shared<RemoteAuthState>();
  // Shared with the server, so the tests can read its `held` and `abandoned` counters while
  // requests run.
  std::shared_ptr<RecordingRouter> router_ = std::make_shared<RecordingRouter>();
  std::string token_;
  std::string session_;
  std::string csrf_;
  // Null until start() succeeds.
  std::shared_ptr<RemoteServer> server_;
};

// The braces stay unfilled here because these constants exist before a server has a port.
const std::vector<std::string> kHostHeader = {"Host: {host}"};
const std::vector<std::string> kBearer = {"Host: {host}", "Authorization: Bearer {token}"};

TEST_F(RemoteServerTest, TargetAndHostRulesComeFirst) {
  start({}, {"127.0.0.1", "Wren.LocalHost."});
  // "/assets/" is 8 bytes, so 4,088 more make exactly 4,096, the longest path accepted.
  const std::string path_4096 = "/assets/" + std::string(4088, 'a');
  const std::string query_4096(4096, 'q');
  check({
      {"a path of 4,096 bytes", "GET", path_4096, kHostHeader, {}, 200, std::nullopt},
      {"a path of 4,097 bytes", "GET", path_4096 + "a", kHostHeader, {}, 414, "request_target_too_large"},
      {"a query of 4,096 bytes", "GET", "/assets/x?" + query_4096, kHostHeader, {}, 200,
       "GET /assets/x query=4096 body=0 who=- session=0"},
      {"a query of 4,097 bytes", "GET", "/assets/x?" + query_4096 + "q", kHostHeader, {}, 414, "request_target_too_large"},
      {"the bound address", "GET", "/assets/x", kHostHeader, {}, 200, "GET /assets/x query=none body=0 who=- session=0"},
      {"IPv4 in short form", "GET", "/assets/x", {"Host: 127.1:{port}"}, {}, 200, std::nullopt},
      {"a trailing dot", "GET", "/assets/x", {"Host: 127.0.0.1.:{port}"}, {}, 200, std::nullopt},
      {"the default port of a given host", "GET", "/assets/x", {"Host: 127.0.0.1:80"}, {}, 200, std::nullopt},
      {"a given name in other case", "GET", "/assets/x", {"Host: WREN.localhost.:80"}, {}, 200, std::nullopt},
      {"localhost", "GET", "/assets/x", {"Host: localhost:{port}"}, {}, 400, "invalid_host_or_origin"},
      {"LOCALHOST with a dot", "GET", "/assets/x", {"Host: LOCALHOST.:{port}"}, {}, 400, "invalid_host_or_origin"},
      {"IPv6 loopback", "GET", "/assets/x", {"Host: [::1]:{port}"}, {}, 400, "invalid_host_or_origin"},
      {"another name", "GET", "/assets/x", {"Host: example.com:{port}"}, {}, 400, "invalid_host_or_origin"},
      {"another port", "GET", "/assets/x", {"Host: 127.0.0.1:1"}, {}, 400, "invalid_host_or_origin"},
      {"no Host", "GET", "/assets/x", {}, {}, 400, "invalid_host_or_origin"},
      {"Host twice", "GET", "/assets/x", {"Host: {host}", "Host: {host}"}, {}, 400, "invalid_host_or_origin"},
      {"a non-ASCII Host", "GET", "/assets/x", {"Host: 127.0.0.1:{port}\xc3\xa9"}, {}, 400, "invalid_host_or_origin"},
      {"the own origin", "GET", "/assets/x", {"Host: {host}", "Origin: http://{host}"}, {}, 200, std::nullopt},
      {"the own origin in short form", "GET", "/assets/x", {"Host: {host}", "Origin: http://127.1:{port}"}, {}, 200,
       std::nullopt},
      {"an origin with a path", "GET", "/assets/x", {"Host: {host}", "Origin: http://{host}/app"}, {}, 400,
       "invalid_host_or_origin"},
      {"an origin with a query", "GET", "/assets/x", {"Host: {host}", "Origin: http://{host}/?a=b"}, {}, 400,
       "invalid_host_or_origin"},
      {"an opaque origin", "GET", "/assets/x", {"Host: {host}", "Origin: null"}, {}, 400, "invalid_host_or_origin"},
      {"a localhost origin", "GET", "/assets/x", {"Host: {host}", "Origin: http://localhost:{port}"}, {}, 400,
       "invalid_host_or_origin"},
      {"a cross-site fetch in any case", "GET", "/assets/x", {"Host: {host}", "Sec-Fetch-Site: Cross-Site"}, {}, 400,
       "invalid_host_or_origin"},
      {"a cross-site fetch with trailing space", "GET", "/assets/x", {"Host: {host}", "Sec-Fetch-Site: cross-site "},
       {}, 400, "invalid_host_or_origin"},
      {"a same-site fetch", "GET", "/assets/x", {"Host: {host}", "Sec-Fetch-Site: same-site"}, {}, 200, std::nullopt},
      {"an absolute target of http", "GET", "HTTP://{host}/assets/x?a", kHostHeader, {}, 200,
       "GET /assets/x query=1 body=0 who=- session=0"},
      {"an absolute target without a path", "GET", "http://{host}", kHostHeader, {}, 200,
       "GET / query=none body=0 who=- session=0"},
      {"an absolute target of ftp", "GET", "ftp://{host}/assets/x", kHostHeader, {}, 400, "invalid_host_or_origin"},
  });
}

TEST_F(RemoteServerTest, PublicRoutesRefuseCredentialsAndEveryOtherRouteNeedsThem) {
  start();
  ASSERT_FALSE(token_.empty());
  ASSERT_FALSE(session_.empty());
  // For rows that show an Origin of the server's own without credentials.
  const std::vector<std::string> with_origin = {"Host: {host}", "Origin: http://{host}"};
  // A session needs three matching parts: the session cookie, the CSRF cookie and the CSRF header.
  // Without the header the row below gets 401, as if there were no session.
  const std::vector<std::string> cookie = {"Host: {host}", "Cookie: qmx_session={session}; qmx_csrf={csrf}",
                                           "x-csrf-token: {csrf}"};
  // Sets a session write apart from a session read: the read passes without an Origin, the write
  // gets 403 until one is sent.
  std::vector<std::string> cookie_with_origin = cookie;
  cookie_with_origin.push_back("Origin: http://{host}");
  // Without credentials an unknown path gets 401 and only a valid token turns it into 404, so an
  // outsider can't learn which routes exist. OPTIONS has no special treatment. The two public API
  // routes differ: capabilities refuses a cookie, while pairing ignores one and refuses only the
  // Authorization header. "%50" decodes to "P", so the project check must work on the decoded
  // segment; the scheme word "Bearer" is matched with its case.
  check({
      {"capabilities", "GET", "/api/v1/capabilities", kHostHeader, {}, 200, std::nullopt},
      {"capabilities with a cookie", "GET", "/api/v1/capabilities", {"Host: {host}", "Cookie: a=b"}, {}, 400,
       "unexpected_credentials"},
      {"capabilities with a token", "GET", "/api/v1/capabilities", kBearer, {}, 400, "unexpected_credentials"},
      {"pairing without Origin", "POST", "/api/v1/pair", kHostHeader, "{}", 403, "same_origin_required"},
      {"pairing with a token", "POST", "/api/v1/pair",
       {"Host: {host}", "Origin: http://{host}", "Authorization: Bearer {token}"}, "{}", 400,
       "unexpected_credentials"},
      {"pairing with a cookie", "POST", "/api/v1/pair", {"Host: {host}", "Origin: http://{host}", "Cookie: a=b"}, "{}",
       200, "POST /api/v1/pair query=none body=2 who=- session=0"},
      {"a preflight", "OPTIONS", "/api/v1/chats", with_origin, {}, 401, "authentication_required"},
      {"a preflight from another site", "OPTIONS", "/api/v1/chats", {"Host: {host}", "Origin: http://evil.example"},
       {}, 400, "invalid_host_or_origin"},
      {"an asterisk target", "OPTIONS", "*", kHostHeader, {}, 401, "authentication_required"},
      {"HEAD of the page", "HEAD", "/", kHostHeader, {}, 401, "authentication_required"},
      {"an unknown path without credentials", "GET", "/api/v1/nothing", kHostHeader, {}, 401, "authentication_required"},
      {"a lower-case bearer", "GET", "/api/v1/status", {"Host: {host}", "Authorization: bearer {token}"}, {}, 401,
       "authentication_required"},
      {"status with a token", "GET", "/api/v1/status", kBearer, {}, 200,
       "GET /api/v1/status query=none body=0 who=Phone session=0"},
      {"a scope the token lacks", "GET", "/api/v1/models", kBearer, {}, 403, "scope_required"},
      {"another method", "PUT", "/api/v1/chats", kBearer, {}, 404, "not_found"},
      {"an unknown path", "GET", "/api/v1/nothing", kBearer, {}, 404, "not_found"},
      {"another project", "GET", "/api/v1/projects/Q/chats", kBearer, {}, 403, "project_scope_required"},
      {"its project, encoded", "GET", "/api/v1/projects/%50/chats", kBearer, {}, 200, std::nullopt},
      {"a bearer write needs no origin", "POST", "/api/v1/chats", kBearer, "{}", 200,
       "POST /api/v1/chats query=none body=2 who=Phone session=0"},
      {"a session read", "GET", "/api/v1/chats/C", cookie, {}, 200,
       "GET /api/v1/chats/C query=none body=0 who=Browser session=1"},
      {"a session without its CSRF header", "GET", "/api/v1/chats/C",
       {"Host: {host}", "Cookie: qmx_session={session}; qmx_csrf={csrf}"}, {}, 401, "authentication_required"},
      {"a session write without Origin", "POST", "/api/v1/chats", cookie, "{}", 403, "same_origin_required"},
      {"a session write of the own origin", "POST", "/api/v1/chats", cookie_with_origin, "{}", 200,
       "POST /api/v1/chats query=none body=2 who=Browser session=1"},
  });
}

TEST_F(RemoteServerTest, BodiesAndRepliesStayWithinTheirLimits) {
  start();
  ASSERT_FALSE(token_.empty());
  // The limit is 65,536 bytes, as the body count in the first row shows.
  const std::string fits(kRequestBodyLimit, 'b');
  // The over-length row declares 65,537 bytes and sends none, so the 413 must come from the
  // declared length alone. A reply over its limit becomes a 502 and a throwing handler a 500, both
  // with the usual error body.
  check({
      {"a body at the limit", "POST", "/api/v1/chats", kBearer, fits, 200,
       "POST /api/v1/chats query=none body=65536 who=Phone session=0"},
      {"a length over the limit", "POST", "/api/v1/chats",
       {"Host: {host}", "Authorization: Bearer {token}", "Content-Length: 65537"}, {}, 413, "request_too_large"},
      {"a reply at the limit", "GET", "/assets/x?fits", kHostHeader, {}, 200, std::nullopt},
      {"a reply over the limit", "GET", "/assets/x?big", kHostHeader, {}, 502, "backend_response_too_large"},
      {"a failing handler", "GET", "/api/v1/usage?throw", kBearer, {}, 500, "internal_error"},
  });
  // A chunked body declares no total, so the limit has to be enforced while reading. Hex 10001 is
  // 65,537: the 65,536 bytes of `fits` and one more "b". It is written by hand because a table row
  // has no way to express chunks.
  RawConnection chunked(server_->port());
  ASSERT_TRUE(chunked.send(filled("POST /api/v1/chats HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n10001\r\n") +
                           fits + "b\r\n0\r\n\r\n"));
  const auto reply = chunked.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->body, error_body("request_too_large"));
}

TEST_F(RemoteServerTest, WhileLockedTheInterfaceLoadsAndTheApiAnswersLocked) {
  start();
  ASSERT_FALSE(token_.empty());
  // Set after the start, on the backend object that the server shares, so the lock takes effect
  // for requests without a restart.
  backend_->locked = true;
  // The token is valid and the pairing request well formed, yet both get 423: the lock outranks a
  // request that would otherwise be let in, while the page and its files still load.
  check({
      {"an interface file", "GET", "/assets/quen.js", kHostHeader, {}, 200,
       "GET /assets/quen.js query=none body=0 who=- session=0"},
      {"the page", "GET", "/", kHostHeader, {}, 200, std::nullopt},
      {"status with a token", "GET", "/api/v1/status", kBearer, {}, 423, "privacy_locked"},
      {"capabilities", "GET", "/api/v1/capabilities", kHostHeader, {}, 423, "privacy_locked"},
      {"pairing", "POST", "/api/v1/pair", {"Host: {host}", "Origin: http://{host}"}, "{}", 423, "privacy_locked"},
  });
}

TEST_F(RemoteServerTest, SlowHandlersBodiesAndHeadsRunOutOfTime) {
  RemoteTimings timings;
  // The limits are short to keep the test quick, and each case below leaves a different stage
  // unfinished: the handler, the body, then the head.
  timings.request_timeout = 300ms;
  timings.body_timeout = 300ms;
  timings.head_timeout = 500ms;
  start(timings);
  ASSERT_FALSE(token_.empty());
  check({
      {"an authenticated handler", "GET", "/api/v1/usage?hold", kBearer, {}, 504, "request_timeout"},
      {"an interface file", "GET", "/assets/x?hold", kHostHeader, {}, 504, "request_timeout"},
  });
  // One for each row above: a handler that runs out of time must be let go, not left waiting after
  // its client has been answered.
  EXPECT_EQ(router_->abandoned.load(), 2);

  // Promises 10 bytes and sends 3, so the body never completes. The request and body limits are
  // both 300 ms, yet the answer has to be the body's 408 and not the handler's 504.
  RawConnection slow_body(server_->port());
  ASSERT_TRUE(slow_body.send(filled("POST /api/v1/chats HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n"
                                    "Content-Length: 10\r\n\r\nabc")));
  const auto late = slow_body.read_reply();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 408);
  EXPECT_EQ(late->body, error_body("request_body_timeout"));

  // Sends nothing at all, so there is no request to answer and the head limit just closes the
  // connection.
  RawConnection silent(server_->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.ends_without_reply());
  // Every permit must be back after the timeouts; one kept by an abandoned request would lower the
  // number the server can take.
  EXPECT_EQ(server_->state()->request_permits->available(), kRequestPermits);
}

TEST_F(RemoteServerTest, AtSixtyFourConnectionsTheNextWaitsForAFreeSlot) {
  start();
  // Holding the connections in the vector keeps them open, and with them their slots.
  std::vector<RawConnection> open;
  const std::string request = filled("GET /assets/x HTTP/1.1\r\nHost: {host}\r\n\r\n");
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    open.emplace_back(server_->port());
    ASSERT_TRUE(open.back().send(request));
    // Reading a reply on each proves that the server has taken the connection, since the system
    // alone can complete a connect while it sits in the listen queue.
    const auto reply = open.back().read_reply();
    ASSERT_TRUE(reply && reply->status == 200) << i;
  }
  RawConnection next(server_->port());
  // Connecting succeeds even with all slots taken, for the same reason; the silence checked below
  // is what shows the wait.
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send(request));
  EXPECT_FALSE(next.readable_within(500ms));
  // Frees one slot. The request sent earlier is answered now without being sent again.
  open.front().close();
  const auto reply = next.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The others were kept waiting, not turned away.
  for (std::size_t i = 1; i < open.size(); ++i) {
    // Index 0 was closed above, so the loop starts at 1. These requests reuse the open
    // connections, which shows that they survived the wait.
    ASSERT_TRUE(open[i].send(request));
    const auto again = open[i].read_reply();
    EXPECT_TRUE(again && again->status == 200) << i;
  }
}

TEST_F(RemoteServerTest, StopAnswersAHeldRequestShuttingDownAndClosesIdleConnections) {
  start();
  ASSERT_FALSE(token_.empty());
  EXPECT_EQ(server_->url(), "http://" + host() + "/");

  // Reading the reply first makes sure this connection is between requests when the server stops.
  RawConnection idle(server_->port());
  ASSERT_TRUE(idle.send(filled("GET /assets/x HTTP/1.1\r\nHost: {host}\r\n\r\n")));
  ASSERT_TRUE(idle.read_reply());

  RawConnection holding(server_->port());
  ASSERT_TRUE(holding.send(filled("GET /api/v1/usage?hold HTTP/1.1\r\nHost: {host}\r\n"
                                  "Authorization: Bearer {token}\r\n\r\n")));
  // Without this wait the stop could come before the request reached its handler, and the test
  // would check a different path.
  ASSERT_TRUE(testing::wait_until([&] { return router_->held.load() == 1; }));

  run(server_->stop());
  // The reply is read only after stop() has finished, so the held request must have been answered
  // as part of the stop.
  const auto reply = holding.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, error_body("shutting_down"));
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(holding.ends_without_reply());
  EXPECT_TRUE(idle.ends_without_reply());
  // Only the held handler was cut off; the idle connection's request had already finished.
  EXPECT_EQ(router_->abandoned.load(), 1);
  EXPECT_TRUE(server_->state()->server_token.is_cancelled());
  // The port number is still readable after the stop, but nothing listens on it any more.
  EXPECT_FALSE(RawConnection(server_->port()).connected());
  // A second stop must also return instead of waiting for ever; the destructor adds a third.
  run(server_->stop());
}

TEST_F(RemoteServerTest, ItAnswersToTheAddressItIsBoundToAndNeverToAnUnspecifiedOne) {
  start();
  // Uses start_at() because the failure is the point and the first server must stay in server_.
  const auto taken = start_at("127.0.0.1", server_->port());
  ASSERT_FALSE(taken);
  // The expected text is taken from the same system error, so the test doesn't depend on how the
  // platform words it.
  EXPECT_EQ(taken.error(), common::CoreError::invalid(std::error_code(EADDRINUSE, std::system_category()).message()));

  auto everywhere = start_at("0.0.0.0", 0);
  ASSERT_TRUE(everywhere) << everywhere.error().text();
  const std::string port = std::to_string((*everywhere)->port());
  EXPECT_EQ((*everywhere)->url(), "http://0.0.0.0:" + port + "/");
  // No host names were given and the unspecified address doesn't count as one, so the list is
  // empty and no Host can match. The request below names the very address and port in the URL and
  // still gets 400.
  EXPECT_TRUE((*everywhere)->state()->accepted_hosts.empty());
  RawConnection connection((*everywhere)->port());
  ASSERT_TRUE(connection.send("GET /assets/x HTTP/1.1\r\nHost: 0.0.0.0:" + port + "\r\n\r\n"));
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, error_body("invalid_host_or_origin"));
  // This server isn't in server_, so the fixture's destructor would not stop it.
  run((*everywhere)->stop());
}

}  // namespace
}  // namespace brackmoor::remote
