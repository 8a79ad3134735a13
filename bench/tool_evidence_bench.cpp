// Stored tool results against the physical limit: storing a 1,000,000-
// character result (serialise, count, hash, write, flush file and folder)
// beside a plain write with fsync of the same bytes, and reading its first
// page (read, parse, count and hash the whole text) beside sha256sum over
// the same file and beside reading and hashing it in this process. Files go to a scratch folder under the working
// folder (run it on the disk under test, not on a tmpfs).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: 1,000,000-character result stored | BM_StoreResult | BM_PlainWriteWithFsync | ratio <= 2
// bench-goal: its first page read and verified | BM_ReadFirstPage | BM_Sha256sumOfTheFile | ratio <= 2
#include "bench/scratch_folder.h"
#include "common/crypto/crypto.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace rec = brackmoor::records;

// A command's output: lines of words, some quoted, some non-ASCII, so that
// both serialisations escape something.
std::string command_output(std::size_t characters) {
  static const char* const kWords[] = {"build", "error:", "\"main.cpp\"", "café", "warning", "=>", "tests", "ok"};
  std::mt19937 random(11);
  std::string text;
  while (text.size() < characters) {
    text += kWords[random() % std::size(kWords)];
    text += random() % 9 == 0 ? '\n' : ' ';
  }
  text.resize(characters);
  return text;
}

brackmoor::bench::ScratchFolder& bench_folder() {
  static brackmoor::bench::ScratchFolder folder("tool-evidence-bench-");
  return folder;
}

// The result: a JSON string whose text (with its quotation marks and
// escapes) passes the limit, so the stored text is the full 1,000,000
// characters.
const bj::value& big_result() {
  static const bj::value result(command_output(1'000'000));
  return result;
}

void clear_folder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
}

void BM_StoreResult(benchmark::State& state) {
  const fs::path data = bench_folder().path() / "store";
  rec::ToolEvidenceStore store{data / "tool-results"};
  std::size_t written = 0;
  for (auto _ : state) {
    // Cleared before a write, never after one: the folder holds the last
    // result when the loop ends, whatever the number of iterations.
    if (written != 0 && written % 64 == 0) {
      state.PauseTiming();
      clear_folder(store.folder());
      state.ResumeTiming();
    }
    auto summary = rec::write_tool_evidence(store, "chat-1", "run_command", big_result());
    if (!summary) state.SkipWithError(summary.error().text().c_str());
    benchmark::DoNotOptimize(summary);
    ++written;
  }
  const auto file = fs::directory_iterator(store.folder())->path();
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_StoreResult)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes as one stored record, written and flushed by hand.
void BM_PlainWriteWithFsync(benchmark::State& state) {
  const fs::path folder = bench_folder().path() / "plain";
  fs::create_directories(folder);
  rec::ToolEvidenceStore store{bench_folder().path() / "plain-source" / "tool-results"};
  const auto summary = rec::write_tool_evidence(store, "chat-1", "run_command", big_result());
  if (!summary) throw std::runtime_error(summary.error().text());
  std::string bytes;
  {
    const fs::path source = store.folder() / (summary->id + ".json");
    bytes.resize(fs::file_size(source));
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("read");
    ::close(fd);
  }
  clear_folder(folder);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string name = (folder / ("plain-" + std::to_string(n++) + ".json")).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("plain write failed");
    }
    ::close(fd);
    if (n % 64 == 0) {
      state.PauseTiming();
      clear_folder(folder);
      state.ResumeTiming();
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteWithFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stored result for the readers.
const rec::ToolEvidenceSummary& stored_once(rec::ToolEvidenceStore& store) {
  static const rec::ToolEvidenceSummary summary = [&] {
    auto written = rec::write_tool_evidence(store, "chat-1", "run_command", big_result());
    if (!written) throw std::runtime_error(written.error().text());
    return *written;
  }();
  return summary;
}

rec::ToolEvidenceStore& read_store() {
  static rec::ToolEvidenceStore store{bench_folder().path() / "read" / "tool-results"};
  return store;
}

void BM_ReadFirstPage(benchmark::State& state) {
  const auto& summary = stored_once(read_store());
  for (auto _ : state) {
    auto page = rec::read_tool_evidence(read_store(), summary.id, "chat-1", std::nullopt, std::nullopt);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
  const auto file = read_store().folder() / (summary.id + ".json");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_ReadFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// sha256sum over the same file, started as a program each time as a user
// would run it.
void BM_Sha256sumOfTheFile(benchmark::State& state) {
  const auto& summary = stored_once(read_store());
  const std::string file = (read_store().folder() / (summary.id + ".json")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    char program[] = "sha256sum";
    std::string argument = file;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("sha256sum did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_Sha256sumOfTheFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file read and hashed in this process: the floor under a verified
// read without a program's start.
void BM_ReadAndHashTheFile(benchmark::State& state) {
  const auto& summary = stored_once(read_store());
  const std::string file = (read_store().folder() / (summary.id + ".json")).string();
  std::string bytes;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    bytes.resize(fs::file_size(file));
    if (fd < 0 || ::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("read failed");
    }
    ::close(fd);
    benchmark::DoNotOptimize(brackmoor::common::crypto::sha256_hex(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ReadAndHashTheFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
