// What the client sends, and how it reads answers other than a plain 200:
// redirects (returned, never followed), answers without a body, interim
// answers, and heads over the limit.
#include "common/http/http_client.h"

#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"

#include <string>
#include <vector>

namespace brackmoor::common::http {
namespace {

using async::Task;
using testing::ScriptedServer;
using testing::read_request;
using testing::send_bytes;

// Each test scripts one server connection, runs a coroutine that sends through a client, and then
// checks the answer the client gives back and, in some tests, what the server recorded.
class RequestAndAnswerTest : public testing::HttpClientTest {};

TEST_F(RequestAndAnswerTest, SendsTheRequestLineHostHeadersInOrderAndBody) {
  ScriptedServer server({{read_request(), send_bytes("HTTP/1.1 201 Created\r\nX-Reply: yes\r\ncontent-length: 0\r\n\r\n")}});
  run([&]() -> Task<void> {
    auto client = make_client();
    Request request;
    request.method = "POST";
    // The fragment must not reach the server, while the escaped space has to arrive as written:
    // the expected target is "/v1/chat/completions?x=%20y".
    request.url = server.url("/v1/chat/completions?x=%20y#fragment");
    // The flag set on "authorization" does not alter the wire form: the header is still sent in
    // full and in its place.
    request.headers = {{"content-type", "application/json", false}, {"authorization", "Bearer k", true}, {"x-b", "2", false}};
    request.body = R"({"a":1})";
    auto response = co_await client->send(std::move(request));
    // The plain ASSERT macros leave with a bare return, which a coroutine may not contain, so
    // fatal checks inside the coroutine use the CO_ form.
    CO_ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->header("x-reply"), "yes");
    EXPECT_EQ(response->header("missing"), std::nullopt);
    // Lookup ignores case, but the stored name keeps the server's spelling.
    EXPECT_EQ(response->headers().front().name, "X-Reply");
  }());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The whole request is compared, so order counts: "host" comes first, then the caller's headers,
  // then a "content-length" the client works out itself, 7 for the seven bytes of {"a":1}. The
  // port is in "host" because it is not the scheme's default.
  EXPECT_EQ(requests[0], "POST /v1/chat/completions?x=%20y HTTP/1.1\r\n"
                         "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                         "content-type: application/json\r\n"
                         "authorization: Bearer k\r\n"
                         "x-b: 2\r\n"
                         "content-length: 7\r\n"
                         "\r\n"
                         R"({"a":1})");
}

TEST_F(RequestAndAnswerTest, ARedirectIsReturnedAndNotFollowed) {
  const std::string redirect_answer =
      "HTTP/1.1 301 Moved Permanently\r\nlocation: /elsewhere\r\ncontent-length: 4\r\n\r\nmove";
  ScriptedServer server({{read_request(), send_bytes(redirect_answer)}});
  run([&]() -> Task<void> {
    auto client = make_client();
    auto response = co_await client->send(testing::get_request(server.url("/start")));
    CO_ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status(), 301);
    EXPECT_EQ(response->header("Location"), "/elsewhere");
    // The redirect's own body stays readable, like that of any other answer.
    EXPECT_EQ(co_await testing::read_body(*response), "move");
  }());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /start HTTP/1.1\r\n"));
}

TEST_F(RequestAndAnswerTest, AnswersWithoutABodyEndAtOnceAndKeepTheConnection) {
  struct Case {
    const char* method;
    std::string answer;
    std::uint16_t status;
  };
  // A length or chunked coding announced for HEAD or 304 describes a body that is not sent; a
  // client that waited for those 5 bytes would stall or swallow the next answer. In the last case
  // the 100 and 103 are passed over and the 204 is the status reported.
  const Case cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", 200},
      {"HEAD", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n", 200},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204},
      {"GET", "HTTP/1.1 304 Not Modified\r\ncontent-length: 5\r\n\r\n", 304},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.answer);
    // Both exchanges belong to one connection's script, so "/next" is answered with "ok" only if
    // the client reuses that connection.
    ScriptedServer server({{read_request(), send_bytes(each.answer), read_request(),
                            send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")}});
    run([&]() -> Task<void> {
      auto client = make_client();
      Request request = testing::get_request(server.url("/"));
      request.method = each.method;
      auto response = co_await client->send(std::move(request));
      CO_ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status(), each.status);
      EXPECT_EQ(co_await testing::read_body(*response), "");
      auto next = co_await client->send(testing::get_request(server.url("/next")));
      CO_ASSERT_TRUE(next.has_value());
      EXPECT_EQ(co_await testing::read_body(*next), "ok");
    }());
    // One accepted connection for two requests proves the reuse.
    EXPECT_EQ(server.accepted(), 1u);
  }
}

TEST_F(RequestAndAnswerTest, AHeadOverTheLimitFails) {
  // The filler value alone is 200 bytes, over the 128 allowed below, and the head is otherwise
  // well formed, so the limit is the only reason to fail.
  const std::string long_head = "HTTP/1.1 200 OK\r\nx-filler: " + std::string(200, 'a') + "\r\ncontent-length: 0\r\n\r\n";
  ScriptedServer server({{read_request(), send_bytes(long_head)}});
  run([&]() -> Task<void> {
    auto client = make_client(ClientOptions{.header_bytes = 128});
    auto response = co_await client->send(testing::get_request(server.url("/")));
    CO_ASSERT_TRUE(!response.has_value());
    // Causes run from the outermost step to the innermost reason.
    EXPECT_EQ(response.error().causes,
              (std::vector<std::string>{"request failed", "read response", "the response headers exceed the limit"}));
  }());
}

TEST_F(RequestAndAnswerTest, AMalformedAnswerFails) {
  // The blank line completes the head, so the failure comes from its content and not from waiting
  // for more bytes.
  ScriptedServer server({{read_request(), send_bytes("SSH-2.0-OpenSSH_9.2\r\n\r\n")}});
  run([&]() -> Task<void> {
    auto client = make_client();
    auto response = co_await client->send(testing::get_request(server.url("/")));
    CO_ASSERT_TRUE(!response.has_value());
    // Only the depth and the failing step are fixed here; the innermost text is left open.
    EXPECT_EQ(response.error().causes.size(), 3u);
    EXPECT_EQ(response.error().causes[1], "read response");
  }());
}

}  // namespace
}  // namespace brackmoor::common::http
