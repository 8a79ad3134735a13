// The profile backup taken before a trial start beside `cp -r` plus
// `sync -f` of the same data folder: 10,000 files, 100 MB on disk, in the
// app-owned folders a long-used profile fills (files, images, tool
// results, local history) beside its few top-level records. The backup
// copies and hashes each file, indexes them in inventory.sqlite and flushes
// the file system once before snapshot.json; cp and sync copy and flush the
// same bytes. Each repetition writes a fresh copy (the previous one removed
// and flushed outside the timing); the medians of 5 repetitions are printed
// with their ratio (target: at most 1.5x). Files go to a scratch folder
// under the working folder: run it on the file system under test.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-goal: profile backup, 10,000 files beside cp -r | BM_CreateProfileBackup | BM_CpRecursiveAndSync | ratio <= 1.5
#include "bench/median_reporter.h"
#include "bench/quiet_program.h"
#include "bench/random_bytes.h"
#include "bench/scratch_folder.h"
#include "updates/profile_backup.h"
#include "updates/update_error.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace up = brackmoor::updates;

constexpr int kDataFiles = 10'000;
constexpr std::size_t kDataBytes = 100'000'000;
constexpr int kRepetitions = 5;
constexpr const char* kBackupBenchmark = "BM_CreateProfileBackup";
constexpr const char* kCopyBenchmark = "BM_CpRecursiveAndSync";

brackmoor::bench::ScratchFolder& scratch() {
  static brackmoor::bench::ScratchFolder folder("profile-backup-bench-");
  return folder;
}

// The data folder, made once and read once so that every repetition reads
// from a warm cache. It holds only app-owned entries, so that both sides
// copy the same files.
const fs::path& data_folder() {
  static const fs::path made = [] {
    const fs::path data = scratch().path() / "profile";
    std::mt19937_64 random(5);
    auto write = [&](const fs::path& relative, std::size_t size) {
      const std::string bytes = brackmoor::bench::random_bytes(random, size);
      fs::create_directories((data / relative).parent_path());
      std::ofstream(data / relative, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    };
    write("workspace.json", 400'000);
    write("settings.json", 2'000);
    write("project-work.sqlite", 1'000'000);
    write("project-work.sqlite-wal", 0);
    write("usage-ledger.sqlite", 200'000);
    write("pets/index.json", 1'000);
    const int top = 6;
    const std::size_t mean = (kDataBytes - 1'603'000) / (kDataFiles - top);
    for (int i = 0; i < kDataFiles - top; ++i) {
      const std::size_t size = mean / 2 + random() % mean;
      switch (i % 4) {
        case 0: write("files/" + std::to_string(i % 50) + "/" + std::to_string(i) + ".bin", size); break;
        case 1: write("images/" + std::to_string(i % 20) + "/" + std::to_string(i) + ".png", size); break;
        case 2: write("tool-results/" + std::to_string(i % 30) + "/" + std::to_string(i) + ".json", size); break;
        default: write("local-history/objects/" + std::to_string(i % 256) + "/" + std::to_string(i), size); break;
      }
    }
    return data;
  }();
  return made;
}

// The target of a repetition, free again: the earlier repetition's copy is
// removed and its removal flushed, so that no repetition pays for another's.
fs::path fresh_target(const char* side) {
  const fs::path target = scratch().path() / side;
  std::error_code ignored;
  fs::remove_all(target, ignored);
  brackmoor::bench::run_program_quietly({"sync", "-f", scratch().path().string()});
  return target;
}

void BM_CreateProfileBackup(benchmark::State& state) {
  const fs::path& data = data_folder();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path backup = fresh_target("backup");
    state.ResumeTiming();
    auto made = up::create_profile_backup(data, backup);
    if (!made) {
      state.SkipWithError(up::update_error_message(made.error()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataBytes));
}
BENCHMARK(BM_CreateProfileBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_CpRecursiveAndSync(benchmark::State& state) {
  const std::string data = data_folder().string();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string copy = fresh_target("copy").string();
    state.ResumeTiming();
    if (brackmoor::bench::run_program_quietly({"cp", "-r", data, copy}) != 0 ||
        brackmoor::bench::run_program_quietly({"sync", "-f", copy}) != 0) {
      state.SkipWithError("cp or sync failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataBytes));
}
BENCHMARK(BM_CpRecursiveAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  brackmoor::bench::MedianReporter reporter;
  if (!brackmoor::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double ratio = reporter.ratio(kBackupBenchmark, kCopyBenchmark);
  if (ratio > 0) {
    std::printf("create_profile_backup / cp -r + sync -f (medians): %.2fx (target at most 1.5x)\n", ratio);
  }
  return 0;
}
