// A tool-less Codex round through the real engine ("send" to "finished"),
// against the stand-in app server bench/codex_stand_in.mjs that answers at
// once, beside the same stand-in driven directly with the same lines, from
// its spawn to its exit. The stand-in is a Node program, as the Codex program
// starts through a Node launcher; the difference is the engine's own share
// of a round.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 600
// bench-repetitions: 1
// bench-goal: tool-less Codex round beside driving the app server directly | BM_CodexRoundThroughEngine:median_us | BM_AppServerDrivenDirectly:median_us | ratio <= 1.3
#include "common/json/json.h"
#include "engine_bridge.h"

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

constexpr int kCodexRounds = 50;

/// A scratch folder holding the data folder, a project folder and the
/// stand-in linked as a program named "codex".
struct CodexBenchFolder {
  CodexBenchFolder() {
    char folder[] = "/tmp/brackmoor-codex-bench-XXXXXX";
    root = ::mkdtemp(folder);
    fs::create_directories(root / "data");
    fs::create_directories(root / "project");
    fs::create_directories(root / "bin");
    fs::create_symlink(brackmoor::bench::beside_program("../../bench/codex_stand_in.mjs"), root / "bin" / "codex");
  }
  ~CodexBenchFolder() { fs::remove_all(root); }
  fs::path root;
};

void record_round_median(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_CodexRoundThroughEngine(benchmark::State& state) {
  CodexBenchFolder folder;
  brackmoor::bench::EngineBridge bridge((folder.root / "data").string());
  const std::string chat = brackmoor::bench::make_chat(
      bridge, (folder.root / "project").string(),
      bj::object{{"kind", "codex"},
                 {"command", (folder.root / "bin" / "codex").string()},
                 {"models", bj::array{bj::object{{"id", "gpt-bench"}, {"name", "Bench"}, {"tools", false}}}}});

  std::vector<double> micros;
  for (auto _ : state) {
    const double elapsed = brackmoor::bench::timed_round(bridge, chat, "Done.");
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_round_median(state, micros);
}
BENCHMARK(BM_CodexRoundThroughEngine)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kCodexRounds);

/// The request lines of a tool-less round as the engine writes them, with
/// instructions of the same order of size.
std::vector<std::string> round_lines(const std::string& cwd) {
  const std::string instructions(12'000, 'i');
  std::vector<bj::object> messages = {
      bj::object{{"id", 1},
                 {"method", "initialize"},
                 {"params", bj::object{{"clientInfo", bj::object{{"name", "brackmoor_live"}, {"title", "Wrenhollow"},
                                                                   {"version", "0.7.0"}}},
                                       {"capabilities", bj::object{{"experimentalApi", true}}}}}},
      bj::object{{"method", "initialized"}, {"params", bj::object()}},
      bj::object{{"id", 2}, {"method", "permissionProfile/list"}, {"params", bj::object{{"cwd", cwd}}}},
      bj::object{{"id", 3},
                 {"method", "thread/start"},
                 {"params", bj::object{{"model", "gpt-bench"},
                                       {"cwd", cwd},
                                       {"approvalPolicy", "never"},
                                       {"permissions", "brackmoor-project-readonly"},
                                       {"ephemeral", true},
                                       {"baseInstructions", instructions},
                                       {"config", bj::object{{"project_root_markers", bj::array()}}},
                                       {"dynamicTools", bj::array()}}}},
      bj::object{{"id", 4},
                 {"method", "turn/start"},
                 {"params", bj::object{{"threadId", "th1"},
                                       {"model", "gpt-bench"},
                                       {"cwd", cwd},
                                       {"input", bj::array{bj::object{{"type", "text"}, {"text", "User:\nSay done."}}}},
                                       {"approvalPolicy", "never"}}}}};
  std::vector<std::string> lines;
  for (const auto& message : messages) lines.push_back(brackmoor::common::json::to_string(message) + "\n");
  return lines;
}

/// The same stand-in spawned, sent the same lines (each request once its
/// predecessor was answered), read to the turn's end, its input closed and
/// its exit awaited.
void BM_AppServerDrivenDirectly(benchmark::State& state) {
  CodexBenchFolder folder;
  const std::string program = (folder.root / "bin" / "codex").string();
  const std::vector<std::string> lines = round_lines((folder.root / "project").string());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto server = brackmoor::bench::SpawnedEngine::start({program, "app-server", "--listen", "stdio://"});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      server.write_all(lines[i]);
      if (i == 1) continue;  // "initialized" has no answer
      const std::string id = R"({"id":)" + std::to_string(i == 0 ? 1 : i) + ",";
      while (server.read_line().rfind(id, 0) != 0) {
      }
    }
    while (server.read_line().find(R"("method":"turn/completed")") == std::string::npos) {
    }
    ::close(server.to);
    ::waitpid(server.pid, nullptr, 0);
    ::close(server.from);
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  record_round_median(state, micros);
}
BENCHMARK(BM_AppServerDrivenDirectly)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kCodexRounds);

}  // namespace

BENCHMARK_MAIN();
