// The private Git store beside git itself, each figure a median of 5
// repetitions printed beside git's median of the same run, with the ratio:
// - 10,000 loose 4 KiB blobs through write_object beside `git hash-object -w
//   --stdin-paths` of the same files with core.fsync=loose-object and
//   core.fsyncMethod=fsync, so that git too flushes every object (the store
//   also flushes each object's folder); target at most 2x on a disk, 1.5x on
//   a tmpfs beside plain git;
// - one 5,000-entry tree read and parsed beside `git ls-tree <tree>`
//   (target at most 1x);
// - read_tree_files of a 5,000-file nested commit, every blob inflated and
//   hash-checked, beside `git ls-tree -r --object-only <commit> | git
//   cat-file --batch` (target at most 1.5x);
// - create_worktree of that commit beside `git worktree add --detach` of it
//   on a copy of the store followed by `sync -f` (target at most 2x).
// Files go to a scratch folder under the working folder: run it on the file
// system under test.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 1200
// bench-goal: 10,000 loose blobs beside git hash-object | BM_StoreWriteObjects | BM_GitHashObjectWrite | ratio <= 2
// bench-goal: 5,000-entry tree beside git ls-tree | BM_StoreReadTree | BM_GitLsTree | ratio <= 1
// bench-goal: 5,000-file commit read beside git cat-file | BM_StoreReadTreeFiles | BM_GitLsTreeCatFile | ratio <= 1.5
// bench-goal: worktree beside git worktree add | BM_StoreCreateWorktree | BM_GitWorktreeAdd | ratio <= 2
#include "bench/median_reporter.h"
#include "bench/quiet_program.h"
#include "bench/scratch_folder.h"
#include "local-git/store/loose_object.h"
#include "local-git/store/relative_files.h"
#include "local-git/store/commit_object.h"
#include "local-git/trees/tree_files.h"
#include "local-git/trees/tree_object.h"
#include "local-git/repository/commits.h"
#include "local-git/repository/history_store.h"
#include "local-git/worktrees/worktrees.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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

// 5,000 files of about 1 KiB in nested folders, and a flat tree of 5,000 entries.
constexpr int kTreeFiles = 5'000;
constexpr const char* kBranch = "wh-bench";

struct TreeFixture {
  fs::path repo;
  std::optional<local_git::LocalRepository> store;
  local_git::ObjectId flat_tree;
  local_git::ObjectId commit;
};

TreeFixture& tree_fixture() {
  static TreeFixture fixture = [] {
    TreeFixture made;
    made.repo = scratch().path() / "trees.git";
    auto opened = local_git::open_history_store(made.repo.string());
    if (!opened) throw std::runtime_error(opened.error().display());
    made.store.emplace(*opened);
    std::mt19937 random(5);
    local_git::TreeFiles flat;
    local_git::TreeFiles nested;
    for (int i = 0; i < kTreeFiles; ++i) {
      std::string bytes(512 + random() % 1024, '\0');
      for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
      flat["file-" + std::to_string(i)] = {bytes, false};
      const std::string path = "d" + std::to_string(i % 40) + "/e" + std::to_string(i % 7) + "/f" + std::to_string(i);
      nested[path] = {std::move(bytes), i % 10 == 0};
    }
    auto tree = local_git::write_tree_files(made.store->objects_fd(), flat);
    if (!tree) throw std::runtime_error(tree.error().display());
    made.flat_tree = *tree;
    auto branch = local_git::open_managed_branch(*made.store, kBranch, std::nullopt);
    if (!branch) throw std::runtime_error(branch.error().display());
    local_git::CommitInfo info;
    info.author_name = "Wrenhollow";
    info.author_email = "bench@wrenhollow.invalid";
    info.message = "bench";
    info.time = 1'700'000'000;
    local_git::SnapshotInput snapshot{local_git::SnapshotInput::Complete{std::move(nested), false}};
    auto commit = local_git::create_commit(*branch, snapshot, info);
    if (!commit || !commit->commit) throw std::runtime_error("bench commit failed");
    made.commit = commit->commit->id;
    made.store.emplace(*branch);
    return made;
  }();
  return fixture;
}

// Destinations are never reused: git keeps a removed worktree registered.
int next_checkout_number() {
  static int number = 0;
  return number++;
}

int run_shell(const std::string& command) { return brackmoor::bench::run_program_quietly({"sh", "-c", command}, "/dev/null"); }

std::string git_dir_of(const fs::path& repo) { return "git --git-dir='" + repo.string() + "' "; }

void BM_StoreReadTree(benchmark::State& state) {
  TreeFixture& fixture = tree_fixture();
  for (auto _ : state) {
    auto object = local_git::read_object(fixture.store->objects_fd(), fixture.flat_tree);
    if (!object) {
      state.SkipWithError(object.error().display().c_str());
      return;
    }
    auto entries = local_git::parse_tree(object->payload);
    if (!entries || entries->size() != static_cast<std::size_t>(kTreeFiles)) {
      state.SkipWithError("tree read failed");
      return;
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_StoreReadTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_GitLsTree(benchmark::State& state) {
  TreeFixture& fixture = tree_fixture();
  const std::string command =
      git_dir_of(fixture.repo) + "ls-tree " + local_git::object_id_hex(fixture.flat_tree) + " > /dev/null";
  for (auto _ : state) {
    if (run_shell(command) != 0) {
      state.SkipWithError("git ls-tree failed");
      return;
    }
  }
}
BENCHMARK(BM_GitLsTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_StoreReadTreeFiles(benchmark::State& state) {
  TreeFixture& fixture = tree_fixture();
  auto commit = local_git::read_object(fixture.store->objects_fd(), fixture.commit);
  if (!commit) throw std::runtime_error(commit.error().display());
  auto record = local_git::parse_commit(fixture.commit, commit->payload);
  if (!record) throw std::runtime_error(record.error().display());
  for (auto _ : state) {
    auto files = local_git::read_tree_files(fixture.store->objects_fd(), record->tree);
    if (!files || files->size() != static_cast<std::size_t>(kTreeFiles)) {
      state.SkipWithError("read_tree_files failed");
      return;
    }
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_StoreReadTreeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_GitLsTreeCatFile(benchmark::State& state) {
  TreeFixture& fixture = tree_fixture();
  const std::string git = git_dir_of(fixture.repo);
  const std::string command = git + "ls-tree -r --object-only " + local_git::object_id_hex(fixture.commit) + " | " +
                              git + "cat-file --batch > /dev/null";
  for (auto _ : state) {
    if (run_shell(command) != 0) {
      state.SkipWithError("git ls-tree | git cat-file failed");
      return;
    }
  }
}
BENCHMARK(BM_GitLsTreeCatFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_StoreCreateWorktree(benchmark::State& state) {
  TreeFixture& fixture = tree_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path destination = scratch().path() / ("store-checkout-" + std::to_string(next_checkout_number()));
    state.ResumeTiming();
    auto made = local_git::create_worktree(*fixture.store, destination.string(), fixture.repo.string());
    if (!made) {
      state.SkipWithError(made.error().display().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(destination);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreCreateWorktree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void BM_GitWorktreeAdd(benchmark::State& state) {
  TreeFixture& fixture = tree_fixture();
  const fs::path copy = scratch().path() / "trees-copy.git";
  if (!fs::exists(copy)) fs::copy(fixture.repo, copy, fs::copy_options::recursive);
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path destination = scratch().path() / ("git-checkout-" + std::to_string(next_checkout_number()));
    const std::string command = git_dir_of(copy) + "worktree add -q --detach '" + destination.string() + "' " +
                                local_git::object_id_hex(fixture.commit) + " && sync -f '" + destination.string() + "'";
    state.ResumeTiming();
    if (run_shell(command) != 0) {
      state.SkipWithError("git worktree add failed");
      return;
    }
    state.PauseTiming();
    fs::remove_all(destination);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitWorktreeAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

// One figure: the store's benchmark beside git's, and the target.
struct Figure {
  const char* store;
  const char* git;
  const char* what;
  const char* target;
};

const Figure kFigures[] = {
    {kStoreBenchmark, kGitBenchmark, "write_object / git hash-object -w", "at most 2x on a disk"},
    {"BM_StoreReadTree", "BM_GitLsTree", "5,000-entry tree read / git ls-tree", "at most 1x"},
    {"BM_StoreReadTreeFiles", "BM_GitLsTreeCatFile", "read_tree_files / git ls-tree -r | git cat-file --batch",
     "at most 1.5x"},
    {"BM_StoreCreateWorktree", "BM_GitWorktreeAdd", "create_worktree / git worktree add --detach + sync -f",
     "at most 2x"},
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  brackmoor::bench::MedianReporter reporter;
  if (!brackmoor::bench::run_benchmarks(argc, argv, reporter)) return 1;
  for (const Figure& figure : kFigures) {
    if (const double ratio = reporter.ratio(figure.store, figure.git); ratio > 0) {
      std::printf("%s (medians): %.2fx (target %s)\n", figure.what, ratio, figure.target);
    }
  }
  return 0;
}
