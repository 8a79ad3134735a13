/*
 * Runs an external program for the tests with all three standard streams on pipes, and collects
 * its output, error text and exit code. run_program makes the pipes, starts the program, closes
 * the child's ends, lets exchange move the data until both outputs end, and then waits for the
 * exit. program_output builds on it for callers that need success and only want the output.
 */
#include "files/diff/tests/support/external_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

// Handed to posix_spawnp, so the program gets the test process's own environment.
extern char** environ;

namespace brackmoor::files::testing {

namespace external_program_detail {

/// Closes a descriptor once.
struct PipeEnd {
  int fd = -1;
  ~PipeEnd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close do nothing and also tells exchange that this end is finished.
    fd = -1;
  }
};

/// Feeds `input` and reads both output pipes as each is ready, so that no
/// pipe fills up while another one is served.
void exchange(PipeEnd& in, PipeEnd& out, PipeEnd& err, const std::string& input, ProgramRun& run) {
  std::size_t written = 0;
  // Closing at once gives the program an end of input, so one that reads its input does not wait
  // for more.
  if (input.empty()) in.close();
  std::array<char, 65536> chunk{};
  while (out.fd >= 0 || err.fd >= 0) {
    // The slots keep their positions after an end is closed, since poll skips a negative
    // descriptor and reports no events for it.
    std::array<pollfd, 3> fds = {pollfd{out.fd, POLLIN, 0}, pollfd{err.fd, POLLIN, 0}, pollfd{in.fd, POLLOUT, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (in.fd >= 0 && fds[2].revents != 0) {
      // This end is non-blocking, so a large input goes out in parts and the loop returns to
      // draining the outputs in between. A blocking write could wait on a program that is itself
      // waiting for its output to be read.
      const ssize_t sent = ::write(in.fd, input.data() + written, input.size() - written);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // A program that has closed its input makes the write fail with EPIPE; the rest of the input
      // is dropped and its output is still collected.
      if (sent < 0 && errno != EINTR && errno != EAGAIN) in.close();
      if (written == input.size()) in.close();
    }
    PipeEnd* ends[] = {&out, &err};
    std::string* sinks[] = {&run.out, &run.err};
    for (std::size_t i = 0; i < 2; ++i) {
      if (ends[i]->fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(ends[i]->fd, chunk.data(), chunk.size());
      if (got > 0) {
        sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A read of 0 bytes means that no writer is left; a real read error ends this stream in
        // the same way.
        ends[i]->close();
      }
    }
  }
}

}  // namespace external_program_detail

ProgramRun run_program(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                       const std::optional<std::filesystem::path>& working_folder) {
  using external_program_detail::PipeEnd;
  // A program that stops reading must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  ProgramRun run;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the original descriptors out of the started program; the copies made by dup2
  // below stay open. If the program inherited the write end of its own input, it would never see
  // that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return run;
  PipeEnd in_read{in_pipe[0]};
  PipeEnd in_write{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  PipeEnd out_read{out_pipe[0]};
  PipeEnd out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  PipeEnd err_read{err_pipe[0]};
  PipeEnd err_write{err_pipe[1]};
  ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  const std::string folder = working_folder ? working_folder->string() : std::string();
  if (working_folder) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // posix_spawnp takes pointers to mutable characters, hence the copy. It must be complete before
  // the pointers are taken and must not change until the program is started. argv needs at least
  // the program's name.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its copies of the child's ends before exchange: while it held a
  // write end, the outputs would never reach their end and the loop would not finish.
  in_read.close();
  out_write.close();
  err_write.close();
  // posix_spawnp returns the error number itself, so a nonzero result means that there is no child
  // to wait for.
  if (spawned != 0) {
    run.err = "cannot start " + argv[0];
    return run;
  }
  external_program_detail::exchange(in_write, out_read, err_read, input.value_or(""), run);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code, so exit_code keeps its initial value.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::string program_output(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                           const std::optional<std::filesystem::path>& working_folder) {
  ProgramRun run = run_program(argv, input, working_folder);
  std::string command;
  for (const std::string& arg : argv) command += arg + " ";
  EXPECT_EQ(run.exit_code, 0) << command << "failed: " << run.err;
  // A failed run is reported above and gives an empty string, so partial output is never taken for
  // a result.
  return run.exit_code == 0 ? run.out : std::string();
}

}  // namespace brackmoor::files::testing
