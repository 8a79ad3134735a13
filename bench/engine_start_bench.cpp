// Engine start to its first host request: the real program is started with
// piped standard streams, given its bootstrap line, and timed until its
// "window-create" request arrives.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace {

std::string bootstrap_line(const std::string& runtime, const std::string& data) {
  return R"({"type":"bootstrap","root":")" + runtime + R"(/payload","profile":")" + data +
         R"(","executable":")" + runtime + R"(/brackmoor_live_native","baselineRoot":")" + runtime +
         R"(","version":"0.9.2","masterKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","monitors":[],"environment":{}})"
         "\n";
}

void BM_EngineStartToWindowRequest(benchmark::State& state) {
  const std::string runtime = BRACKMOOR_RUNTIME_PATH;
  char data_template[] = "/tmp/brackmoor-bench-XXXXXX";
  const std::string data = ::mkdtemp(data_template);
  const std::string line = bootstrap_line(runtime, data);

  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(BRACKMOOR_ENGINE_PATH), nullptr};

    auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, BRACKMOOR_ENGINE_PATH, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    std::string got;
    char buffer[4096];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (got.find("\"window-create\"") == std::string::npos) {
      state.SkipWithError("the engine did not ask for its window");
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in[1]);
    ::close(out[0]);
  }
  std::filesystem::remove_all(data);
}

BENCHMARK(BM_EngineStartToWindowRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
