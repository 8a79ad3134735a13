// The input writer, the exit waiter and the starts of a terminal session's
// threads.
#include "files/jobs/terminal_threads.h"

#include "common/async/guarded.h"
#include "common/os/child.h"
#include "common/os/orphans.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string_view>

namespace brackmoor::files {

namespace detail {

struct TerminalInputState {
  struct Waiting {
    std::deque<std::string> buffers;
    std::size_t capacity = SIZE_MAX;  // waiting buffers at most
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  common::async::Guarded<Waiting> waiting;
  std::condition_variable readable;  ///< with `waiting`: a buffer or the sender's end
};

}  // namespace detail

namespace {

using detail::TerminalInputState;

/// How long members of a killed terminal's group may take to die before the
/// sweep that reaps them gives up.
constexpr auto kTerminalSweepBound = std::chrono::seconds(1);

void close_sending_end(TerminalInputState& state) {
  state.waiting.lock_even_if_poisoned()->sender_gone = true;
  state.readable.notify_all();
}

void close_receiving_end(TerminalInputState& state) {
  const auto waiting = state.waiting.lock_even_if_poisoned();
  waiting->receiver_gone = true;
  waiting->buffers.clear();
}

/// Writes all of `bytes` to `fd`, waiting while a non-blocking descriptor
/// is full; the error number of a failed write or wait (EIO once the
/// other side hung up), else 0.
int write_whole_buffer(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return EIO;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, -1);
      if (ready < 0 && errno != EINTR) return errno;
      // Nobody is left to read: a pseudo-terminal whose program side has
      // closed says so here, and never makes room again.
      if (ready > 0 && (writable.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return EIO;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

/// The tree of a started child, guarded for a kill from another thread
/// while the waiter waits.
class ChildProcessTree final : public TerminalProcessTree {
 public:
  explicit ChildProcessTree(common::os::Child child) : leader_(child.id()), child_(std::move(child)) {}

  ExitData wait_process_tree() override {
    // Seen without reaping: the leader's pid keeps naming the group.
    const common::os::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, leader_, 0)));
    pollfd entry{exited.get(), POLLIN, 0};
    while (exited && ::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    const auto status = child_.lock()->try_wait();
    return status ? exit_data_of(*status) : ExitData{};
  }

  void kill_process_tree() override { child_.lock()->kill_tree(SIGKILL); }

  ~ChildProcessTree() override {
    // The adopted members are reaped by group, which would take the leader
    // too: only once the leader itself was reaped.
    { common::os::Child released = std::move(*child_.lock_even_if_poisoned()); }
    const auto deadline = std::chrono::steady_clock::now() + kTerminalSweepBound;
    while (!common::os::reap_orphaned_members(leader_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  const pid_t leader_;
  common::async::Guarded<common::os::Child> child_;
};

/// Starts `body` on a thread of its own; the system's error when it cannot.
/// A failure that escapes the body ends that thread only.
template <class Body>
TerminalThread start_terminal_thread(Body body) {
  try {
    return std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
    });
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
}

}  // namespace

TerminalInputSender& TerminalInputSender::operator=(TerminalInputSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TerminalInputSender::~TerminalInputSender() { close(); }

bool TerminalInputSender::send(std::string bytes) { return try_send(std::move(bytes)) == TerminalSendResult::Sent; }

TerminalSendResult TerminalInputSender::try_send(std::string bytes) {
  if (!state_) return TerminalSendResult::Ended;
  {
    const auto waiting = state_->waiting.lock();
    if (waiting->receiver_gone || waiting->sender_gone) return TerminalSendResult::Ended;
    if (waiting->buffers.size() >= waiting->capacity) return TerminalSendResult::Full;
    waiting->buffers.push_back(std::move(bytes));
  }
  state_->readable.notify_one();
  return TerminalSendResult::Sent;
}

void TerminalInputSender::close() {
  if (!state_) return;
  close_sending_end(*state_);
  state_.reset();
}

TerminalInputReceiver& TerminalInputReceiver::operator=(TerminalInputReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) close_receiving_end(*state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

TerminalInputReceiver::~TerminalInputReceiver() {
  if (state_) close_receiving_end(*state_);
}

std::optional<std::string> TerminalInputReceiver::receive() {
  if (!state_) return std::nullopt;
  auto waiting = state_->waiting.lock();
  waiting.wait(state_->readable,
               [](const TerminalInputState::Waiting& now) { return !now.buffers.empty() || now.sender_gone; });
  if (waiting->buffers.empty()) return std::nullopt;
  std::string next = std::move(waiting->buffers.front());
  waiting->buffers.pop_front();
  return next;
}

std::pair<TerminalInputSender, TerminalInputReceiver> make_terminal_input_channel() {
  auto state = std::make_shared<TerminalInputState>();
  return {TerminalInputSender(state), TerminalInputReceiver(state)};
}

std::pair<TerminalInputSender, TerminalInputReceiver> make_terminal_input_channel(std::size_t capacity) {
  auto state = std::make_shared<TerminalInputState>();
  state->waiting.lock()->capacity = capacity;
  return {TerminalInputSender(state), TerminalInputReceiver(state)};
}

std::shared_ptr<TerminalProcessTree> child_process_tree(common::os::Child child) {
  return std::make_shared<ChildProcessTree>(std::move(child));
}

void pump_terminal_input(TerminalInputReceiver input, common::os::UniqueFd writer) {
  // A reader that went away is a failed write here, never the end of the
  // process: SIGPIPE is held back on this thread, and one it raised is
  // taken before the old mask returns.
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &broken_pipe, &previous);
  int failure = 0;
  while (auto buffer = input.receive()) {
    // A descriptor keeps nothing back, so a whole write leaves nothing to flush.
    if ((failure = write_whole_buffer(writer.get(), *buffer)) != 0) break;
  }
  if (failure == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec no_wait{};
    while (::sigtimedwait(&broken_pipe, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Both ends go with `input` and `writer`: later input finds the channel closed.
}

void await_terminal_exit(std::shared_ptr<TerminalExitRecorder> session, std::shared_ptr<TerminalProcessTree> child) {
  ExitData status = child->wait_process_tree();
  // What the terminal's program started must not outlive it.
  child->kill_process_tree();
  session->record_terminal_exit(std::move(status));
}

TerminalThread spawn_terminal_input_writer(TerminalInputReceiver input, common::os::UniqueFd writer) {
  return start_terminal_thread([input = std::move(input), writer = std::move(writer)]() mutable {
    pump_terminal_input(std::move(input), std::move(writer));
  });
}

TerminalThread spawn_terminal_output_reader(TerminalOutputPump pump, common::os::UniqueFd reader) {
  return start_terminal_thread(
      [pump = std::move(pump), reader = std::move(reader)]() mutable { pump(std::move(reader)); });
}

TerminalThread spawn_terminal_exit_waiter(std::shared_ptr<TerminalExitRecorder> session,
                                          std::shared_ptr<TerminalProcessTree> child) {
  return start_terminal_thread([session = std::move(session), child = std::move(child)]() mutable {
    await_terminal_exit(std::move(session), std::move(child));
  });
}

}  // namespace brackmoor::files
