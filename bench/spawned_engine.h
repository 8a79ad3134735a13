// The built engine started with piped standard streams, as the shell starts
// it, for the benchmarks that time it from outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brackmoor::bench {

/// A path given relative to the folder that holds this benchmark program.
inline std::string beside_program(std::string_view relative) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) std::abort();
  return (self.parent_path() / relative).lexically_normal().string();
}

/// The built engine and the development runtime folder.
inline std::string engine_path() { return beside_program(BRACKMOOR_ENGINE_PATH); }
inline std::string runtime_path() { return beside_program(BRACKMOOR_RUNTIME_PATH); }

/// The bootstrap line for the development runtime folder and a data folder.
/// `monitors` is the displays' JSON array, none by default.
inline std::string bootstrap_line(const std::string& runtime, const std::string& data,
                                  const std::string& master_key = "null", const std::string& monitors = "[]") {
  return R"({"type":"bootstrap","root":")" + runtime + R"(/payload","profile":")" + data +
         R"(","executable":")" + runtime + R"(/brackmoor_live_native","baselineRoot":")" + runtime +
         R"(","version":"0.9.2","masterKey":)" + master_key + R"(,"monitors":)" + monitors +
         R"(,"environment":{}})" + "\n";
}

/// The shell's answer to one host request line of the engine: the
/// confirmation that "update-ready" waits for, and null for every other
/// method (the benchmarks show no windows).
inline std::string host_answer_line(std::string_view request) {
  const auto at = request.find("\"id\":");
  if (at == std::string_view::npos) std::abort();
  const auto end = request.find_first_of(",}", at);
  const std::string id(request.substr(at + 5, end - at - 5));
  const bool update_ready = request.find(R"("method":"update-ready")") != std::string_view::npos;
  return R"({"type":"host-result","id":)" + id + R"(,"value":)" +
         (update_ready ? std::string(R"({"ready":true,"version":"0.9.2"})") : std::string("null")) + "}\n";
}

/// A running engine: its process and the shell's ends of its stdin and stdout.
struct SpawnedEngine {
  pid_t pid = 0;
  int to = -1;    ///< the engine's standard input
  int from = -1;  ///< the engine's standard output

  /// Starts the built engine, or the program `command` names the same way;
  /// aborts when it cannot.
  static SpawnedEngine start(std::vector<std::string> command = {}) {
    if (command.empty()) command.push_back(engine_path());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    SpawnedEngine engine;
    if (posix_spawn(&engine.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    engine.to = in[1];
    engine.from = out[0];
    return engine;
  }

  /// Writes all of `bytes` to the engine; aborts when it cannot.
  void write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to, bytes.data(), bytes.size());
      if (n <= 0) std::abort();
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// The engine's next line without its line feed; aborts when its output ends.
  std::string read_line() {
    for (;;) {
      const auto feed = buffer_.find('\n', scanned_);
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      char chunk[1 << 16];
      const ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Kills the engine and closes the pipes.
  void stop() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(to);
    ::close(from);
  }

 private:
  std::string buffer_;        ///< read but not yet taken
  std::size_t scanned_ = 0;   ///< how much of it holds no line feed
};

}  // namespace brackmoor::bench
