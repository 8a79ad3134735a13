// Runs the sqlite3 program with its output and errors in pipes.
#include "common/sqlite/tests/support/sqlite_cli.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

// Starts sqlite3 as a child process, drains both of its pipes to their ends and only then reaps
// it, so a child with much output never blocks on a full pipe. The environment declared here is
// handed to the child unchanged.
extern char** environ;

namespace brackmoor::common::sqlite::testing {

namespace sqlite_cli_detail {

// Reads both pipes to their ends, whichever has something, so that neither
// fills up while the other is read.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds = {pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&out, &err};
  int open = 2;
  std::array<char, 65536> chunk;
  while (open > 0) {
    // Waits without a timeout; the loop ends when both pipes have ended or poll itself fails.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, including a bare hang-up, because only read tells remaining
      // data from the end of the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (got > 0) {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished pipe stays in its slot without waking the
        // loop again. An interrupted read does not land here and is retried after the next poll.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace sqlite_cli_detail

SqliteCliRun run_sqlite_cli(const std::filesystem::path& database, const std::string& sql) {
  SqliteCliRun run;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 actions below give it
  // copies that stay open as its standard output and error.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // argv needs writable char pointers, hence the local strings. No shell is involved, so the SQL
  // arrives as one argument and needs no quoting.
  std::string program = "sqlite3";
  std::string batch = "-batch";
  std::string path = database.string();
  std::string command = sql;
  char* argv[] = {program.data(), batch.data(), path.data(), command.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends have to be closed by now, or the pipes would never report their end
  // and this would wait forever.
  if (spawned == 0) sqlite_cli_detail::drain(out_pipe[0], err_pipe[0], run.out, run.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  // Without a child there is nothing to wait for, so this returns with exit_code still at -1.
  if (spawned != 0) {
    run.err = "cannot start sqlite3 (install the sqlite3 package)";
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and leaves exit_code at -1.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::string sqlite_cli_output(const std::filesystem::path& database, const std::string& sql) {
  SqliteCliRun run = run_sqlite_cli(database, sql);
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
  // returns a value; the calling test carries on with the empty string.
  EXPECT_EQ(run.exit_code, 0) << "sqlite3 " << database << " '" << sql << "' failed: " << run.err;
  return run.exit_code == 0 ? run.out : std::string();
}

}  // namespace brackmoor::common::sqlite::testing
