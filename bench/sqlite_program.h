// The sqlite3 program as the benchmarks' baseline: one run over a database
// with a script on its standard input.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace brackmoor::bench {

/// Runs `sqlite3 -bail <database>` with `script` as its input and its output
/// into `output` (/dev/null when empty); whether it ended with status 0.
inline bool run_sqlite_program(const std::filesystem::path& database, const std::filesystem::path& script,
                               const std::filesystem::path& output = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "sqlite3";
  std::string bail = "-bail";
  std::string path = database.string();
  char* argv[] = {program.data(), bail.data(), path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brackmoor::bench
