// The engine alone answering the lines the desktop program writes for its
// pages: the yardsticks of page_bridge_bench.py, which times the same calls
// made by a page through the desktop program. The real engine is started
// with piped standard streams, booted as the desktop program boots it, and
// fed the lines the desktop program writes for
//   - a page's "lock-state" call: 1,000 sequential calls, reported per call;
//   - a page's fetch of a saved image of 1 MiB through "brackmoor-image":
//     its "asset" line, the whole answer read back, 50 sequential fetches,
//     reported per fetch.
// One engine per repetition, one timed round each after a tenth as many
// untimed calls; the repetitions' median is the figure:
//   build-rel/bench/engine_page_calls_bench --benchmark_repetitions=5
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: "lock-state" call, engine alone | BM_EngineLockStateCall | - | -
// bench-goal: 1 MiB saved image asset, engine alone | BM_EngineSavedImageAsset | - | -
#include <benchmark/benchmark.h>

#include "random_bytes.h"
#include "spawned_engine.h"

#include "common/crypto/crypto.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace {

namespace bench = brackmoor::bench;

constexpr int kCallsPerIteration = 1'000;
constexpr int kFetchesPerIteration = 50;
constexpr std::size_t kImageBytes = 1 << 20;

/// A booted engine over a data folder of its own, fed whole lines.
class BootedEngine {
 public:
  explicit BootedEngine(const std::string& data) {
    const std::string runtime = bench::runtime_path();
    engine_ = bench::SpawnedEngine::start();
    write(bench::bootstrap_line(runtime, data, R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"));
    // The page's first call confirms the start, as the desktop program's page does.
    write(invoke_line("boot-ready"));
    if (result_line().find(R"("ready":true)") == std::string::npos) std::abort();
  }
  ~BootedEngine() { engine_.stop(); }
  BootedEngine(const BootedEngine&) = delete;
  BootedEngine& operator=(const BootedEngine&) = delete;

  /// The line the desktop program writes for a page's call of `method`.
  std::string invoke_line(std::string_view method) {
    return R"({"args":{},"channel":"brackmoor:invoke","id":)" + std::to_string(++id_) + R"(,"method":")" +
           std::string(method) + R"(","type":"invoke","window":"main"})" + "\n";
  }

  /// The line the desktop program writes for a page's request of `url`.
  std::string asset_line(std::string_view url) {
    return R"({"id":)" + std::to_string(++id_) + R"(,"type":"asset","url":")" + std::string(url) + "\"}\n";
  }

  void write(const std::string& line) { engine_.write_all(line); }

  /// The answer to the last call, answering the engine's host requests
  /// meanwhile as the desktop program does.
  std::string result_line() {
    const std::string wanted = R"({"type":"result","id":)" + std::to_string(id_) + ",";
    for (;;) {
      std::string line = engine_.read_line();
      if (line.starts_with(wanted)) return line;
      if (line.find(R"("type":"host")") != std::string::npos) write(bench::host_answer_line(line));
    }
  }

 private:
  bench::SpawnedEngine engine_;
  std::uint64_t id_ = 0;
};

/// A fresh data folder, removed with the object.
struct DataFolder {
  std::string path;
  DataFolder() {
    char pattern[] = "/tmp/brackmoor-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
  }
  ~DataFolder() { std::filesystem::remove_all(path); }
};

/// Times `per_iteration` sequential calls per iteration, after a tenth as
/// many untimed ones; reports the time per call.
template <typename Call>
void time_calls(benchmark::State& state, int per_iteration, Call&& call) {
  for (int i = 0; i < per_iteration / 10; ++i) call();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < per_iteration; ++i) call();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(elapsed.count() / per_iteration);
  }
}

void BM_EngineLockStateCall(benchmark::State& state) {
  DataFolder data;
  BootedEngine engine(data.path);
  time_calls(state, kCallsPerIteration, [&] {
    engine.write(engine.invoke_line("lock-state"));
    if (engine.result_line().find(R"("ok":true)") == std::string::npos) std::abort();
  });
}

void BM_EngineSavedImageAsset(benchmark::State& state) {
  DataFolder data;
  // A saved image is stored under its digest in the data folder's image store.
  std::mt19937_64 random(22);
  const std::string image = bench::random_bytes(random, kImageBytes);
  const std::string name = brackmoor::common::crypto::sha256_hex(std::string_view(image)) + ".png";
  const std::filesystem::path images = std::filesystem::path(data.path) / "saved-changes" / "images";
  std::filesystem::create_directories(images);
  std::filesystem::permissions(data.path, std::filesystem::perms::owner_all);
  std::ofstream(images / name, std::ios::binary) << image;
  ::chmod((images / name).c_str(), 0600);

  BootedEngine engine(data.path);
  const std::string url = "brackmoor-image://saved/" + name;
  time_calls(state, kFetchesPerIteration, [&] {
    engine.write(engine.asset_line(url));
    // The whole answer, 1.4 MB of Base64, is read before the next fetch.
    const std::string line = engine.result_line();
    if (line.find(R"("status":200)") == std::string::npos || line.size() < kImageBytes) std::abort();
  });
}

BENCHMARK(BM_EngineLockStateCall)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
BENCHMARK(BM_EngineSavedImageAsset)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
