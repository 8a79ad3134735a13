// Loading and saving a large workspace (200 projects, 2,000 chats, 200,000
// messages, about 100 MB of JSON) through the store, each beside a plain copy
// of the same file, read, written and flushed the same way: the physical
// limit on this machine. Each figure is the median of five rounds, and each
// round times its own plain copy, so the ratio holds on a busy machine.
// The save through the core also reports the longest wait for the core lock
// while it runs and the peak resident memory.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-repetitions: 1
// bench-goal: core save of 100 MB beside a plain copy | BM_CoreSave:median_ms | BM_CoreSave:plain_copy_median_ms | ratio <= 4
// bench-goal: longest core-lock wait during that save | BM_CoreSave:longest_lock_wait_ms | - | <= 100 ms
// bench-goal: 99th percentile core-lock wait during it | BM_CoreSave:p99_lock_wait_ms | - | <= 150 ms
// bench-goal: peak memory during it, x workspace size | BM_CoreSave:x_workspace_size | - | <= 2.5
// bench-goal: load of 100 MB beside a plain copy | BM_Load:median_ms | BM_Load:plain_copy_median_ms | < 1.5 s
// bench-goal: store save of 100 MB beside a plain copy | BM_Save:median_ms | BM_Save:plain_copy_median_ms | < 1.5 s
// bench-goal: encode of 100 MB beside a plain copy | BM_Encode:median_ms | BM_Encode:plain_copy_median_ms | -
#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/store/store_files.h"
#include "app-core/store/workspace_store.h"
#include "common/async/runtime.h"

#include "scratch_core.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace brackmoor;

constexpr int kProjects = 200;
constexpr int kChats = 2000;
constexpr int kMessagesPerChat = 100;

std::string message(int chat, int index) {
  const bool user = index % 2 == 0;
  std::string content(380, 'w');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = ' ';
  std::string text = R"({"id":"m-)" + std::to_string(chat) + "-" + std::to_string(index) + R"(","role":")" +
                     (user ? "user" : "assistant") + R"(","content":")" + content + "\"";
  if (!user) {
    text += R"(,"status":"completed","model":"model-a","provider":"p1","usageTotals":{"input":1200,"output":340})";
  }
  text += R"(,"at":"2026-12-16T10:00:00.000Z"})";
  return text;
}

std::string large_workspace() {
  std::string doc = R"({"setupComplete":true,"providers":[{"id":"p1","kind":"ollama","protocol":"ollama","mode":"local","name":"Local","url":"http://localhost:11434","command":"","models":[{"id":"model-a","name":"","efforts":[],"contextWindow":8192.0,"tools":true}]}],"projects":[)";
  for (int p = 0; p < kProjects; ++p) {
    if (p) doc += ',';
    doc += R"({"id":"project-)" + std::to_string(p) + R"(","name":"Project )" + std::to_string(p) +
           R"(","path":"/home/user/projects/p)" + std::to_string(p) + R"(","access":"workspace"})";
  }
  doc += R"(],"chats":[)";
  for (int c = 0; c < kChats; ++c) {
    if (c) doc += ',';
    doc += R"({"id":"chat-)" + std::to_string(c) + R"(","projectId":"project-)" + std::to_string(c % kProjects) +
           R"(","title":"Chat )" + std::to_string(c) + R"(","selection":null,"access":"inherit","messages":[)";
    for (int m = 0; m < kMessagesPerChat; ++m) {
      if (m) doc += ',';
      doc += message(c, m);
    }
    doc += R"(],"createdAt":"2026-12-16T10:00:00.000Z"})";
  }
  doc += "]}";
  return doc;
}

struct Fixture {
  fs::path folder;
  std::size_t bytes = 0;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    const std::string doc = large_workspace();
    std::ofstream(folder / "workspace.json", std::ios::binary).write(doc.data(), static_cast<std::streamsize>(doc.size()));
    auto first = core::load_workspace(folder, std::nullopt);
    if (!first) std::abort();
    // The store's own written form, so later loads read what saves write.
    auto documents = core::encode_store_documents(first->workspace, first->bookkeeping);
    if (!documents || !std::holds_alternative<core::StoreSaved>(core::save_store_documents(
                          folder, documents->workspace_json, documents->settings_json, 1))) {
      std::abort();
    }
    bytes = documents->workspace_json.size();
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The records the encoding steps write, loaded once they are first needed.
core::LoadedWorkspace& records() {
  static core::LoadedWorkspace loaded = [] {
    auto read = core::load_workspace(fixture().folder, std::nullopt);
    if (!read) std::abort();
    return std::move(*read);
  }();
  return loaded;
}

// Read the file whole, write it to a new file, flush it and rename it into place.
void plain_copy(const fs::path& folder) {
  int in = ::open((folder / "workspace.json").c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(static_cast<std::size_t>(::lseek(in, 0, SEEK_END)), '\0');
  if (::pread(in, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(buffer.size())) std::abort();
  ::close(in);
  const fs::path temp = folder / "copy.tmp";
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(out, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
  ::fsync(out);
  ::close(out);
  fs::rename(temp, folder / "copy.json");
  benchmark::DoNotOptimize(buffer.data());
}

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double plain_copy_timed() {
  const auto start = Clock::now();
  plain_copy(fixture().folder);
  return seconds_since(start);
}

// One line per figure: the median of the rounds beside the median of the
// plain copies timed in the same rounds, and their ratio.
void report(benchmark::State& state, const std::vector<double>& rounds, const std::vector<double>& copies) {
  const double measured = median(rounds);
  const double baseline = median(copies);
  state.counters["MB"] = static_cast<double>(fixture().bytes) / 1e6;
  state.counters["median_ms"] = measured * 1e3;
  state.counters["plain_copy_median_ms"] = baseline * 1e3;
  state.counters["x_plain_copy"] = measured / baseline;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().bytes));
}

// Each round: the plain copy, then `step` timed.
template <class Step>
void rounds_beside_plain_copy(benchmark::State& state, Step&& step) {
  std::vector<double> rounds, copies;
  for (auto _ : state) {
    copies.push_back(plain_copy_timed());
    const auto start = Clock::now();
    step();
    rounds.push_back(seconds_since(start));
  }
  report(state, rounds, copies);
}

void BM_PlainCopy(benchmark::State& state) {
  rounds_beside_plain_copy(state, [] { plain_copy(fixture().folder); });
}

void BM_Load(benchmark::State& state) {
  rounds_beside_plain_copy(state, [] {
    auto loaded = core::load_workspace(fixture().folder, std::nullopt);
    if (!loaded || loaded->workspace.chats.size() != kChats) std::abort();
  });
}

// Encoding and writing as a save pass does, with room for the last size.
void BM_Save(benchmark::State& state) {
  rounds_beside_plain_copy(state, [] {
    auto documents =
        core::encode_store_documents(records().workspace, records().bookkeeping, fixture().bytes);
    auto outcome = core::save_store_documents(fixture().folder, documents->workspace_json, documents->settings_json, 2);
    if (!std::holds_alternative<core::StoreSaved>(outcome)) std::abort();
  });
}

void BM_Encode(benchmark::State& state) {
  rounds_beside_plain_copy(state, [] {
    auto documents =
        core::encode_store_documents(records().workspace, records().bookkeeping, fixture().bytes);
    benchmark::DoNotOptimize(documents);
  });
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Hands freed memory back, so that the resident size measured during a save
// is the save's and not what earlier steps left in the allocator.
void release_free_memory() {
  using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
  if (auto mallctl = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"))) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  }
  ::malloc_trim(0);
}

// A save through the core while another thread asks for the core lock every
// millisecond, as any request that needs the core does: the longest and the
// 99th percentile wait, and the peak resident memory during the save beside
// the resident memory before it.
void BM_CoreSave(benchmark::State& state) {
  common::async::Runtime runtime;
  auto opened = core::open_core(bench::scratch_core_args(runtime, fixture().folder.string()), core::CoreServices{});
  if (!opened) std::abort();
  std::shared_ptr<core::AppCore> app = std::move(*opened);
  std::vector<double> rounds, copies, waits;
  double peak_mb = 0;
  double before_mb = 0;
  double longest_wait = 0;
  int change = 0;
  for (auto _ : state) {
    copies.push_back(plain_copy_timed());
    release_free_memory();
    std::atomic<bool> saving = true;
    std::vector<double> round_waits;
    const double round_start = resident_mb();
    double round_peak = round_start;
    std::thread probe([&] {
      while (saving.load()) {
        const auto asked = Clock::now();
        read_workspace(*app,
                             [](const core::WorkspaceState& workspace) { benchmark::DoNotOptimize(workspace.chats.size()); });
        round_waits.push_back(seconds_since(asked) * 1e3);
        round_peak = std::max(round_peak, resident_mb());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = Clock::now();
    auto saved = runtime.block_on([](std::shared_ptr<core::AppCore> app, int change) -> common::async::Task<common::Status> {
      with_workspace(*app,
                           [&change](core::WorkspaceState& workspace) { workspace.settings["benchRound"] = change; });
      co_return co_await core::save_workspace(app);
    }(app, ++change));
    rounds.push_back(seconds_since(start));
    saving = false;
    probe.join();
    if (!saved) std::abort();
    peak_mb = std::max(peak_mb, round_peak);
    before_mb = std::max(before_mb, round_start);
    for (double wait : round_waits) longest_wait = std::max(longest_wait, wait);
    waits.insert(waits.end(), round_waits.begin(), round_waits.end());
  }
  report(state, rounds, copies);
  std::sort(waits.begin(), waits.end());
  state.counters["longest_lock_wait_ms"] = longest_wait;
  state.counters["p99_lock_wait_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
  state.counters["peak_rss_MB"] = peak_mb;
  // What the loaded records and the rest of the process held before the save.
  state.counters["rss_before_save_MB"] = before_mb;
  state.counters["x_workspace_size"] = peak_mb / (static_cast<double>(fixture().bytes) / 1e6);
  app.reset();
}

// The core's save runs first, before the other steps leave memory behind.
BENCHMARK(BM_CoreSave)->Unit(benchmark::kMillisecond)->Iterations(kRounds)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(kRounds);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(kRounds);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(kRounds);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
