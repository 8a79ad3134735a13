// Local history checkpoints beside git itself, each figure a median of 5
// repetitions beside git's median of the same run:
// - the first checkpoint of a 3,000-file, 18 MB project (as many files as a
//   history capture takes) through the history work (capture by
//   descriptors under the .gitignore rules, every blob, tree and commit
//   written and made durable, the branch moved) beside `git add -A && git
//   commit -q` on a copy of the same folder with core.fsync=loose-object,
//   once with core.fsyncMethod=fsync (every object flushed by itself; the
//   request asked for at most 2x) and once with core.fsyncMethod=batch
//   (the objects' writeback waited for and one flush of the disk before
//   they take their names: the durability the store's batch gives, a whole
//   object or none after a crash; at most 1.5x, since a person waits for
//   this capture before the first turn's model is asked);
// - a checkpoint of the unchanged project beside `git hash-object
//   --stdin-paths` of the same files: both read and hash every file; the
//   checkpoint also walks the tree, applies the ignore rules and reads the
//   stored tree back, which is why the request allowed up to 4x.
// Files go to a scratch folder under the working folder: run it on the file
// system under test.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 900
// bench-goal: first checkpoint of 3,000 files beside git add and commit | BM_FirstCheckpoint | BM_GitAddCommit | ratio <= 2
// bench-goal: first checkpoint of 3,000 files beside git's batch flush | BM_FirstCheckpoint | BM_GitAddCommitBatch | ratio <= 1.5
// bench-goal: unchanged checkpoint beside git hash-object | BM_UnchangedCheckpoint | BM_GitHashObjectPaths | ratio <= 4
#include "bench/median_reporter.h"
#include "bench/quiet_program.h"
#include "bench/scratch_folder.h"
#include "common/async/blocking_pool.h"
#include "engine/local_history/history_work.h"
#include "services/lock/app_lock.h"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace history = brackmoor::engine::local_history_unit;

constexpr int kFiles = 3'000;
constexpr std::size_t kMeanFileBytes = 6'000;  // 18 MB in all
constexpr int kRepetitions = 5;

brackmoor::bench::ScratchFolder& scratch() {
  static brackmoor::bench::ScratchFolder folder("local-history-bench-");
  return folder;
}

// The project: nested folders, a .gitignore and an ignored file per folder,
// and the list of the taken files' paths for git hash-object.
const fs::path& project() {
  static const fs::path folder = [] {
    const fs::path root = scratch().path() / "project";
    std::mt19937 random(7);
    std::ofstream list(scratch().path() / "paths.txt");
    fs::create_directories(root);
    std::ofstream(root / ".gitignore") << "*.log\n";
    list << (root / ".gitignore").string() << '\n';
    for (int i = 1; i < kFiles; ++i) {
      const fs::path folder_path = root / ("d" + std::to_string(i % 25)) / ("e" + std::to_string(i % 4));
      fs::create_directories(folder_path);
      std::string bytes(kMeanFileBytes / 2 + random() % kMeanFileBytes, '\0');
      for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
      const fs::path file = folder_path / ("f" + std::to_string(i) + ".c");
      std::ofstream(file, std::ios::binary) << bytes;
      std::ofstream(folder_path / "build.log") << "ignored";
      list << file.string() << '\n';
    }
    return root;
  }();
  return folder;
}

const std::shared_ptr<const brackmoor::services::PrivacyLock>& unlocked() {
  static brackmoor::common::async::BlockingPool pool(1);
  static const std::shared_ptr<const brackmoor::services::PrivacyLock> lock =
      std::make_shared<brackmoor::services::PrivacyLock>(scratch().path() / "app-lock.json",
                                                         [] { return std::int64_t{0}; }, pool, std::nullopt, 0);
  return lock;
}

bool checkpoint(const fs::path& repository, benchmark::State& state) {
  auto answer = history::run_history_work(history::HistoryWorkRequest{.repository = repository.string(),
                                                                      .action = "checkpoint",
                                                                      .source = project().string(),
                                                                      .args = {},
                                                                      .checkout = std::nullopt,
                                                                      .app_lock = unlocked(),
                                                                      .repository_lock = std::nullopt});
  if (!answer || !answer->at("complete").as_bool()) {
    state.SkipWithError(answer ? "the capture was not complete" : answer.error().display().c_str());
    return false;
  }
  return true;
}

void BM_FirstCheckpoint(benchmark::State& state) {
  project();
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path repository = scratch().path() / ("first-" + std::to_string(round++));
    state.ResumeTiming();
    if (!checkpoint(repository, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FirstCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// `git add -A && git commit` on a fresh copy of the project, flushing its
// objects the way `fsync_method` names.
void git_add_commit(benchmark::State& state, const char* fsync_method) {
  project();
  static int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = scratch().path() / ("git-" + std::to_string(round++));
    fs::copy(project(), copy, fs::copy_options::recursive);
    if (brackmoor::bench::run_program_quietly({"git", "init", "-q", copy.string()}) != 0) {
      state.SkipWithError("git init failed");
      return;
    }
    state.ResumeTiming();
    const std::string git = "git -C '" + copy.string() + "' -c core.fsync=loose-object -c core.fsyncMethod=" +
                            fsync_method + " ";
    if (brackmoor::bench::run_program_quietly({"sh", "-c", git + "add -A && " + git + "commit -q -m bench"}) != 0) {
      state.SkipWithError("git add or commit failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_GitAddCommit(benchmark::State& state) { git_add_commit(state, "fsync"); }
BENCHMARK(BM_GitAddCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_GitAddCommitBatch(benchmark::State& state) { git_add_commit(state, "batch"); }
BENCHMARK(BM_GitAddCommitBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_UnchangedCheckpoint(benchmark::State& state) {
  const fs::path repository = scratch().path() / "unchanged";
  if (!fs::exists(repository) && !checkpoint(repository, state)) return;
  for (auto _ : state) {
    if (!checkpoint(repository, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_UnchangedCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_GitHashObjectPaths(benchmark::State& state) {
  project();
  const std::string list = (scratch().path() / "paths.txt").string();
  for (auto _ : state) {
    if (brackmoor::bench::run_program_quietly({"git", "hash-object", "--stdin-paths"}, list) != 0) {
      state.SkipWithError("git hash-object failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_GitHashObjectPaths)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(name, "Bench", 1);
  for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(name, "bench@wrenhollow.invalid", 1);
  brackmoor::bench::MedianReporter reporter;
  if (!brackmoor::bench::run_benchmarks(argc, argv, reporter)) return 1;
  for (const auto& [ours, git, what] :
       {std::tuple{"BM_FirstCheckpoint", "BM_GitAddCommit", "first checkpoint / git add -A && git commit (at most 2x)"},
        std::tuple{"BM_FirstCheckpoint", "BM_GitAddCommitBatch",
                   "first checkpoint / git add -A && git commit, batch flush (at most 1.5x)"},
        std::tuple{"BM_UnchangedCheckpoint", "BM_GitHashObjectPaths",
                   "unchanged checkpoint / git hash-object --stdin-paths (at most 4x)"}}) {
    if (const double ratio = reporter.ratio(ours, git); ratio > 0) std::printf("%s (medians): %.2fx\n", what, ratio);
  }
  return 0;
}
