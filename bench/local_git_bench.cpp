// The private Git store beside git itself: 10,000 loose 4 KiB blobs through
// write_object beside `git hash-object -w --stdin-paths` of the same files
// with core.fsync=loose-object and core.fsyncMethod=fsync, so that git too
// flushes every object (the store also flushes each object's folder). Each
// repetition writes into a fresh repository; the medians of 5 repetitions
// are printed with their ratio (target: at most 2x on a disk, 1.5x on a
// tmpfs beside plain git). Files go to a scratch folder under the working
// folder: run it on the file system under test.
#include "bench/median_reporter.h"
#include "bench/quiet_program.h"
#include "bench/scratch_folder.h"
#include "local-git/store/loose_object.h"
#include "local-git/store/relative_files.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace local_git = brackmoor::local_git;

constexpr int kBlobCount = 10'000;
constexpr std::size_t kBlobBytes = 4'096;
constexpr int kRepetitions = 5;
constexpr const char* kStoreBenchmark = "BM_StoreWriteObjects";
constexpr const char* kGitBenchmark = "BM_GitHashObjectWrite";

brackmoor::bench::ScratchFolder& scratch() {
  static brackmoor::bench::ScratchFolder folder("local-git-bench-");
  return folder;
}

// The blob files on disk and the list of their paths, made once.
const std::vector<fs::path>& blob_files() {
  static const std::vector<fs::path> files = [] {
    const fs::path folder = scratch().path() / "blobs";
    fs::create_directories(folder);
    std::mt19937 random(42);
    std::vector<fs::path> paths;
    std::ofstream list(scratch().path() / "paths.txt");
    for (int i = 0; i < kBlobCount; ++i) {
      std::string bytes(kBlobBytes, '\0');
      for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
      const fs::path path = folder / ("blob-" + std::to_string(i));
      std::ofstream(path, std::ios::binary) << bytes;
      paths.push_back(path);
      list << path.string() << '\n';
    }
    return paths;
  }();
  return files;
}

// A fresh bare repository for one repetition.
fs::path fresh_repository(const char* side, int round) {
  const fs::path repo = scratch().path() / (std::string(side) + "-" + std::to_string(round) + ".git");
  fs::remove_all(repo);
  if (brackmoor::bench::run_program_quietly({"git", "init", "-q", "--bare", repo.string()}, "/dev/null") != 0) {
    throw std::runtime_error("git init failed");
  }
  return repo;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_StoreWriteObjects(benchmark::State& state) {
  const auto& files = blob_files();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path repo = fresh_repository("store", round++);
    auto objects = local_git::open_directory_path((repo / "objects").string());
    if (!objects) throw std::runtime_error(objects.error().display());
    state.ResumeTiming();
    for (const fs::path& file : files) {
      auto id = local_git::write_object(objects->get(), "blob", read_whole(file));
      if (!id) {
        state.SkipWithError(id.error().display().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlobCount);
}
BENCHMARK(BM_StoreWriteObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_GitHashObjectWrite(benchmark::State& state) {
  blob_files();
  const std::string list = (scratch().path() / "paths.txt").string();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path repo = fresh_repository("git", round++);
    state.ResumeTiming();
    const int status = brackmoor::bench::run_program_quietly({"git", "--git-dir=" + repo.string(), "-c", "core.fsync=loose-object", "-c",
                                    "core.fsyncMethod=fsync", "hash-object", "-w", "--stdin-paths"},
                                   list);
    if (status != 0) {
      state.SkipWithError("git hash-object failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBlobCount);
}
BENCHMARK(BM_GitHashObjectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  brackmoor::bench::MedianReporter reporter;
  if (!brackmoor::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double ratio = reporter.ratio(kStoreBenchmark, kGitBenchmark);
  if (ratio > 0) {
    std::printf("write_object / git hash-object -w (medians): %.2fx (target at most 2x on a disk)\n", ratio);
  }
  return 0;
}
