// Engine start to its first host request: the real program is started with
// piped standard streams, given its bootstrap line, and timed until its
// "window-create" request arrives. Beside it, the floor of any such start on
// this machine: a small program (head -n 1) started the same way, timed
// until it has answered the bootstrap line with a line of its own.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: engine start to its window request | BM_EngineStartToWindowRequest | BM_StartupFloor | < 50 ms
// bench-goal: the same with 1M ledger rows, 200 MB search | BM_EngineStartWithLargeStores | BM_EngineStartToWindowRequest | difference < 30 ms
// bench-goal: resident memory idle after "boot-ready", no project, MiB | BM_IdleAfterBootReady:resident_mib | - | < 30
// bench-goal: threads idle after "boot-ready", no project | BM_IdleAfterBootReady:thread_count | - | -
//
// The idle figures: the engine over a fresh data folder (no project) is
// started, its window requests answered, "boot-ready" sent and its version
// check answered; once it has used under a twentieth of a core for a while
// (at most five seconds), its VmRSS and Threads are read from
// /proc/<pid>/status.
#include <benchmark/benchmark.h>

#include "spawned_engine.h"

#include "common/sqlite/sqlite.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {


/// Starts `command` (the engine when empty) over `data` and times it to its
/// first line, once per iteration; that line must hold `expected`.
void time_starts(benchmark::State& state, const std::string& data, const std::vector<std::string>& command = {},
                 std::string_view expected = "\"window-create\"") {
  const std::string runtime = brackmoor::bench::runtime_path();
  const std::string line =
      brackmoor::bench::bootstrap_line(runtime, data, R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")");

  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto engine = brackmoor::bench::SpawnedEngine::start(command);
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
    if (got.find(expected) == std::string::npos) state.SkipWithError("the program did not answer as expected");
    engine.stop();
  }
}

std::string new_data_folder() {
  char data_template[] = "/tmp/brackmoor-bench-XXXXXX";
  return ::mkdtemp(data_template);
}

void BM_EngineStartToWindowRequest(benchmark::State& state) {
  const std::string data = new_data_folder();
  time_starts(state, data);
  std::filesystem::remove_all(data);
}

// The floor under the engine's start: process creation, loading and one
// line each way, with nothing else to do.
void BM_StartupFloor(benchmark::State& state) {
  const std::string data = new_data_folder();
  time_starts(state, data, {"/usr/bin/head", "-n", "1"}, R"("type":"bootstrap")");
  std::filesystem::remove_all(data);
}

/// Runs one batch of SQL on a database the engine made; aborts on failure.
void fill(const std::filesystem::path& database, const std::string& sql_text, std::size_t rows,
          const std::function<void(brackmoor::common::sqlite::Statement&, std::size_t)>& bind) {
  namespace sq = brackmoor::common::sqlite;
  auto connection = sq::Connection::open(database);
  if (!connection || !connection->execute("BEGIN")) std::abort();
  auto statement = connection->prepare(sql_text);
  if (!statement) std::abort();
  for (std::size_t row = 0; row < rows; ++row) {
    bind(*statement, row);
    if (!statement->run()) std::abort();
    statement->reset();
  }
  if (!connection->execute("COMMIT") || !connection->execute("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
}

// The same start over a usage ledger of 1,000,000 requests and a chat search
// database of about 200 MB: opening the stores must not read them through.
void BM_EngineStartWithLargeStores(benchmark::State& state) {
  const std::string data = new_data_folder();
  // One start makes the databases with their schemas.
  {
    const std::string runtime = brackmoor::bench::runtime_path();
    const std::string line =
        brackmoor::bench::bootstrap_line(runtime, data, R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")");
    auto engine = brackmoor::bench::SpawnedEngine::start();
    if (::write(engine.to, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    char buffer[4096];
    (void)::read(engine.from, buffer, sizeof buffer);
    engine.stop();
  }
  const std::filesystem::path folder(data);
  fill(folder / "usage-ledger.sqlite",
       "INSERT INTO requests VALUES(?1,'2026-01-02T03:04:05.678Z','p1','c1','prov','Provider','model','chat','chat',"
       "'completed',0,NULL,120,40,160,0,0,0,1,1,0,0,0)",
       1'000'000, [](brackmoor::common::sqlite::Statement& statement, std::size_t row) {
         (void)statement.bind(1, "request-" + std::to_string(row));
       });
  const std::string words =
      "the quick brown fox jumps over the lazy dog while the model reads files and writes answers ";
  std::string content;
  while (content.size() < 2'400) content += words;
  fill(folder / "chat-search.sqlite", "INSERT INTO messages(chat_id,message_id,role,at,content) VALUES(?1,?2,'user','2026-01-02T03:04:05.678Z',?3)",
       70'000, [&](brackmoor::common::sqlite::Statement& statement, std::size_t row) {
         (void)statement.bind(1, "chat-" + std::to_string(row / 100));
         (void)statement.bind(2, "message-" + std::to_string(row));
         (void)statement.bind(3, std::to_string(row) + " " + content);
       });
  state.counters["chat_search_mb"] =
      static_cast<double>(std::filesystem::file_size(folder / "chat-search.sqlite")) / 1e6;
  time_starts(state, data);
  std::filesystem::remove_all(data);
}

/// A field of /proc/<pid>/status as its number ("VmRSS" in KiB, "Threads").
long status_field(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  std::abort();
}

/// CPU time all of the process's threads have used so far, in microseconds.
double cpu_micros(pid_t pid) {
  double nanos = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    double on_cpu = 0;
    if (stat >> on_cpu) nanos += on_cpu;
  }
  return nanos / 1000.0;
}

/// Waits until the engine has spent under a twentieth of a core over each of
/// five looks of 100 ms in a row, at the most five seconds.
void await_idle(pid_t pid) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  constexpr double kIdleMicros = 5000;  // of CPU in one look
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int quiet = 0;
  double before = cpu_micros(pid);
  while (quiet < 5 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kLook);
    const double now = cpu_micros(pid);
    quiet = now - before < kIdleMicros ? quiet + 1 : 0;
    before = now;
  }
}

// The engine at rest after "boot-ready" with no project: what it holds
// before any work asks for more.
void BM_IdleAfterBootReady(benchmark::State& state) {
  namespace bench = brackmoor::bench;
  double resident_mib = 0;
  double threads = 0;
  for (auto _ : state) {
    const std::string data = new_data_folder();
    auto engine = bench::SpawnedEngine::start();
    engine.write_all(bench::bootstrap_line(bench::runtime_path(), data));
    // The three window requests of the start, answered in order.
    for (int i = 0; i < 3; ++i) engine.write_all(bench::host_answer_line(engine.read_line()));
    engine.write_all(R"({"type":"invoke","id":1,"window":"main","channel":"brackmoor:invoke","method":"boot-ready"})"
                     "\n");
    // The engine asks the shell to confirm its version before it answers.
    for (std::string reply = engine.read_line();; reply = engine.read_line()) {
      if (!reply.starts_with(R"({"type":"host")")) {
        if (reply.find(R"("ok":true)") == std::string::npos) state.SkipWithError("boot-ready failed");
        break;
      }
      engine.write_all(bench::host_answer_line(reply));
    }
    await_idle(engine.pid);
    resident_mib = static_cast<double>(status_field(engine.pid, "VmRSS")) / 1024.0;
    threads = static_cast<double>(status_field(engine.pid, "Threads"));
    engine.stop();
    std::filesystem::remove_all(data);
  }
  state.counters["resident_mib"] = resident_mib;
  state.counters["thread_count"] = threads;
}

BENCHMARK(BM_EngineStartToWindowRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_StartupFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_EngineStartWithLargeStores)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_IdleAfterBootReady)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
