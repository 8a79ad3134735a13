// 2,000 sequential "echo" calls to npm's server-everything through the
// engine's MCP tool (mcp_call in a chat with full access: the tool's checks,
// the request layer, the transport, the redaction of the result), over
// stdio and over streamable HTTP; beside each, the MCP SDK's own Client
// making the same calls to a second instance of the server (connecting is
// left out of both). The peers come from tests/peers (scripts/setup).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 3
// bench-goal: 2,000 echo calls over stdio beside the SDK's client | BM_EngineEcho/0 | BM_SdkEcho/0 | ratio <= 1.2
// bench-goal: 2,000 echo calls over streamable HTTP beside the SDK's client | BM_EngineEcho/1 | BM_SdkEcho/1 | ratio <= 1.2
#include "common/async/runtime.h"
#include "engine/mcp/mcp_tools.h"
#include "mcp/client/manager.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace brackmoor;
namespace fs = std::filesystem;
namespace bj = boost::json;
using common::async::Task;

constexpr int kCalls = 2'000;

fs::path peers() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "tests" / "peers";
}

fs::path everything() {
  return peers() / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
}

/// server-everything in streamableHttp mode on a loopback port.
class HttpPeer {
 public:
  HttpPeer() {
    const std::string command = "cd " + peers().string() + " && PORT=0 exec node --import ./loopback_listen.mjs " +
                                everything().string() + " streamableHttp 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "r");
    char line[256];
    while (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr) {
      int port = 0;
      if (std::sscanf(line, "PORT %d PID %d", &port, &pid_) == 2) {
        url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
        break;
      }
    }
    if (url_.empty()) throw std::runtime_error("server-everything did not listen");
  }
  ~HttpPeer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    ::pclose(pipe_);
  }
  const std::string& url() const { return url_; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  std::string url_;
};

class PlainSecrets final : public mcp::McpSecretStore {
 public:
  explicit PlainSecrets(mcp::PrivateConfig config) : config_(std::move(config)) {}
  Task<std::expected<std::optional<std::string>, std::string>> seal(std::string, mcp::PrivateConfig) override {
    co_return std::optional<std::string>();
  }
  Task<std::expected<mcp::PrivateConfig, std::string>> open(std::string, std::optional<std::string>) override {
    co_return config_;
  }
  Task<std::expected<void, std::string>> forget(std::string, std::optional<std::string>) override {
    co_return std::expected<void, std::string>{};
  }

 private:
  mcp::PrivateConfig config_;
};

class Approve final : public mcp::McpApprovalHook {
 public:
  Task<bool> approve(mcp::McpApprovalRequest, common::async::CancellationToken) override { co_return true; }
};

mcp::McpServerConfig server_config(bool http, const std::string& url) {
  mcp::McpServerConfig config;
  config.id = "everything";
  config.name = "Everything";
  config.enabled = true;
  config.transport = http ? mcp::TransportKind::Http : mcp::TransportKind::Stdio;
  if (http) {
    config.url = url;
  } else {
    config.command = "node";
    config.argument_count = 2;
  }
  return config;
}

void BM_EngineEcho(benchmark::State& state) {
  const bool http = state.range(0) == 1;
  std::optional<HttpPeer> peer;
  if (http) peer.emplace();
  common::async::Runtime runtime(common::async::RuntimeOptions{2, 1});
  mcp::PrivateConfig secret;
  if (!http) secret.args = {everything().string(), "stdio"};
  auto manager = mcp::McpManager::create({server_config(http, peer ? peer->url() : "")},
                                         std::make_shared<PlainSecrets>(secret), mcp::refuse_all_approval_hook())
                     .value();
  mcp::McpRequestContext context;
  context.approval = std::make_shared<Approve>();
  if (!runtime.block_on(manager->connect("everything", context))) {
    state.SkipWithError("could not connect");
    return;
  }
  engine::mcp_unit::McpToolProvider tools(manager);
  bj::object arguments;
  arguments["serverId"] = "everything";
  arguments["name"] = "echo";
  arguments["arguments"] = bj::object{{"message", "hi"}};
  for (auto _ : state) {
    const bool all = runtime.block_on([&]() -> Task<bool> {
      for (int i = 0; i < kCalls; ++i) {
        core::ToolCallContext call;
        call.scope.access = "full";
        call.cancel = core::new_cancel_scope();
        auto answer = co_await tools.call("mcp_call", bj::value(arguments), std::move(call));
        if (!answer) co_return false;
      }
      co_return true;
    }());
    if (!all) state.SkipWithError("a call failed");
  }
  runtime.block_on(manager->disconnect_all());
}
BENCHMARK(BM_EngineEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SdkEcho(benchmark::State& state) {
  const bool http = state.range(0) == 1;
  std::optional<HttpPeer> peer;
  if (http) peer.emplace();
  const std::string command = "cd " + peers().string() + " && node sdk_echo_client.mjs " + std::to_string(kCalls) +
                              (http ? " http " + peer->url() : " stdio " + everything().string());
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double elapsed_ms = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &elapsed_ms) != 1) state.SkipWithError("the SDK client failed");
    if (pipe != nullptr) ::pclose(pipe);
    state.SetIterationTime(elapsed_ms / 1000.0);
  }
}
BENCHMARK(BM_SdkEcho)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
