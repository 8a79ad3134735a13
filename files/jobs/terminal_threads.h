// The threads of a terminal session: the input writer, which hands the
// desktop's input to the pseudo-terminal; the output reader, which runs the
// session's own reading body; and the exit waiter, which reports the end of
// the terminal's program and ends what it left behind. The session supplies
// what they act on through the two small interfaces below.
//
// None of the threads takes a name of its own. Each holds its own
// references to what it carries and lets them go when it ends.
#pragma once

#include "common/os/files.h"
#include "files/jobs/exit_data.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace brackmoor::common::os {
class Child;
}  // namespace brackmoor::common::os

namespace brackmoor::files {

namespace detail {
struct TerminalInputState;
}  // namespace detail

/// What became of a buffer offered to the input channel.
enum class TerminalSendResult : std::uint8_t {
  Sent,   ///< queued for the writer
  Full,   ///< a bounded channel already holds as many waiting buffers as it may
  Ended,  ///< the writer has ended, or the channel was closed
};

/// The session's end of its input channel. Dropping it closes the channel.
class TerminalInputSender {
 public:
  explicit TerminalInputSender(std::shared_ptr<detail::TerminalInputState> state) : state_(std::move(state)) {}
  TerminalInputSender(TerminalInputSender&&) noexcept = default;
  TerminalInputSender& operator=(TerminalInputSender&& other) noexcept;
  ~TerminalInputSender();

  /// Queues `bytes` for the writer; false once the writer has ended (or,
  /// on a bounded channel, while it is full).
  bool send(std::string bytes);
  /// Offers `bytes` without ever waiting.
  TerminalSendResult try_send(std::string bytes);
  /// Closes the channel: the writer writes what is queued, then ends.
  void close();

 private:
  std::shared_ptr<detail::TerminalInputState> state_;
};

/// The writer's end. Dropping it makes later sends fail.
class TerminalInputReceiver {
 public:
  explicit TerminalInputReceiver(std::shared_ptr<detail::TerminalInputState> state) : state_(std::move(state)) {}
  TerminalInputReceiver(TerminalInputReceiver&&) noexcept = default;
  TerminalInputReceiver& operator=(TerminalInputReceiver&& other) noexcept;
  ~TerminalInputReceiver();

  /// The next buffer, waiting as long as it takes; none once the channel is
  /// closed and everything sent before has been taken.
  std::optional<std::string> receive();

 private:
  std::shared_ptr<detail::TerminalInputState> state_;
};

/// A session's input channel of byte buffers, unbounded: what it carries is
/// what the user types or pastes.
std::pair<TerminalInputSender, TerminalInputReceiver> make_terminal_input_channel();
/// The same with room for at most `capacity` buffers waiting for the writer
/// (the one it is writing is no longer waiting); a buffer beyond that is
/// refused at once as Full.
std::pair<TerminalInputSender, TerminalInputReceiver> make_terminal_input_channel(std::size_t capacity);

/// The terminal's child and the processes it started, as the exit waiter
/// acts on them.
class TerminalProcessTree {
 public:
  virtual ~TerminalProcessTree() = default;
  /// Blocks the calling thread, without a time limit, until the child exits.
  virtual ExitData wait_process_tree() = 0;
  /// Ends what is left of the child's process tree.
  virtual void kill_process_tree() = 0;
};

/// The session's side of the exit waiter.
class TerminalExitRecorder {
 public:
  virtual ~TerminalExitRecorder() = default;
  /// Records the exit status and the session's end and tells the desktop.
  virtual void record_terminal_exit(ExitData status) = 0;
};

/// The process tree of a started child. Its wait leaves the leader unreaped,
/// so the group id stays the child's until the tree is let go; its kill,
/// which may come from any thread, sends SIGKILL to the group. Letting the
/// tree go reaps the leader and, within a bound, the members of its group
/// that this process adopted.
std::shared_ptr<TerminalProcessTree> child_process_tree(common::os::Child child);

/// The input writer's body: each buffer of `input`, in order, written whole
/// to `writer` (waiting while a non-blocking descriptor is full, until its
/// other side hangs up), until the channel is closed or a write fails; a failure ends it without a message,
/// and SIGPIPE never ends the process. Both ends are let go on return.
void pump_terminal_input(TerminalInputReceiver input, common::os::UniqueFd writer);

/// The exit waiter's body: waits for the child, kills what is left of its
/// tree, then reports the exit status to the session, once.
void await_terminal_exit(std::shared_ptr<TerminalExitRecorder> session, std::shared_ptr<TerminalProcessTree> child);

/// A started thread's join handle, or the system's error.
using TerminalThread = std::expected<std::thread, std::error_code>;

/// The session's reading body (its session bound in), run with the
/// pseudo-terminal's reader.
using TerminalOutputPump = std::move_only_function<void(common::os::UniqueFd reader)>;

TerminalThread spawn_terminal_input_writer(TerminalInputReceiver input, common::os::UniqueFd writer);
TerminalThread spawn_terminal_output_reader(TerminalOutputPump pump, common::os::UniqueFd reader);
TerminalThread spawn_terminal_exit_waiter(std::shared_ptr<TerminalExitRecorder> session,
                                          std::shared_ptr<TerminalProcessTree> child);

}  // namespace brackmoor::files
