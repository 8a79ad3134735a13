// 20,000 sequential "tools/call" requests to a project MCP bridge on one
// persistent connection, through a tool gate that answers a fixed 1 KiB
// value, beside 20,000 "ping" requests on the same connection in the same
// run. A ping passes the same HTTP checks, framing and replies but no tool
// call, so it is the server's own floor: the ratio is what the method
// layer's tool call, its result text and the larger reply add.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 20,000 tools/call beside 20,000 ping on one connection | BM_BridgeRequests:tools_call_ms | BM_BridgeRequests:ping_ms | ratio <= 1.5
#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "providers/mcp_bridge/mcp_bridge.h"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace brackmoor;
namespace fs = std::filesystem;
using common::async::Task;

constexpr int kRequests = 20'000;

class FixedValueGate final : public providers::NativeToolGate {
 public:
  FixedValueGate() {
    boost::json::object value;
    value["text"] = std::string(1'000, 'v');
    value["n"] = 1;
    value_ = std::move(value);
  }
  Task<providers::NativeToolResult> call_tool(std::string, boost::json::value,
                                              common::async::CancellationToken) override {
    co_return value_;
  }
  bool tool_allowed() const override { return true; }

 private:
  boost::json::value value_;
};

std::string token_from(const fs::path& config) {
  std::ifstream file(config);
  std::stringstream text;
  text << file.rdbuf();
  const std::string all = text.str();
  const std::string marker = "Bearer ";
  const std::size_t at = all.find(marker) + marker.size();
  return all.substr(at, 64);
}

// Sends `count` copies of `body` one after another; the client keeps its one
// connection between them.
Task<double> send_all(common::http::Client& client, const std::string& url, const std::string& token,
                      const std::string& body, int count) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    common::http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token, true}, {"Content-Type", "application/json", false}};
    request.body = body;
    auto response = co_await client.send(std::move(request));
    if (!response || response->status() != 200) throw std::runtime_error("the bridge did not answer 200");
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) throw std::runtime_error("the reply's body failed");
      if (!*chunk) break;
    }
  }
  co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

void BM_BridgeRequests(benchmark::State& state) {
  common::async::Runtime runtime(common::async::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  const fs::path folder = fs::temp_directory_path() / ("bridge-bench-" + std::to_string(::getpid()));
  std::vector<providers::ToolDefinition> tools(1);
  tools[0].name = "fixed";
  tools[0].description = "Answers a fixed 1 KiB value.";
  tools[0].parameters = boost::json::object();
  auto bridge = runtime.block_on(providers::serve_project_mcp_bridge(
      runtime.executor(), folder, std::move(tools), "Review.", std::make_shared<FixedValueGate>()));
  if (!bridge) {
    state.SkipWithError("the bridge did not open");
    return;
  }
  const std::string token = token_from((*bridge)->config_path());
  auto client = common::http::Client::create();
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fixed","arguments":{}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  double call_ms = 0;
  double ping_ms = 0;
  for (auto _ : state) {
    call_ms = runtime.block_on(send_all(**client, (*bridge)->url(), token, call, kRequests));
    ping_ms = runtime.block_on(send_all(**client, (*bridge)->url(), token, ping, kRequests));
  }
  state.counters["tools_call_ms"] = call_ms;
  state.counters["ping_ms"] = ping_ms;
  runtime.block_on(providers::shutdown_project_mcp_bridge(**bridge));
  bridge->reset();
  client->reset();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_BridgeRequests)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
