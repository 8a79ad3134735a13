// A tool-less Devin round through the real engine ("send" to "finished"),
// against the stand-in agent bench/devin_stand_in.mjs that answers at once,
// beside the same agent driven directly with the same three requests, from
// its spawn to its exit. The stand-in is a Node program, as the Devin
// program is a program of its own start-up cost; the difference is the
// engine's own share of a round.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 1
// bench-goal: tool-less Devin round beside driving the agent directly | BM_DevinRoundThroughEngine:median_us | BM_AgentDrivenDirectly:median_us | ratio <= 1.3
// bench-goal: the engine's share of that round | BM_DevinRoundThroughEngine:median_us | BM_AgentDrivenDirectly:median_us | difference <= 30 ms
#include "common/json/json.h"
#include "engine_bridge.h"
#include "program_round.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 50;

/// The data folder, a project folder and the stand-in agent linked as a
/// program named "devin".
struct DevinBenchFolder : brackmoor::bench::ProgramBenchFolder {
  DevinBenchFolder() : ProgramBenchFolder("devin", "../../bench/devin_stand_in.mjs", "devin") {}
};

void record_median(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_DevinRoundThroughEngine(benchmark::State& state) {
  DevinBenchFolder folder;
  brackmoor::bench::EngineBridge bridge((folder.root / "data").string());
  const std::string chat = brackmoor::bench::make_chat(
      bridge, (folder.root / "project").string(),
      bj::object{{"kind", "devin"},
                 {"name", "Devin"},
                 {"command", (folder.root / "bin" / "devin").string()},
                 {"models", bj::array{bj::object{{"id", "swe-1.5"}, {"name", "Bench"}, {"tools", false}}}}});

  std::vector<double> micros;
  for (auto _ : state) {
    const double elapsed = brackmoor::bench::timed_round(bridge, chat, "Done.");
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_median(state, micros);
}
BENCHMARK(BM_DevinRoundThroughEngine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

void write_agent_line(brackmoor::bench::SpawnedEngine& agent, const bj::object& message) {
  agent.write_all(brackmoor::common::json::to_string(message) + "\n");
}

/// The same agent spawned, sent the same three requests (the same
/// "initialize" line, "session/new" without servers, a prompt of the same
/// blocks' shape), its answers read, its input closed and its exit awaited.
void BM_AgentDrivenDirectly(benchmark::State& state) {
  DevinBenchFolder folder;
  const std::string program = (folder.root / "bin" / "devin").string();
  const std::string cwd = (folder.root / "project").string();
  const bj::value initialize = brackmoor::common::json::parse(
                                   R"({"protocolVersion":1,"clientInfo":{"name":"Wrenhollow","version":"0.9.2"},)"
                                   R"("clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},)"
                                   R"("terminal":false}})")
                                   .value();
  const bj::array prompt{bj::object{{"type", "text"}, {"text", "Wrenhollow application instructions:\nBe brief."}},
                         bj::object{{"type", "text"}, {"text", "user:\nSay done."}}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto agent = brackmoor::bench::SpawnedEngine::start({program, "acp", "--model", "swe-1.5"});
    write_agent_line(agent, bj::object{{"jsonrpc", "2.0"}, {"id", "wrenhollow-1"}, {"method", "initialize"},
                                       {"params", initialize}});
    (void)agent.read_line();
    write_agent_line(agent, bj::object{{"jsonrpc", "2.0"}, {"id", "wrenhollow-2"}, {"method", "session/new"},
                                       {"params", bj::object{{"cwd", cwd}, {"mcpServers", bj::array()}}}});
    (void)agent.read_line();
    write_agent_line(agent, bj::object{{"jsonrpc", "2.0"}, {"id", "wrenhollow-3"}, {"method", "session/prompt"},
                                       {"params", bj::object{{"sessionId", "stand-in-session"}, {"prompt", prompt}}}});
    while (agent.read_line().find(R"("id":"wrenhollow-3")") == std::string::npos) {
    }
    ::close(agent.to);
    ::waitpid(agent.pid, nullptr, 0);
    ::close(agent.from);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_median(state, micros);
}
BENCHMARK(BM_AgentDrivenDirectly)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
