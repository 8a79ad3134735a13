// How failures are reported: refused connections, requests refused before
// anything is sent, and bodies cut short.
#include "common/http/http_client.h"

#include "common/http/tests/support/client_test_support.h"
#include "common/http/tests/support/scripted_server.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace brackmoor::common::http {
namespace {

using async::Task;
using testing::ScriptedServer;
using testing::read_request;
using testing::send_bytes;

class FailuresTest : public testing::HttpClientTest {};

TEST_F(FailuresTest, ARefusedConnectionEndsWithTheSystemsText) {
  run([&]() -> Task<void> {
    auto client = make_client();
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto response = co_await client->send(
          testing::get_request("http://" + std::string(host) + ":" + std::to_string(testing::closed_port()) + "/"));
      CO_ASSERT_TRUE(!response.has_value());
      EXPECT_EQ(response.error().causes,
                (std::vector<std::string>{"request failed", "connect", std::system_category().message(ECONNREFUSED)}));
      EXPECT_EQ(response.error().innermost(), "Connection refused");
      EXPECT_FALSE(response.error().timed_out);
    }
  }());
}

TEST_F(FailuresTest, RequestsThatCannotBeSentAreRefusedWithoutShowingValues) {
  // Nothing listens at the port: a request that got past the checks would
  // fail to connect instead.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  struct Case {
    std::string url;
    std::string method;
    std::vector<Header> headers;
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {"not a url", "GET", {}, {"request failed", "invalid URL", "the URL does not parse"}},
      {"ftp://127.0.0.1/secret-path", "GET", {}, {"request failed", "invalid URL", "the scheme is not http or https"}},
      {"http:/no-host", "GET", {}, {"request failed", "invalid URL", "the URL has no host"}},
      {"http://user:secret-password@127.0.0.1/", "GET", {}, {"request failed", "invalid URL", "user information in the URL is not supported"}},
      {"http://127.0.0.1:99999/", "GET", {}, {"request failed", "invalid URL", "the port is not valid"}},
      {"http://127.0.0.1:0/", "GET", {}, {"request failed", "invalid URL", "the port is not valid"}},
      {"http://[v1.fe]/", "GET", {}, {"request failed", "invalid URL", "the host is not a valid name or address"}},
      {"http://bad%0Ahost/", "GET", {}, {"request failed", "invalid URL", "the host is not a valid name or address"}},
      {base + "/", "GE T", {}, {"request failed", "invalid request", "the method is not an HTTP token"}},
      {base + "/", "GET", {{"bad name", "v", false}}, {"request failed", "invalid request", "a header name is not an HTTP token"}},
      {base + "/",
       "GET",
       {{"authorization", "Bearer secret-key\r\nx-injected: 1", true}},
       {"request failed", "invalid request", "the value of the header `authorization` contains control characters"}},
      {base + "/", "GET", {{"x-key", std::string("secret-key\0", 11), true}},
       {"request failed", "invalid request", "the value of the header `x-key` contains control characters"}},
      {base + "/", "POST", {{"Content-Length", "5", false}},
       {"request failed", "invalid request", "the header `Content-Length` is set by the client"}},
      {base + "/", "POST", {{"transfer-encoding", "chunked", false}},
       {"request failed", "invalid request", "the header `transfer-encoding` is set by the client"}},
  };
  run([&]() -> Task<void> {
    auto client = make_client();
    for (const Case& each : cases) {
      Request request;
      request.url = each.url;
      request.method = each.method;
      request.headers = each.headers;
      auto response = co_await client->send(std::move(request));
      CO_ASSERT_TRUE(!response.has_value());
      EXPECT_EQ(response.error().causes, each.causes) << each.url;
      for (const std::string& cause : response.error().causes) EXPECT_EQ(cause.find("secret"), std::string::npos) << cause;
    }
  }());
}

TEST_F(FailuresTest, TabsAndNonAsciiBytesInValuesAreSent) {
  ScriptedServer server({{read_request(), send_bytes("HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n")}});
  run([&]() -> Task<void> {
    auto client = make_client();
    Request request = testing::get_request(server.url("/"));
    request.headers = {{"x-key", "a\tb\xC3\xA9", true}};
    auto response = co_await client->send(std::move(request));
    CO_ASSERT_TRUE(response.has_value());
  }());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("x-key: a\tb\xC3\xA9\r\n"), std::string::npos);
}

TEST_F(FailuresTest, ABodyCutShortIsAFailureAfterTheBytesThatArrived) {
  struct Case {
    const char* name;
    std::string answer;
    std::string arrived;
  };
  const Case cases[] = {
      {"short of its length", testing::kUnfinishedAnswer, "abc"},
      {"inside a chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab", "ab"},
      {"without the last chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n", "abc"},
      {"inside a chunk size", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n1", "abc"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    ScriptedServer server({{read_request(), send_bytes(each.answer), testing::close_connection()}});
    run([&]() -> Task<void> {
      auto client = make_client();
      auto response = co_await client->send(testing::get_request(server.url("/")));
      CO_ASSERT_TRUE(response.has_value());
      std::string arrived;
      auto body = co_await testing::read_body(*response, &arrived);
      EXPECT_EQ(arrived, each.arrived);
      CO_ASSERT_TRUE(!body.has_value());
      EXPECT_EQ(body.error().causes,
                (std::vector<std::string>{"response body failed", "the connection closed before the end of the body"}));
      auto again = co_await response->next_chunk();
      EXPECT_FALSE(again.has_value()) << "a failed body stays failed";
    }());
  }
}

TEST_F(FailuresTest, AResetInTheMiddleOfABodyIsAFailure) {
  ScriptedServer server({{read_request(), send_bytes(testing::kUnfinishedAnswer), testing::wait_gate(1),
                          testing::reset_connection()}});
  run([&]() -> Task<void> {
    auto client = make_client();
    auto response = co_await testing::send_and_read_abc(*client, server.url("/"));
    CO_ASSERT_TRUE(response.has_value());
    server.open_gate(1);
    auto second = co_await response->next_chunk();
    CO_ASSERT_TRUE(!second.has_value());
    EXPECT_EQ(second.error().causes,
              (std::vector<std::string>{"response body failed", std::system_category().message(ECONNRESET)}));
  }());
}

}  // namespace
}  // namespace brackmoor::common::http
