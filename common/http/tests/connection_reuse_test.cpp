// Which connections the client keeps and reuses, and the one retry on a
// fresh connection when a kept one turns out to be closed.
#include "common/http/http_client.h"

#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::common::http {
namespace {

using async::Task;
using async::testing::eventually;
using testing::ScriptedServer;
using testing::close_connection;
using testing::read_request;
using testing::send_bytes;

const std::string kHelloAnswer = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
const std::string kSecondAnswer = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nsecond";

/// Sends a GET for `path` and reads the whole body.
Task<std::expected<std::string, HttpError>> fetch(Client& client, const ScriptedServer& server, std::string path) {
  auto response = co_await client.send(testing::get_request(server.url(path)));
  if (!response) co_return std::unexpected(response.error());
  co_return co_await testing::read_body(*response);
}

class ConnectionReuseTest : public testing::HttpClientTest {};

TEST_F(ConnectionReuseTest, AConnectionIsReusedAfterABodyEnded) {
  ScriptedServer server({{read_request(), send_bytes(kHelloAnswer), read_request(), send_bytes(kSecondAnswer)}});
  run([&]() -> Task<void> {
    auto client = make_client();
    EXPECT_EQ(co_await fetch(*client, server, "/one"), "hello");
    EXPECT_EQ(co_await fetch(*client, server, "/two"), "second");
  }());
  EXPECT_EQ(server.accepted(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].starts_with("GET /two HTTP/1.1\r\n")) << requests[1];
}

TEST_F(ConnectionReuseTest, AConnectionIsNotReusedWhenItCannotCarryAnotherRequest) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<Header> request_headers;
  };
  const Case cases[] = {
      {"the server asks to close", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nhello", {}},
      {"an HTTP/1.0 answer", "HTTP/1.0 200 OK\r\ncontent-length: 5\r\n\r\nhello", {}},
      {"bytes beyond the answer", kHelloAnswer + "HTTP/1.1 200 OK\r\n", {}},
      {"the request asks to close", kHelloAnswer, {Header{"connection", "close", false}}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ScriptedServer server({{read_request(), send_bytes(each.answer)}, {read_request(), send_bytes(kSecondAnswer)}});
    run([&]() -> Task<void> {
      auto client = make_client();
      Request request = testing::get_request(server.url("/one"));
      request.headers = each.request_headers;
      auto response = co_await client->send(std::move(request));
      CO_ASSERT_TRUE(response.has_value());
      EXPECT_EQ(co_await testing::read_body(*response), "hello");
      EXPECT_TRUE(co_await eventually([&] { return server.peer_closes() == 1; })) << "closed at the end of the body";
      EXPECT_EQ(co_await fetch(*client, server, "/two"), "second");
    }());
    EXPECT_EQ(server.accepted(), 2u);
  }
}

TEST_F(ConnectionReuseTest, DroppingAResponseBeforeTheEndOfItsBodyClosesItsConnection) {
  ScriptedServer server({{read_request(), send_bytes(testing::kUnfinishedAnswer)},
                         {read_request(), send_bytes(kSecondAnswer)}});
  run([&]() -> Task<void> {
    auto client = make_client();
    {
      auto response = co_await testing::send_and_read_abc(*client, server.url("/partly"));
      CO_ASSERT_TRUE(response.has_value());
    }
    EXPECT_TRUE(co_await eventually([&] { return server.peer_closes() == 1; }));
    EXPECT_EQ(co_await fetch(*client, server, "/two"), "second");
  }());
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(ConnectionReuseTest, AKeptConnectionTheServerClosedIsReplacedByAFreshOne) {
  // The server closes the idle connection (before the second request, or
  // right after reading it): either way the second request succeeds on a
  // fresh connection.
  struct Case {
    const char* name;
    testing::ServerScript first;
    std::size_t requests;
  };
  const Case cases[] = {
      {"closed while idle", {read_request(), send_bytes(kHelloAnswer), close_connection()}, 2},
      {"closed after reading the request", {read_request(), send_bytes(kHelloAnswer), read_request(), close_connection()}, 3},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ScriptedServer server({each.first, {read_request(), send_bytes(kSecondAnswer)}});
    run([&]() -> Task<void> {
      auto client = make_client();
      EXPECT_EQ(co_await fetch(*client, server, "/one"), "hello");
      EXPECT_EQ(co_await fetch(*client, server, "/two"), "second");
    }());
    EXPECT_EQ(server.accepted(), 2u);
    EXPECT_EQ(server.requests().size(), each.requests);
  }
}

TEST_F(ConnectionReuseTest, AFreshConnectionClosedBeforeTheAnswerIsNotRetried) {
  ScriptedServer server({{read_request(), close_connection()}, {read_request(), send_bytes(kSecondAnswer)}});
  run([&]() -> Task<void> {
    auto client = make_client();
    auto response = co_await client->send(testing::get_request(server.url("/")));
    CO_ASSERT_TRUE(!response.has_value());
    EXPECT_EQ(response.error().causes,
              (std::vector<std::string>{"request failed", "read response", "the server closed the connection before responding"}));
  }());
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(ConnectionReuseTest, OnlyAsManyIdleConnectionsAsAllowedAreKept) {
  // Two requests at once need two connections; with one idle connection
  // allowed per host, the third and fourth requests can reuse only one.
  const testing::ServerScript twice{read_request(), send_bytes(kHelloAnswer), read_request(), send_bytes(kHelloAnswer)};
  const testing::ServerScript once{read_request(), send_bytes(kHelloAnswer)};
  ScriptedServer server({twice, once, once});
  run([&]() -> Task<void> {
    auto client = make_client(ClientOptions{.max_idle_per_host = 1});
    auto first = co_await client->send(testing::get_request(server.url("/a")));
    auto second = co_await client->send(testing::get_request(server.url("/b")));
    CO_ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(co_await testing::read_body(*first), "hello");
    EXPECT_EQ(co_await testing::read_body(*second), "hello");
    auto third = co_await client->send(testing::get_request(server.url("/c")));
    auto fourth = co_await client->send(testing::get_request(server.url("/d")));
    CO_ASSERT_TRUE(third.has_value() && fourth.has_value());
    EXPECT_EQ(co_await testing::read_body(*third), "hello");
    EXPECT_EQ(co_await testing::read_body(*fourth), "hello");
  }());
  EXPECT_EQ(server.accepted(), 3u);
}

TEST_F(ConnectionReuseTest, ManyTasksShareOneClient) {
  constexpr std::size_t kTasks = 6;
  testing::ServerScript many;
  for (std::size_t i = 0; i < 2 * kTasks; ++i) {
    many.push_back(read_request());
    many.push_back(send_bytes(kHelloAnswer));
  }
  ScriptedServer server(std::vector<testing::ServerScript>(2 * kTasks, many));
  auto client = make_client();
  auto fetch_twice = [](std::shared_ptr<Client> client, const ScriptedServer& server) -> Task<std::string> {
    auto first = co_await fetch(*client, server, "/first");
    auto second = co_await fetch(*client, server, "/second");
    co_return first.value_or("failed") + second.value_or("failed");
  };
  std::vector<std::future<std::string>> fetches;
  for (std::size_t i = 0; i < kTasks; ++i) {
    fetches.push_back(boost::asio::co_spawn(runtime.make_strand(), fetch_twice(client, server), boost::asio::use_future));
  }
  for (auto& fetch : fetches) {
    ASSERT_EQ(fetch.wait_for(async::testing::kWaitBound), std::future_status::ready);
    EXPECT_EQ(fetch.get(), "hellohello");
  }
  EXPECT_EQ(server.requests().size(), 2 * kTasks);
  EXPECT_LE(server.accepted(), 2 * kTasks);
}

}  // namespace
}  // namespace brackmoor::common::http
