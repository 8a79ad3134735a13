// Engine start to its first host request: the real program is started with
// piped standard streams, given its bootstrap line, and timed until its
// "window-create" request arrives.
#include <benchmark/benchmark.h>

#include "spawned_engine.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {


void BM_EngineStartToWindowRequest(benchmark::State& state) {
  const std::string runtime = brackmoor::bench::runtime_path();
  char data_template[] = "/tmp/brackmoor-bench-XXXXXX";
  const std::string data = ::mkdtemp(data_template);
  const std::string line =
      brackmoor::bench::bootstrap_line(runtime, data, R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")");

  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto engine = brackmoor::bench::SpawnedEngine::start();
    if (::write(engine.to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    std::string got;
    char buffer[4096];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(engine.from, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (got.find("\"window-create\"") == std::string::npos) {
      state.SkipWithError("the engine did not ask for its window");
    }
    engine.stop();
  }
  std::filesystem::remove_all(data);
}

BENCHMARK(BM_EngineStartToWindowRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
