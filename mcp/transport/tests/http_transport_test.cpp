/*
 * Drives the HTTP transport against a Python server that runs as a separate process and misbehaves
 * according to a mode. Each test starts the server, opens a transport, sends messages and compares
 * the outcome as text. The server appends what it received to a record file in a scratch
 * directory, and the tests read it back to check methods, headers and refusals. The server object
 * must outlive the transport's last request, including the DELETE sent on close.
 */
#include "mcp/transport/transport.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::mcp {
namespace {

namespace fs = std::filesystem;
using common::async::Task;

/// The fake server in one mode, for one test.
class FakeHttpServer {
 public:
  // The TLS text is appended to the command unquoted, so "certs server" reaches the script as two
  // arguments.
  FakeHttpServer(const std::string& mode, const fs::path& record, const std::string& tls = "") {
    const std::string command = "python3 " + common::testing::source_file("mcp/transport/tests/fake_http_server.py").string() +
                                " " + mode + " " + record.string() + (tls.empty() ? "" : " " + tls);
    scheme_ = tls.empty() ? "http" : "https";
    pipe_ = ::popen(command.c_str(), "r");
    char line[128] = {};
    // Blocks until the server prints its first line, so the port is known before a test connects.
    // If nothing readable arrives, port and pid stay 0.
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      std::sscanf(line, "PORT %d PID %d", &port_, &pid_);
    }
  }
  ~FakeHttpServer() {
    // The check matters because kill() with pid 0 would signal the test's own process group. The
    // signal comes before pclose(), which waits for the command to end.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  std::string scheme_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

class HttpTransportTest : public common::async::testing::AsyncTest {
 protected:
  HttpTransportTest() {
    // The process id and the test's name keep tests that run side by side out of each other's
    // records.
    scratch_ = fs::temp_directory_path() / ("mcp-http-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(scratch_);
  }
  ~HttpTransportTest() override { fs::remove_all(scratch_); }

  McpTransportPtr open(const FakeHttpServer& server) {
    McpServerConfig config;
    config.id = "h";
    config.transport = TransportKind::Http;
    config.url = server.url();
    PrivateConfig secret{.args = {}, .env = {}, .headers = {{"Authorization", "Bearer t"}}};
    // run() finishes the coroutine within this statement, so the lambda and the locals it holds by
    // reference live long enough.
    return run([&]() -> Task<McpTransportPtr> {
      auto executor = co_await boost::asio::this_coro::executor;
      // Throws when the transport cannot be opened, which fails the test here rather than at a
      // later request.
      co_return open_mcp_transport(executor, config, secret, {}).value();
    }());
  }

  /// One message and its outcome as text; a notification without `id`.
  std::string send(const McpTransportPtr& transport, std::string method, std::optional<std::uint64_t> id,
                   std::string pad = "") {
    bj::object message;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    bj::object params;
    if (!pad.empty()) params["pad"] = pad;
    // Sent even when empty. The size test relies on this exact set of fields for its byte count.
    message["params"] = std::move(params);
    if (id) message["id"] = *id;
    auto outcome = run(send_mcp_request(transport, std::move(message), id, "2025-11-25", closing_));
    switch (outcome.kind) {
      case McpExchangeResult::Kind::Response:
        return "response " + common::json::to_string(outcome.value);
      case McpExchangeResult::Kind::NoResponse:
        return "none";
      case McpExchangeResult::Kind::ServerError:
        return "error";
      case McpExchangeResult::Kind::Failure:
        // The bare text without a prefix, which is why expected failures in the tables read as
        // plain sentences.
        return outcome.text;
    }
    return {};
  }

  /// Each request the server saw: method and the headers named.
  std::vector<std::string> seen(std::initializer_list<const char*> headers) {
    std::ifstream in(scratch_ / "record");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      auto request = common::json::parse(line).value();
      std::string text(request.at("method").as_string());
      for (const char* name : headers) {
        // An absent header is written as "-", so a test can assert that a header was not sent.
        const bj::value* value = request.at("headers").as_object().if_contains(name);
        text += std::string(" ") + name + "=" + (value ? std::string(value->as_string()) : "-");
      }
      lines.push_back(text);
    }
    return lines;
  }

  fs::path record() const { return scratch_ / "record"; }

  fs::path scratch_;
  common::async::CancellationToken closing_;
};

TEST_F(HttpTransportTest, ASessionIdIsKeptSentAndEndedWithADelete) {
  FakeHttpServer server("json", record());
  auto transport = open(server);
  EXPECT_EQ(send(transport, "initialize", 1), R"(response {"protocolVersion":"2025-11-25","n":1})");
  EXPECT_EQ(send(transport, "notifications/initialized", std::nullopt), "none");
  // The server's count stands at 3 because the notification was request 2, although it brought no
  // answer.
  EXPECT_EQ(send(transport, "ping", 2), R"(response {"protocolVersion":"2025-11-25","n":3})");
  run(transport->close());
  // The second close must be harmless: the record below holds a single DELETE.
  run(transport->close());
  EXPECT_EQ(send(transport, "ping", 3), "MCP HTTP session is closed.");
  // The first POST has no session id because the server hands it out with that answer; every later
  // request, the DELETE included, carries it.
  EXPECT_EQ(seen({"mcp-session-id", "mcp-protocol-version", "authorization", "accept"}),
            (std::vector<std::string>{
                "POST mcp-session-id=- mcp-protocol-version=2025-11-25 authorization=Bearer t "
                "accept=application/json, text/event-stream",
                "POST mcp-session-id=sess-1 mcp-protocol-version=2025-11-25 authorization=Bearer t "
                "accept=application/json, text/event-stream",
                "POST mcp-session-id=sess-1 mcp-protocol-version=2025-11-25 authorization=Bearer t "
                "accept=application/json, text/event-stream",
                "DELETE mcp-session-id=sess-1 mcp-protocol-version=2025-11-25 authorization=Bearer t accept=-"}));
}

TEST_F(HttpTransportTest, HostileAnswersFailWithTheirTexts) {
  // Each mode makes the server answer in one particular way. Two are no failures: "accepted" gives
  // no response and "sse-bytes" ends in a proper result.
  const std::pair<const char*, const char*> cases[] = {
      {"accepted", "none"},
      {"redirect", "MCP HTTP redirects are not permitted."},
      {"status", "MCP HTTP request failed with status 500"},
      {"big-head", "MCP HTTP response metadata exceeded the size limit."},
      {"session-513", "MCP server returned an invalid session ID."},
      {"huge-json", "MCP HTTP response exceeded the size limit."},
      {"bad-json", "MCP HTTP response contained malformed JSON."},
      {"other-id", "MCP server returned an unexpected response ID."},
      {"sse-unmatched", "MCP SSE stream ended without the matching response."},
      {"sse-flood", "MCP HTTP SSE stream exceeded the size limit."},
      {"sse-bytes", R"(response {"protocolVersion":"2025-11-25","n":1})"},
  };
  for (const auto& [mode, expected] : cases) {
    // The server of the previous mode wrote to the same path, and the search for the refusal must
    // see this mode's requests only.
    fs::remove(record());
    FakeHttpServer server(mode, record());
    auto transport = open(server);
    EXPECT_EQ(send(transport, "initialize", 1), expected) << mode;
    if (std::string_view(mode) == "sse-bytes") {
      // The priming event was skipped, the ping refused by a POST of its own, the change noted.
      EXPECT_TRUE(transport->tools_changed().exchange(false));
      bool refused = false;
      std::ifstream in(record());
      for (std::string line; std::getline(in, line);) {
        // The body is stored as a JSON string inside the record line, so its quotes appear with
        // backslashes; the raw literal matches them as they stand.
        refused = refused || line.find(R"(\"id\":\"p1\",\"error\":{\"code\":-32601)") != std::string::npos;
      }
      EXPECT_TRUE(refused);
    }
    run(transport->close());
  }
  // The longest session id that is accepted; 513 in the table above is the first one refused.
  FakeHttpServer exact("session-512", record());
  auto transport = open(exact);
  EXPECT_EQ(send(transport, "initialize", 1), R"(response {"protocolVersion":"2025-11-25","n":1})");
  run(transport->close());
}

TEST_F(HttpTransportTest, AnExpiredSessionForgetsItsId) {
  FakeHttpServer server("expire", record());
  auto transport = open(server);
  EXPECT_EQ(send(transport, "initialize", 1), R"(response {"protocolVersion":"2025-11-25","n":1})");
  // The failed ping drops the id, so the next one goes out without it and gets the plain status
  // text.
  EXPECT_EQ(send(transport, "ping", 2), "MCP server session expired; reconnect before continuing.");
  EXPECT_EQ(send(transport, "ping", 3), "MCP HTTP request failed with status 404");
  run(transport->close());
  // Three POSTs and no DELETE: once the id is forgotten, close() has no session to end.
  EXPECT_EQ(seen({"mcp-session-id"}),
            (std::vector<std::string>{"POST mcp-session-id=-", "POST mcp-session-id=sess-1", "POST mcp-session-id=-"}));
}

TEST_F(HttpTransportTest, MessagesUpToTheLimitAreSent) {
  FakeHttpServer server("json", record());
  auto transport = open(server);
  // {"jsonrpc":"2.0","method":"m","params":{"pad":"…"},"id":1} is the pad plus 57 bytes.
  EXPECT_TRUE(send(transport, "m", 1, std::string(65'536 - 57, 'p')).starts_with("response"));
  // One byte more than the message before it: 65537 - 57 bytes of pad plus 57 make 65537.
  EXPECT_EQ(send(transport, "m", 2, std::string(65'537 - 57, 'p')), "MCP request exceeds the 65536-byte limit.");
  run(transport->close());
  // The oversized message was refused before anything was sent, so it left no entry.
  EXPECT_EQ(seen({}).size(), 2u);  // the POST that passed and the DELETE
}

TEST_F(HttpTransportTest, TheEventStreamMarksAToolChangeAndEndsAtClose) {
  FakeHttpServer server("get-stream", record());
  auto transport = open(server);
  // Separate from the transport's own flag; the test expects a change on the stream to set both.
  auto mark = std::make_shared<std::atomic<bool>>(false);
  // No session id yet: the stream is not opened.
  transport->start_event_stream(mark);
  EXPECT_EQ(send(transport, "initialize", 1), R"(response {"protocolVersion":"2025-11-25","n":1})");
  // The same call now takes effect, since the answer to initialize brought a session id.
  transport->start_event_stream(mark);
  const bool marked = run([&]() -> Task<bool> {
    // The event arrives on the stream in its own time, so the mark is polled instead of read once.
    co_return co_await common::async::testing::eventually([&] { return mark->load(); });
  }());
  EXPECT_TRUE(marked);
  EXPECT_TRUE(transport->tools_changed().load());
  run(transport->close());
  // The GET carried the session and the negotiated version; the server's request on it was refused by a POST.
  EXPECT_EQ(seen({"mcp-session-id", "mcp-protocol-version", "accept"}),
            (std::vector<std::string>{
                "POST mcp-session-id=- mcp-protocol-version=2025-11-25 accept=application/json, text/event-stream",
                "GET mcp-session-id=sess-1 mcp-protocol-version=2025-11-25 accept=text/event-stream",
                "POST mcp-session-id=sess-1 mcp-protocol-version=2025-11-25 accept=application/json, text/event-stream",
                "DELETE mcp-session-id=sess-1 mcp-protocol-version=2025-11-25 accept=-"}));
}

TEST_F(HttpTransportTest, TlsIsVerifiedAgainstTheTrustStoreAndTheHostName) {
  const fs::path certs = scratch_ / "certs";
  const std::string make = "python3 " + common::testing::source_file("tests/fakes/make_test_certs.py").string() + " " +
                           certs.string() + " >/dev/null";
  // An assertion that stops the test, as every case below needs the certificates.
  ASSERT_EQ(std::system(make.c_str()), 0);
  ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);
  // A certificate for another host and one from an unknown issuer give the same text, so the
  // caller is not told which check failed.
  const std::pair<const char*, const char*> cases[] = {
      {"server", R"(response {"protocolVersion":"2025-11-25","n":1})"},
      {"other-host", "MCP HTTP request failed."},
      {"untrusted", "MCP HTTP request failed."},
  };
  // The trust store variable is already set when each transport is opened, so the one test
  // authority applies to all three cases.
  for (const auto& [cert, expected] : cases) {
    FakeHttpServer server("json", record(), certs.string() + " " + cert);
    auto transport = open(server);
    EXPECT_EQ(send(transport, "initialize", 1), expected) << cert;
    run(transport->close());
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace brackmoor::mcp
