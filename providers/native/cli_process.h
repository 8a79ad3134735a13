// Provider programs as child processes: one JSON message per line on their
// standard input and output, read and written by tasks of their own through
// two bounded queues, and stopped together with their whole process group.
#pragma once

#include "common/async/bounded_queue.h"
#include "common/async/task.h"
#include "common/os/child.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}

namespace brackmoor::providers {

/// What to start: the program, exec'd directly, and its arguments.
struct CliCommand {
  std::string program;
  std::vector<std::string> arguments;
};

/// cli_command's refusals: a NUL cannot reach exec.
inline constexpr const char* kUnsafeCliProgramText = "Unsafe native CLI path.";
inline constexpr const char* kUnsafeCliArgumentText = "Unsafe native CLI argument.";

/// The command that starts a provider program: the program itself with the
/// arguments as a list; no shell or interpreter stands between. A program or
/// an argument holding a NUL is refused with the texts above.
std::expected<CliCommand, std::string> cli_command(std::string program, std::vector<std::string> arguments);

/// `text` without terminal escape sequences (ESC "[" digits and ";" then one
/// letter), cut after `limit` characters; a lone ESC is kept and counted.
std::string clean_cli_text(std::string_view text, std::size_t limit);

/// How to start a provider program.
struct CliProcessOptions {
  /// Most bytes read from standard output in all; none for no limit.
  std::optional<std::uint64_t> output_limit;
  /// Names removed from the inherited environment, in order.
  std::vector<std::string> env_remove;
  /// Variables set after the removals, in order.
  std::vector<std::pair<std::string, std::string>> env_set;
  /// The child's working folder; the engine's own when none.
  std::optional<std::filesystem::path> working_dir;
  /// How long a stop waits for the leader after the first kill.
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(1);
  /// Longest standard-output line accepted, without its line feed.
  std::uint64_t max_line_bytes = 8'388'608;
  /// Ignore standard-output lines that are not JSON (else the first ends
  /// the output).
  bool skip_invalid_json = false;
  /// The owner takes the messages with read_output, in place: a reader task
  /// beside it parses the lines of each read into a batch of their own, so
  /// a flood of lines costs the owner's task no reading or parsing and no
  /// queue item or allocation a line.
  bool owner_reads = false;
  /// When the owner reads: the pool whose threads read and parse the output
  /// beside the owner's thread; none reads it on the io threads.
  common::async::BlockingPool* read_pool = nullptr;
};

/// Why a program's output ended; the codes are fixed.
enum class CliEndReason : std::uint8_t {
  Eof = 0,          ///< standard output ended and every line was handled
  InvalidJson = 1,  ///< a line was not JSON and skip_invalid_json is false
  LineTooLong = 2,  ///< a line grew past max_line_bytes
  OutputLimit = 3,  ///< more than output_limit bytes were read
  InputFailed = 4,  ///< writing a line to standard input failed (the writer's marker)
  ReadFailed = 5,   ///< reading standard output failed
};

/// One item of the output queue: a parsed message or the one end marker.
using CliOutput = std::variant<boost::json::value, CliEndReason>;

/// Capacities of the two queues.
inline constexpr std::size_t kCliInputQueueLines = 256;
inline constexpr std::size_t kCliOutputQueueItems = 1024;

/// One started provider program, owned by the driver that started it.
/// Destroying it kills the program's group at once (without waiting; the
/// leader and what comes back of its group are reaped by a task of its own)
/// and ends the three tasks, which closes the program's standard input even
/// while copies of the input sender are left (later lines are refused).
class CliProcess {
 public:
  struct State;
  explicit CliProcess(std::shared_ptr<State> state);
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;
  ~CliProcess();

  /// The program's process id (also its group's), taken at the start.
  std::optional<std::uint32_t> pid() const;
  /// A sender of the input queue: each item one whole line ending in "\n".
  common::async::QueueSender<std::string> input() const;
  /// The output queue's receiver: messages, then one end marker; closed once
  /// the reader and the writer have ended and every item was taken. When the
  /// owner reads, it carries only the writer's marker (read_output hands it on).
  common::async::QueueReceiver<CliOutput>& output();
  /// When the owner reads: the next message or the end marker (then again
  /// on every later call), without suspending. Nothing when no parsed line
  /// is waiting, and always nothing without owner_reads. A message lives in
  /// the reader's memory until the next call: copy what is kept longer.
  /// The limits, the line cuts and the ends are those of the reader task;
  /// the writer's marker ends the output between two reads' lines.
  std::optional<CliOutput> read_output();
  /// When the owner reads: until read_output may find something; false when
  /// the wait was cancelled. True at once without owner_reads.
  common::async::Task<bool> wait_output_quietly();
  /// Ends the program with its group: SIGKILL at once (unless it already
  /// exited), up to stop_wait for the leader, SIGKILL again and 5 s more.
  /// Never fails; only the first call acts, later ones return at once.
  common::async::Task<void> stop();
  /// How the leader ended, once a stop saw it end.
  std::optional<common::os::ExitStatus> exit_status() const;

 private:
  std::shared_ptr<State> state_;
};

/// Ends `child` and its group without waiting: SIGKILL to the group, and a
/// leader that has not exited yet, with what comes back of its group, is
/// reaped by a task of its own on `executor`, so no thread blocks on it.
void let_child_group_go(const boost::asio::any_io_executor& executor, common::os::Child child);

/// Starts the program with all three streams piped and its three tasks
/// (standard-error drain, writer, reader) on `executor`; call from the run
/// time's long-lived threads. The error is the operating system's.
std::expected<std::unique_ptr<CliProcess>, std::error_code> spawn_cli_process(
    const boost::asio::any_io_executor& executor, const CliCommand& command, const CliProcessOptions& options);

/// Queues `message` as one compact JSON line (an empty line when it cannot
/// be written); waits while 256 lines are queued. False once the writer has
/// ended and the queue is closed.
common::async::Task<bool> write_json_line(common::async::QueueSender<std::string>& input,
                                          const boost::json::value& message);

/// Queues `message` as write_json_line does when there is room, without
/// waiting: for lines whose delivery nobody looks at (replies, notices),
/// which a program that stopped reading must not be able to hold up. False
/// when the queue is full or closed; the line is then dropped.
bool offer_json_line(common::async::QueueSender<std::string>& input, const boost::json::value& message);

}  // namespace brackmoor::providers
