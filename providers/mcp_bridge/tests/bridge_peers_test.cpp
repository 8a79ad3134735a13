// The bridge driven by outside peers: raw sockets for the connection cap and
// the head deadline, and the MCP SDK's own client over streamable HTTP.
#include "providers/mcp_bridge/mcp_bridge.h"

#include "common/json/json.h"
#include "providers/mcp_bridge/tests/support/bridge_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

namespace brackmoor::providers {
namespace {

using testing::run_program;
using testing::shell_quote;
using testing::source_path;

class BridgePeers : public testing::BridgeTest {
 protected:
  /// The raw-socket peer's output for `mode` against `bridge`, its requests
  /// authenticated pings.
  std::string socket_peer(const ProjectMcpBridge& bridge, const std::string& mode, const std::string& argument,
                          const std::string& body = testing::kPingRequest) {
    const std::string headers = "Authorization: Bearer " + token_of(bridge) + "\nContent-Type: application/json";
    const std::string command = "PEER_TARGET=/mcp PEER_HEADERS=" + shell_quote(headers) +
                                " PEER_BODY=" + shell_quote(body) + " python3 " +
                                shell_quote(source_path("common/http/tests/server_peer.py").string()) + " " + mode +
                                " " + port_of(bridge) + " " + argument;
    return run_program(command).output;
  }
};

TEST_F(BridgePeers, TheSixtyFifthConnectionIsClosedUnreadUntilOneOfSixtyFourEnds) {
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(socket_peer(*bridge, "cap", "64"),
            "64 served\n"
            "one more: eof\n"
            "closing one: 405 close  eof\n"
            "next: 200 - " + std::string(testing::kPingResponse) + "\n");
}

TEST_F(BridgePeers, ARequestHeadTrickledPastFifteenSecondsEndsTheConnection) {
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge);
  // One byte every half second: the head would take over four minutes.
  const std::string output = socket_peer(*bridge, "trickle", "0.5");
  EXPECT_EQ(output.rfind("eof after ", 0), 0u) << output;
  EXPECT_EQ(output.find("sent whole head"), std::string::npos) << output;
}

TEST_F(BridgePeers, RequestsRacingTheShutdownSeeItsStepsInOrder) {
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge);
  std::string seen;
  std::thread hammer([&] {
    seen = socket_peer(*bridge, "hammer", "1000000",
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
  });
  ASSERT_TRUE(run([&]() -> common::async::Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return gate->calls.load() >= 20; });
  }()));
  run(shutdown_project_mcp_bridge(*bridge));
  hammer.join();
  // Answered until the closed flag; a request that passed the first open
  // test before it and the second after it is refused with 400; refused with
  // 423 from then on (never 403: the token is cleared only after every
  // connection has ended); then cut off.
  EXPECT_TRUE(std::regex_match(seen, std::regex("200( 400)?( 423)? (eof|reset)\n"))) << seen;
}

TEST_F(BridgePeers, TheSdkClientNegotiatesListsCallsAndFetchesThePrompt) {
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge);
  const auto peers = source_path("tests/peers");
  const auto sdk = run_program("cd " + shell_quote(peers.string()) + " && node bridge_sdk_client.mjs " +
                               shell_quote(bridge->url()) + " " + shell_quote(token_of(*bridge)) + " 2>&1");
  ASSERT_EQ(sdk.exit_code, 0) << sdk.output;
  auto seen = common::json::parse(sdk.output);
  ASSERT_TRUE(seen) << sdk.output;
  const auto& object = seen->as_object();
  EXPECT_EQ(object.at("asked"), "2025-11-25");
  EXPECT_EQ(object.at("answered"), "2025-06-18");
  EXPECT_EQ(common::json::to_string(object.at("server")), R"({"name":"brackmoor-project-work","version":"0.3.0"})");
  boost::json::array expected_tools;
  for (const ToolDefinition& tool : testing::test_tools()) {
    boost::json::object entry;
    entry["name"] = tool.name;
    entry["inputSchema"] = tool.parameters;
    expected_tools.push_back(std::move(entry));
  }
  EXPECT_EQ(common::json::to_string(object.at("tools")), common::json::to_string(expected_tools));
  EXPECT_EQ(common::json::to_string(object.at("call")),
            R"({"text":"{\"tool\":\"echo\",\"arguments\":{\"x\":1}}","isError":false})");
  EXPECT_EQ(object.at("prompt"), "Review the project, please.");
  run(shutdown_project_mcp_bridge(*bridge));
}

}  // namespace
}  // namespace brackmoor::providers
