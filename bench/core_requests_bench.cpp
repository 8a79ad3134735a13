// The core's request path through the real engine over its pipes: the
// round trip of a "state" request for a workspace of 50 chats, and the
// request rate of 16 clients' worth of requests in flight, beside the
// bridge's own echo rate (a request refused before the core). Also the
// writes a burst of 1,000 workspace changes costs.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-goal: "state" round trip, 50 chats | BM_StateRoundTrip:median_us | BM_BridgeEchoRoundTrip:median_us | < 200 us
// bench-goal: "state" requests a second, 16 clients, beside the echo's | BM_SixteenClientsState:requests_per_s | BM_SixteenClientsBridgeEcho:requests_per_s | ratio >= 0.45
// bench-goal: "state" requests a second, 16 clients | BM_SixteenClientsState:requests_per_s | BM_SixteenClientsBridgeEcho:requests_per_s | >= 20000
// bench-goal: workspace.json writes for 1,000 changes | BM_BurstOfChangesWrites:workspace_writes | - | <= 2
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "common/json/json.h"
#include "common/async/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include "scratch_core.h"
#include "spawned_engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bj_value = boost::json::value;

/// 50 chats of one project, each with a short exchange.
std::string fifty_chat_workspace() {
  std::string chats;
  for (int i = 0; i < 50; ++i) {
    if (i) chats += ",";
    const std::string id = "chat-" + std::to_string(i);
    chats += R"({"id":")" + id + R"(","projectId":"p1","title":"Chat )" + std::to_string(i) +
             R"(","messages":[{"id":")" + id + R"(-1","role":"user","content":"Please look at the build.","at":"2026-12-01T10:00:00.000Z"},)" +
             R"({"id":")" + id + R"(-2","role":"assistant","content":"The build passes; two warnings remain in the parser.","at":"2026-12-01T10:00:05.000Z"}],)" +
             R"("createdAt":"2026-12-01T10:00:00.000Z"})";
  }
  return R"({"setupComplete":true,"projects":[{"id":"p1","name":"Project","path":"/tmp","access":"workspace"}],"chats":[)" +
         chats + R"(],"activeChatId":"chat-0","activeProjectId":"p1"})";
}

class Engine {
 public:
  Engine() {
    char data_template[] = "/tmp/brackmoor-bench-XXXXXX";
    data_ = ::mkdtemp(data_template);
    std::ofstream(fs::path(data_) / "workspace.json") << fifty_chat_workspace();

    process_ = brackmoor::bench::SpawnedEngine::start();
    std::string bootstrap = brackmoor::bench::bootstrap_line(brackmoor::bench::runtime_path(), data_);
    bootstrap.pop_back();  // send() adds the line feed
    send(bootstrap);
    // The three window requests of start-up, answered in order.
    for (int i = 0; i < 3; ++i) {
      std::string answer = brackmoor::bench::host_answer_line(line());
      answer.pop_back();  // send() adds the line feed
      send(answer);
    }
    invoke(1, "boot-ready");
    // The engine asks the shell to confirm its version before it answers.
    for (std::string reply = line();; reply = line()) {
      if (!reply.starts_with(R"({"type":"host")")) {
        if (reply.find(R"("ok":true)") == std::string::npos) std::abort();
        break;
      }
      std::string answer = brackmoor::bench::host_answer_line(reply);
      answer.pop_back();
      send(answer);
    }
  }
  ~Engine() {
    process_.stop();
    fs::remove_all(data_);
  }

  void send(const std::string& text) { process_.write_all(text + "\n"); }
  void invoke(std::uint64_t id, const char* method) {
    send(R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"window":"main","channel":"brackmoor:invoke","method":")" +
         method + "\"}");
  }
  /// The next line from the engine.
  std::string line() { return process_.read_line(); }

 private:
  std::string data_;
  brackmoor::bench::SpawnedEngine process_;
};

/// One request at a time: `method`, or a request refused before the core.
void round_trips(benchmark::State& state, const char* method) {
  Engine engine;
  std::vector<double> micros;
  std::uint64_t id = 10;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    if (method) {
      engine.invoke(++id, method);
    } else {
      engine.send(R"({"type":"other","id":)" + std::to_string(++id) + "}");
    }
    std::string reply = engine.line();
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
    reply_bytes = reply.size();
  }
  brackmoor::bench::report_latencies(state, std::move(micros));
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
void BM_StateRoundTrip(benchmark::State& state) { round_trips(state, "state"); }
void BM_LockStateRoundTrip(benchmark::State& state) { round_trips(state, "lock-state"); }
void BM_BridgeEchoRoundTrip(benchmark::State& state) { round_trips(state, nullptr); }
BENCHMARK(BM_BridgeEchoRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_LockStateRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_StateRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

/// Keeps `clients` requests in flight and measures the sustained rate.
void run_clients(benchmark::State& state, const char* method, bool before_core) {
  Engine engine;
  constexpr int kClients = 16;
  constexpr int kRequests = 40'000;
  std::uint64_t id = 100;
  auto send_one = [&] {
    if (before_core) {
      engine.send(R"({"type":"other","id":)" + std::to_string(++id) + "}");
    } else {
      engine.invoke(++id, method);
    }
  };
  for (auto _ : state) {
    auto started = Clock::now();
    int sent = 0;
    int answered = 0;
    for (; sent < kClients; ++sent) send_one();
    while (answered < kRequests) {
      engine.line();
      ++answered;
      if (sent < kRequests) {
        send_one();
        ++sent;
      }
    }
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    state.counters["requests_per_s"] = kRequests / seconds;
  }
}

void BM_SixteenClientsLockState(benchmark::State& state) { run_clients(state, "lock-state", false); }
void BM_SixteenClientsState(benchmark::State& state) { run_clients(state, "state", false); }
void BM_SixteenClientsBridgeEcho(benchmark::State& state) { run_clients(state, nullptr, true); }
BENCHMARK(BM_SixteenClientsBridgeEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SixteenClientsLockState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SixteenClientsState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

/// The core over a scratch data folder holding the 50-chat workspace.
struct InProcessCore {
  explicit InProcessCore(brackmoor::common::async::Runtime& runtime) {
    char data_template[] = "/tmp/brackmoor-bench-XXXXXX";
    data = ::mkdtemp(data_template);
    std::ofstream(fs::path(data) / "workspace.json") << fifty_chat_workspace();
    core = brackmoor::core::open_core(brackmoor::bench::scratch_core_args(runtime, data),
                                      brackmoor::core::CoreServices{})
               .value();
  }
  ~InProcessCore() {
    core.reset();
    fs::remove_all(data);
  }
  std::string data;
  std::shared_ptr<brackmoor::core::AppCore> core;
};

/// The state view of the same workspace in-process: built as a tree (0),
/// built and written (1), or written straight from the records as the
/// "state" command does (2).
void BM_StateViewInProcess(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  InProcessCore opened(runtime);
  auto app = opened.core;
  namespace core = brackmoor::core;
  const auto mode = state.range(0);
  state.SetLabel(mode == 0 ? "tree" : mode == 1 ? "tree and writer" : "text from records");
  for (auto _ : state) {
    if (mode == 2) {
      benchmark::DoNotOptimize(core::state_command_view_text(*app));
    } else {
      bj_value view(core::workspace_state_view(*app));
      if (mode == 1) benchmark::DoNotOptimize(brackmoor::common::json::to_string(view));
      benchmark::DoNotOptimize(view);
    }
  }
  state.counters["bytes"] = static_cast<double>(core::state_command_view_text(*app).size());
}
BENCHMARK(BM_StateViewInProcess)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

/// Writes of workspace.json caused by 1,000 changes saved at once.
void BM_BurstOfChangesWrites(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  InProcessCore opened(runtime);
  auto app = opened.core;
  namespace core = brackmoor::core;
  for (auto _ : state) {
    const auto before = app->save_notifier.generation();
    runtime.block_on([](std::shared_ptr<core::AppCore> app) -> brackmoor::common::async::Task<void> {
      std::vector<std::future<brackmoor::common::Status>> saves;
      auto executor = co_await boost::asio::this_coro::executor;
      for (int i = 0; i < 1000; ++i) {
        with_workspace(*app, [&i](core::WorkspaceState& workspace) { workspace.settings["counter"] = i; });
        saves.push_back(boost::asio::co_spawn(executor, core::save_workspace(app), boost::asio::use_future));
      }
      for (auto& save : saves) {
        while (save.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          boost::asio::steady_timer timer(executor, std::chrono::milliseconds(1));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (!save.get()) std::abort();
      }
    }(app));
    state.counters["workspace_writes"] = static_cast<double>(app->save_notifier.generation() - before);
  }
}
BENCHMARK(BM_BurstOfChangesWrites)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
