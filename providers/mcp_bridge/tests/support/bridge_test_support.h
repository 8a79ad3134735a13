// Shared pieces of the bridge's tests: a strict tool gate whose tools say
// what they do by name, a live bridge in a scratch folder, and outside
// programs (curl, python3, node) run to their end.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/tests/support/async_test_support.h"
#include "providers/mcp_bridge/mcp_bridge.h"
#include "providers/native/native_host.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::providers::testing {

/// The tools the gate knows, by name:
/// "echo" answers {"tool", "arguments"}; "value" answers its argument
/// "value"; "fail" fails with its argument "text"; "hold" waits until the
/// call's token is cancelled or release() is called and answers
/// {"held": "done"}; "stall" waits for release() alone, not for its token
/// (so only abandoning it ends it sooner), and answers {"stalled": "done"};
/// "lock" turns tool_allowed off and answers {"ok": true}.
/// Any other name is a fault of the test and fails with "unknown test tool".
class TestGate final : public NativeToolGate {
 public:
  /// What tool_allowed answers.
  std::atomic<bool> allowed{true};
  /// Times tool_allowed was asked.
  mutable std::atomic<int> allowed_asks{0};
  /// Tool calls started.
  std::atomic<int> calls{0};
  /// "hold" calls waiting now.
  std::atomic<int> held{0};
  /// "hold" calls that saw their token cancelled.
  std::atomic<int> saw_cancel{0};
  /// "hold" calls abandoned while they waited.
  std::atomic<int> abandoned_holds{0};
  /// "stall" calls abandoned while they waited.
  std::atomic<int> abandoned{0};

  /// Ends every "hold" call, now and later.
  void release() { release_.cancel(); }
  /// The arguments of the latest call.
  boost::json::value last_arguments() const;

  // NativeToolGate
  common::async::Task<NativeToolResult> call_tool(std::string name, boost::json::value arguments,
                                                  common::async::CancellationToken token) override;
  bool tool_allowed() const override;

 private:
  common::async::CancellationToken release_;
  // Guards last_arguments_.
  mutable std::mutex mutex_;
  boost::json::value last_arguments_;
};

/// The gate's tools as the bridge offers them, in this order: echo, value,
/// fail, hold, stall, lock; each with a schema of its own.
std::vector<ToolDefinition> test_tools();

/// A "ping" with id 1, and the compact response to it.
inline constexpr const char* kPingRequest = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
inline constexpr const char* kPingResponse = R"({"jsonrpc":"2.0","id":1,"result":{}})";

/// An outside program's end: its standard output and exit status.
struct ProgramRun {
  std::string output;
  int exit_code = -1;
};
/// Runs `command` through /bin/sh and waits for it to end.
ProgramRun run_program(const std::string& command);
/// `text` quoted for /bin/sh.
std::string shell_quote(const std::string& text);
/// curl POSTs `body` to `url` with the bearer token: "<status> <body>", or
/// "curl <exit code>" when it got no answer (52: the connection closed
/// without a reply; 7: nothing listens).
std::string curl_post(const std::string& url, const std::string& token, const std::string& body);
/// A file of the source tree (tests/peers/..., a peer script beside a test).
std::filesystem::path source_path(const std::string& relative);

/// A run time, a scratch data folder and a gate; bridges open in
/// "<scratch>/native-bridges".
class BridgeTest : public common::async::testing::AsyncTest {
 protected:
  BridgeTest();
  ~BridgeTest() override;

  /// Opens a bridge over the gate and test_tools(); fails the test when it cannot.
  std::unique_ptr<ProjectMcpBridge> open_bridge();
  /// The bridge's bearer token, as its configuration file gives it.
  static std::string token_of(const ProjectMcpBridge& bridge);
  /// The port of the bridge's url.
  static std::string port_of(const ProjectMcpBridge& bridge);

  std::filesystem::path scratch;
  std::filesystem::path bridges_folder;
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
};

}  // namespace brackmoor::providers::testing
