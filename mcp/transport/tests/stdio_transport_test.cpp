/*
 * Runs the stdio transport against a Python server started as a real child process, with a mode
 * that selects its behaviour. The fixture builds the configuration and environment, sends requests
 * and turns outcomes into text. What the child received and the pid of its own child come back
 * through files in a scratch directory. The tests cover answers, broken output, early exit,
 * refusals and the end of the whole process group on close.
 */
#include "mcp/transport/transport.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace brackmoor::mcp {
namespace {

namespace fs = std::filesystem;
using common::async::Task;

class StdioTransportTest : public common::async::testing::AsyncTest {
 protected:
  StdioTransportTest() {
    // Writing to a child that has exited raises SIGPIPE, which would end the test program;
    // ignored, the write fails with an error that the transport can report.
    std::signal(SIGPIPE, SIG_IGN);
    scratch_ = fs::temp_directory_path() / ("mcp-stdio-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(scratch_);
  }
  ~StdioTransportTest() override { fs::remove_all(scratch_); }

  McpServerConfig config_for(const std::string& mode) {
    McpServerConfig config;
    config.id = "fake";
    config.command = "python3";
    // The child does not inherit the test's environment, so the variables that name its files have
    // to be listed here.
    config.env_allowlist = {"FAKE_MCP_RECORD", "FAKE_MCP_GRANDCHILD"};
    // A side effect on the fixture: the arguments sit in private_, so this must run before a
    // transport is opened with it.
    private_.args = {common::testing::source_file("mcp/transport/tests/fake_stdio_server.py").string(), mode};
    return config;
  }

  EnvironmentSnapshot environment() {
    // Needed to find "python3", which is given as a bare name.
    return {{"PATH", std::getenv("PATH")},
            {"FAKE_MCP_RECORD", (scratch_ / "record").string()},
            {"FAKE_MCP_GRANDCHILD", (scratch_ / "grandchild").string()}};
  }

  McpTransportPtr open(const std::string& mode) {
    return run([&]() -> Task<McpTransportPtr> {
      auto executor = co_await boost::asio::this_coro::executor;
      // config_for() fills private_ while the arguments are being evaluated. That works in any
      // order because private_ is passed by reference and read only inside the call.
      auto transport = open_mcp_transport(executor, config_for(mode), private_, environment());
      EXPECT_TRUE(transport) << (transport ? "" : transport.error());
      co_return transport ? *transport : nullptr;
    }());
  }

  /// One request "m" with the id, as its outcome's text.
  std::string ask(const McpTransportPtr& transport, std::uint64_t id) {
    return run([&]() -> Task<std::string> {
      bj::object message;
      message["jsonrpc"] = "2.0";
      message["method"] = "m";
      message["params"] = bj::object();
      message["id"] = id;
      auto outcome = co_await send_mcp_request(transport, std::move(message), id, "", closing_);
      switch (outcome.kind) {
        case McpExchangeResult::Kind::Response:
          co_return "response " + common::json::to_string(outcome.value);
        case McpExchangeResult::Kind::Failure:
          co_return "failure " + outcome.text;
        default:
          co_return "other";
      }
    }());
  }

  void close(const McpTransportPtr& transport) { run(transport->close()); }

  std::string recorded() {
    std::ifstream in(scratch_ / "record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path scratch_;
  PrivateConfig private_;
  common::async::CancellationToken closing_;
};

TEST_F(StdioTransportTest, AnswersAreMatchedToTheirRequestsLineByLine) {
  // The flood on standard error must not disturb the answers, as that stream is discarded and
  // never fills a pipe.
  for (const char* mode : {"plain", "crlf", "stderr-flood"}) {
    auto transport = open(mode);
    EXPECT_EQ(ask(transport, 1), R"(response {"echo":{}})") << mode;
    EXPECT_EQ(ask(transport, 2), R"(response {"echo":{}})") << mode;
    close(transport);
  }
  // The recorded line ends in a line feed, which shows that the transport frames each message
  // itself.
  EXPECT_NE(recorded().find(R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})" "\n"), std::string::npos);
}

TEST_F(StdioTransportTest, BrokenOutputStopsTheReaderAndEveryRequestFails) {
  // The first three break the line rules, so the reader ends and the request sees an exit even if
  // the child still runs. The last is valid JSON with a text id and fails at the id check instead.
  const std::pair<const char*, const char*> cases[] = {
      {"log-line", "failure MCP process exited unexpectedly."},
      {"two-values", "failure MCP process exited unexpectedly."},
      {"line-2097153", "failure MCP process exited unexpectedly."},
      {"text-id", "failure MCP process returned an unexpected response ID."},
  };
  for (const auto& [mode, expected] : cases) {
    auto transport = open(mode);
    EXPECT_EQ(ask(transport, 1), expected) << mode;
    close(transport);
  }
  // The longest line that is accepted, one byte shorter than the failing case above.
  auto exact = open("line-2097152");
  EXPECT_TRUE(ask(exact, 1).starts_with(R"(response {"pad":"xxx)"));
  close(exact);
}

TEST_F(StdioTransportTest, AServerThatExitsFailsItsRequests) {
  auto transport = open("exit");
  const std::string outcome = ask(transport, 1);
  // Both texts are right: the child may be gone before the write, or take the line and exit
  // without an answer.
  EXPECT_TRUE(outcome == "failure MCP process input failed." || outcome == "failure MCP process exited unexpectedly.")
      << outcome;
  close(transport);
  EXPECT_EQ(ask(transport, 2), "failure MCP process is closed.");
}

TEST_F(StdioTransportTest, ServerRequestsAreRefusedAndToolChangesMarked) {
  auto transport = open("server-request");
  EXPECT_EQ(ask(transport, 1), R"(response {"echo":{}})");
  EXPECT_EQ(ask(transport, 2), R"(response {"echo":{}})");
  // The notice came in between the answers, was kept from the requests and left only this flag.
  EXPECT_TRUE(transport->tools_changed().exchange(false));
  close(transport);
  EXPECT_NE(recorded().find(R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-32601,"message":"Unsupported server request."}})"),
            std::string::npos);
}

TEST_F(StdioTransportTest, CloseEndsAHangingRequestAndTheWholeGroup) {
  auto transport = open("grandchild");
  EXPECT_EQ(ask(transport, 1), R"(response {"echo":{}})");
  std::ifstream pid_file(scratch_ / "grandchild");
  pid_t grandchild = 0;
  pid_file >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing and only tests that the process exists, so its later absence is due
  // to the close.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  close(transport);
  // The grandchild was killed with its group; its parent is gone, so no zombie stays with our pid.
  bool gone = false;
  // The process can linger briefly after the kill, so this polls for up to 200 × 10 ms = 2
  // seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  auto hanging = open("hang");
  common::async::CancellationToken closing;
  // The fixture's token becomes a copy of the local one, so cancelling the local one reaches the
  // request that ask() sends.
  closing_ = closing;
  std::thread closer([&] {
    // Gives the request time to be written and to start waiting before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closing.cancel();
  });
  // The text speaks of the session, not the process: the token ended the request while the
  // transport was still open.
  EXPECT_EQ(ask(hanging, 1), "failure MCP session is closing.");
  // Joined before the locals go, because the thread holds the token by reference.
  closer.join();
  close(hanging);
}

TEST_F(StdioTransportTest, AMissingProgramCannotStart) {
  McpServerConfig config = config_for("plain");
  config.command = "no-such-mcp-program";
  auto opened = run([&]() -> Task<std::expected<McpTransportPtr, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Returned unopened to the test instead of through open(), which would record a failed
    // expectation.
    co_return open_mcp_transport(executor, config, private_, environment());
  }());
  EXPECT_EQ(opened.error(), "MCP executable could not be started.");
}

}  // namespace
}  // namespace brackmoor::mcp
