// The manager against a real server built on the MCP SDK's `Server`
// (tests/peers/mcp_sdk_server.mjs), over a child's standard streams and over
// streamable HTTP: what a well-formed server may answer.
#include "mcp/client/manager.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "mcp/config/tests/support/fixed_secret_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace brackmoor::mcp {
namespace {

using common::async::Task;

// Reaches the server as an environment variable or a header, and must never show up in an error
// text.
constexpr const char* kSecret = "secret-9876";
// Everything a test may set, so the destructor can unset it all whichever test ran.
constexpr const char* kSettings[] = {"SDK_MCP_VERSION", "SDK_MCP_TOOLS", "SDK_MCP_CURSOR", "SDK_MCP_JSON"};

std::string server_script() { return common::testing::source_file("tests/peers/mcp_sdk_server.mjs").string(); }

/// The SDK server in HTTP mode, started with the environment set at that moment.
class SdkHttpServer {
 public:
  SdkHttpServer() {
    // With exec the shell is replaced by node, so no extra process stays between the pipe and the
    // server.
    pipe_ = ::popen(("exec node " + server_script() + " http").c_str(), "r");
    char line[128] = {};
    // Blocks until the server prints its first line, so a constructed object already knows its
    // port. If the start fails, the port and process id stay 0.
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      std::sscanf(line, "PORT %d PID %d", &port_, &pid_);
    }
  }
  ~SdkHttpServer() {
    // The signal must come first, because pclose waits for the process to exit. The check on the
    // id matters too: kill with 0 would signal the test's own process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  // A copy would signal the process and close the pipe a second time.
  SdkHttpServer(const SdkHttpServer&) = delete;
  SdkHttpServer& operator=(const SdkHttpServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

class ApproveEvery final : public McpApprovalHook {
 public:
  // Serves as the manager's default hook, which is why these tests can connect with an empty
  // context.
  Task<bool> approve(McpApprovalRequest, common::async::CancellationToken) override { co_return true; }
};

// Each test runs once per transport, and GetParam tells make which one to set up.
class SdkServerTest : public common::async::testing::AsyncTest, public ::testing::WithParamInterface<TransportKind> {
 protected:
  SdkServerTest() { std::signal(SIGPIPE, SIG_IGN); }
  ~SdkServerTest() override {
    // The sessions end while the HTTP server is still alive, since members are destroyed only
    // after this body.
    if (manager_) run(manager_->disconnect_all());
    for (const char* name : kSettings) ::unsetenv(name);
  }

  /// A manager over a fresh server; the secret is TOKEN over stdio and the header x-api-key over HTTP.
  void make() {
    // Reads the settings through a new server, so a test changes the environment first and calls
    // this afterwards.
    if (manager_) run(manager_->disconnect_all());
    McpServerConfig config;
    config.id = "sdk";
    config.name = "sdk";
    config.enabled = true;
    config.transport = GetParam();
    PrivateConfig secret;
    if (GetParam() == TransportKind::Stdio) {
      config.command = "node";
      config.argument_count = 2;
      config.env_keys = {"TOKEN"};
      // Needed for the child over stdio only; the HTTP server inherits the test's environment
      // through popen.
      config.env_allowlist = {"SDK_MCP_CURSOR", "SDK_MCP_TOOLS", "SDK_MCP_VERSION"};
      secret.args = {server_script(), "stdio"};
      secret.env = {{"TOKEN", kSecret}};
    } else {
      // Stops the old server before the new one starts; the assignment alone would let both run
      // for a moment.
      http_.reset();
      http_ = std::make_unique<SdkHttpServer>();
      config.url = http_->url();
      config.header_keys = {"x-api-key"};
      secret.headers = {{"x-api-key", kSecret}};
    }
    manager_ = McpManager::create({config}, std::make_shared<testing::FixedSecretStore>(secret),
                                  std::make_shared<ApproveEvery>())
                   .value();
  }

  /// Connects; the state, or the refusal.
  std::string connect() {
    auto status = run(manager_->connect("sdk", McpRequestContext{}));
    return status ? std::string(status->at("state").as_string()) : status.error();
  }

  // Asking for the value throws when no session is ready, so tests assert the connect first.
  McpSessionPtr session() { return run(manager_->connected_session("sdk")).value(); }
  bj::object status() { return run(manager_->status("sdk")).value(); }

  std::unique_ptr<SdkHttpServer> http_;
  McpManagerPtr manager_;
};

TEST_P(SdkServerTest, TheNegotiatedVersionDecides) {
  // The quotes are part of the values: 20241105 without them is a number and counts as no version.
  const std::pair<const char*, const char*> cases[] = {
      {R"("2024-11-05")", "connected"},
      {R"("1.0")", "MCP server selected an unsupported protocol version."},
      {"20241105", "MCP server omitted its protocol version."},
      {"none", "MCP server omitted its protocol version."},
  };
  for (const auto& [version, expected] : cases) {
    ::setenv("SDK_MCP_VERSION", version, 1);
    make();
    EXPECT_EQ(connect(), expected) << version;
    const bj::object after = status();
    // A refused handshake is not just returned to the caller; the entry keeps the state "error".
    EXPECT_EQ(after.at("state"), std::string_view(expected) == "connected" ? "connected" : "error") << version;
    if (std::string_view(expected) == "connected") {
      EXPECT_EQ(after.at("serverName"), "sdk-hostile");
      EXPECT_EQ(after.at("tools"), 1);
      // The session stores the version the server chose, and exchange passes that on with each
      // later message.
      EXPECT_EQ(*session()->protocol_version.lock(), "2024-11-05");
    }
  }
}

TEST_P(SdkServerTest, CataloguesStopAtRepeatingAndEndlessCursors) {
  ::setenv("SDK_MCP_CURSOR", "repeat", 1);
  make();
  ASSERT_EQ(connect(), "connected");
  // Listing resources takes the same loop as tools; only the method and the item key differ.
  EXPECT_EQ(run(manager_->list_catalog(session(), "resources/list", "resources", McpRequestContext{})).error(),
            "MCP server returned a repeating pagination cursor.");
  ::setenv("SDK_MCP_CURSOR", "endless", 1);
  make();
  ASSERT_EQ(connect(), "connected");
  auto endless = run(manager_->list_catalog(session(), "resources/list", "resources", McpRequestContext{})).value();
  EXPECT_TRUE(endless.truncated);
  ASSERT_EQ(endless.items.size(), 300u);
  // Items are numbered from r0 in order, so the 300th and last one kept is r299.
  EXPECT_EQ(endless.items.back().at("uri"), "mem://r299");
}

TEST_P(SdkServerTest, TheToolListKeepsFirstNamesSmallSchemasAndThreeHundredTools) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"repeated", {R"({"name":"same","n":1)", R"({"title":"no name",")"}},
      {"schemas", {R"({"name":"fits","inpu)"}},
  };
  // Over HTTP the page of both schemas is one event line past 65,536 bytes, so
  // it comes as a JSON answer, whose limit is 2 MiB.
  ::setenv("SDK_MCP_JSON", "1", 1);
  for (const auto& [tools, kept] : cases) {
    ::setenv("SDK_MCP_TOOLS", tools, 1);
    make();
    // Connecting already lists and filters the tools, so the list can be read without a refresh.
    ASSERT_EQ(connect(), "connected") << tools;
    std::vector<std::string> names;
    const std::shared_ptr<const bj::array> listed = *session()->tools.lock();
    for (const auto& tool : *listed) names.push_back(common::json::to_string(tool).substr(0, 20));
    EXPECT_EQ(names, kept) << tools;
    EXPECT_EQ(status().at("toolCatalogTruncated"), false) << tools;
  }
  ::unsetenv("SDK_MCP_JSON");
  // With the JSON setting gone and SDK_MCP_TOOLS still at "schemas" from the last round, the same
  // page comes as one event line. The listing fails, and the connect fails with it.
  if (GetParam() == TransportKind::Http) {
    make();
    EXPECT_EQ(connect(), "MCP SSE line exceeded the size limit.");
  }
  ::setenv("SDK_MCP_TOOLS", "many", 1);
  make();
  ASSERT_EQ(connect(), "connected");
  EXPECT_EQ(status().at("tools"), 300);
  EXPECT_EQ(status().at("toolCatalogTruncated"), true);
}

TEST_P(SdkServerTest, APingDuringACallIsRefusedAndTheCallCompletes) {
  make();
  ASSERT_EQ(connect(), "connected");
  auto live = session();
  // The listing made during the connect leaves the flag lowered, so a raised flag later must come
  // from the call.
  EXPECT_FALSE(live->tools_stale->load());
  bj::object params;
  params["name"] = "probe";
  params["arguments"] = bj::object();
  // The probe tool pings the client while its own call is open and returns what it got back, so
  // the result text shows the refusal as the server saw it.
  auto called = run(manager_->send_request(live, "tools/call", params, McpRequestContext{}));
  ASSERT_TRUE(called) << called.error();
  EXPECT_EQ(common::json::to_string(*called),
            R"({"content":[{"type":"text","text":"ping: -32601 MCP error -32601: Unsupported server request."}]})");
  // The server announced a changed tool list during the call.
  EXPECT_TRUE(live->tools_stale->load());
  // The first of the pair is the number of tools kept. A successful refresh is also what lowers
  // the flag again.
  EXPECT_EQ(run(manager_->refresh_tools(live, McpRequestContext{})).value().first, 1u);
  EXPECT_FALSE(live->tools_stale->load());
}

TEST_P(SdkServerTest, AToolListChangeOutsideACallIsNoted) {
  make();
  ASSERT_EQ(connect(), "connected");
  auto live = session();
  bj::object params;
  params["name"] = "probe";
  params["arguments"] = bj::object{{"later", true}};
  // Only success matters here; the announcement may arrive after the answer, so the check below
  // polls for it.
  ASSERT_TRUE(run(manager_->send_request(live, "tools/call", params, McpRequestContext{})));
  // Over HTTP the event stream marks the session; a child's reader marks its transport until the next exchange.
  EXPECT_TRUE(run(common::async::testing::eventually(
      [&] { return live->tools_stale->load() || live->transport->tools_changed().load(); })));
}

TEST_P(SdkServerTest, AnErrorHoldingAPrivateValueComesBackRedacted) {
  make();
  ASSERT_EQ(connect(), "connected");
  bj::object params;
  params["name"] = "probe";
  params["arguments"] = bj::object{{"fail", true}};
  // The code appears twice because the manager puts its own prefix before the server's message,
  // which already contains one. The key is replaced inside that message.
  EXPECT_EQ(run(manager_->send_request(session(), "tools/call", params, McpRequestContext{})).error(),
            "MCP server error -32050: MCP error -32050: rejected key [redacted]");
}

// The transport's text becomes the suffix of each test name, so a failure shows which transport it
// came from.
INSTANTIATE_TEST_SUITE_P(Transports, SdkServerTest, ::testing::Values(TransportKind::Stdio, TransportKind::Http),
                         [](const auto& info) { return std::string(transport_text(info.param)); });

}  // namespace
}  // namespace brackmoor::mcp
