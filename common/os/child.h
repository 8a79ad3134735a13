// The one child-process type: provider programs, MCP servers, command jobs,
// git, the browser and helper processes all start through it.
//
// A child runs as the leader of its own session and process group (on a
// pseudo-terminal, that terminal is its controlling one), so its group can
// be signalled at once. It is started by a supervisor of its own
// (supervisor.h), its parent and a child subreaper, so that everything it
// starts stays below the supervisor whatever session or group it takes; the
// supervisor ends all of that with SIGKILL when the Child is destroyed and
// when this process is gone (a SIGKILL of it included). The leader alone
// dies with SIGKILL when the thread that spawned it ends (PR_SET_PDEATHSIG
// follows the spawning *thread*): spawn from long-lived threads only. The leader is
// kept unreaped until the Child is destroyed, after its group was
// signalled, so the group id can never name someone else's processes while
// this object can still signal it. The supervisor is this process's own
// child from its start to its reap (adopted_orphans.h), so a reaper of
// adopted orphans never takes it. Where the system refuses to run the
// supervisor, the leader is this process's child instead, with its death
// signal, and what leaves its group is not reached; a SIGKILL of this
// process then ends the leader alone, and the other members of its group
// live on (only the leader has a death signal).
//
// A Child is used by one owner at a time; it must outlive any wait() or
// terminate_tree() still running on it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/async/task.h"

namespace brackmoor::common::os {

/// Where one of the child's standard streams goes.
enum class Stdio {
  Pipe,     ///< a pipe whose other end the caller takes
  Null,     ///< /dev/null
  Inherit,  ///< the same stream as this process
};

/// Which way an extra pipe carries bytes, seen from the child.
enum class PipeDirection {
  ChildReads,   ///< the child reads it; the caller's end writes
  ChildWrites,  ///< the child writes it; the caller's end reads
};

/// A pipe placed at a given descriptor number in the child, beside its
/// standard streams (a browser's DevTools pipe on 3 and 4).
struct ExtraPipe {
  int child_fd = -1;  ///< the number it has in the child; above 2, each used once
  PipeDirection direction = PipeDirection::ChildReads;  ///< which end the child holds
};

/// How a child ended: an exit code or the signal that ended it. Both are
/// empty only when something outside this type reaped the child first.
struct ExitStatus {
  std::optional<int> code;    ///< the exit code, when the child exited
  std::optional<int> signal;  ///< the terminating signal, when a signal ended it

  /// True for exit code 0.
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

/// What to start and how.
struct SpawnOptions {
  /// A path with a "/" (used as given, relative to the child's working
  /// directory), or a bare name looked up in PATH: the child's PATH when its
  /// environment has one, else this process's; only absolute entries count.
  std::string program;
  /// Arguments after argv[0] (which is `program` as given).
  std::vector<std::string> args;
  Stdio stdin_mode = Stdio::Null;   ///< the child's standard input
  Stdio stdout_mode = Stdio::Null;  ///< the child's standard output
  Stdio stderr_mode = Stdio::Null;  ///< the child's standard error
  /// Pipes at fixed numbers in the child; every other descriptor of this
  /// process stays out of it.
  std::vector<ExtraPipe> extra_pipes;
  /// Start from this process's environment (true) or an empty one.
  bool inherit_environment = true;
  /// Variables taken out after that.
  std::vector<std::string> remove_environment;
  /// Variables set last (replacing any of the same name).
  std::vector<std::pair<std::string, std::string>> set_environment;
  /// The child's working directory; this process's when empty.
  std::optional<std::filesystem::path> working_directory;
  /// The child side of a pseudo-terminal (borrowed: it stays the caller's to
  /// close). When set, the child's standard input, output and error are all
  /// this terminal, which is also its session's controlling terminal, and
  /// the three Stdio modes above are not used.
  std::optional<int> terminal;
};

/// A started child process and its process group.
class Child {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  /// Starts a child from the calling thread. The result is returned once the
  /// program is running; a failure to start it (fork, chdir, exec: ENOENT,
  /// EACCES, ...) is this error, never an exit status.
  static std::expected<Child, std::error_code> spawn(const boost::asio::any_io_executor& executor,
                                                     const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// Ends the group and every other process the child started with
  /// SIGKILL, and reaps the leader (blocking briefly).
  ~Child();

  /// The leader's process id, which is also its group and session id.
  pid_t id() const;

  /// The parent's end of a Stdio::Pipe stream (non-blocking, close-on-exec);
  /// empty when the stream is not a pipe or was already taken.
  std::optional<Pipe> take_stdin();
  std::optional<Pipe> take_stdout();  ///< see take_stdin
  std::optional<Pipe> take_stderr();  ///< see take_stdin
  /// The parent's end of the extra pipe placed at `child_fd` (non-blocking,
  /// close-on-exec); empty when none was asked for there or it was taken.
  std::optional<Pipe> take_pipe(int child_fd);

  /// Waits for the leader to exit. Honours per-operation cancellation like
  /// every awaitable of the run time: an abandoned wait ends with
  /// operation_aborted (boost::system::system_error), and a later wait or
  /// try_wait still reports the status.
  async::Task<ExitStatus> wait();
  /// The status when the leader has exited, without waiting.
  std::optional<ExitStatus> try_wait();

  /// Sends `signal` to the whole process group and to every process the
  /// child started that left the group. With a supervisor it goes through
  /// the supervisor alone, and nowhere once the supervisor is gone.
  void kill_tree(int signal);
  /// SIGTERM to the tree, up to `grace` for the leader to exit, then SIGKILL
  /// to the tree; returns once the leader has exited. When abandoned, it
  /// sends the SIGKILL at once and ends with operation_aborted.
  async::Task<void> terminate_tree(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brackmoor::common::os
