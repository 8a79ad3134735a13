#include "files/terminal/pty_process.h"

#include "common/os/child.h"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

namespace brackmoor::files {

namespace {

using common::os::UniqueFd;

constexpr const char* kPtyTermName = "TERM";
constexpr const char* kPtyTermValue = "xterm-256color";
constexpr const char* kPtyColorTermName = "COLORTERM";
constexpr const char* kPtyColorTermValue = "truecolor";

/// The one thread every terminal program is started from. A child dies with
/// the thread that started it, so that thread must live as long as this
/// process: it is never ended, nor is the context that owns the children's
/// descriptors (it is never run; the waits block on their own).
class PtyStarter {
 public:
  static PtyStarter& instance() {
    static PtyStarter* const starter = new PtyStarter();
    return *starter;
  }

  boost::asio::io_context& context() { return context_; }

  /// Runs `work` on the starter thread and waits for it.
  template <class Result>
  Result run(std::function<Result()> work) {
    // Shared with the queue: the starter may still be inside the task when
    // the caller has its result and returns.
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto result = task->get_future();
    queue_.lock()->emplace_back([task] { (*task)(); });
    ready_.notify_one();
    return result.get();
  }

 private:
  PtyStarter() {
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> next;
      {
        auto queue = queue_.lock();
        queue.wait(ready_, [](const auto& waiting) { return !waiting.empty(); });
        next = std::move(queue->front());
        queue->pop_front();
      }
      next();
    }
  }

  boost::asio::io_context context_;
  common::async::Guarded<std::deque<std::function<void()>>> queue_;
  std::condition_variable ready_;  ///< with `queue_`: work is waiting
};

/// A new terminal pair: the controlling side and the program's side, both
/// close-on-exec, neither ever this process's controlling terminal.
std::expected<std::pair<UniqueFd, UniqueFd>, std::error_code> open_pty_pair(std::uint16_t columns, std::uint16_t rows) {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!controller) return std::unexpected(common::os::last_error());
  if (::grantpt(controller.get()) != 0 || ::unlockpt(controller.get()) != 0) {
    return std::unexpected(common::os::last_error());
  }
  UniqueFd program_side(::ioctl(controller.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!program_side) return std::unexpected(common::os::last_error());
  const winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(controller.get(), TIOCSWINSZ, &size) != 0) return std::unexpected(common::os::last_error());
  return std::pair{std::move(controller), std::move(program_side)};
}

/// TERM and COLORTERM for a terminal that speaks xterm's colours, each
/// unless the request's own variables name it.
std::vector<std::pair<std::string, std::string>> pty_terminal_overrides(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  const auto named = [&](std::string_view name) {
    return std::any_of(environment.begin(), environment.end(), [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::pair<std::string, std::string>> variables;
  if (!named(kPtyTermName)) variables.emplace_back(kPtyTermName, kPtyTermValue);
  if (!named(kPtyColorTermName)) variables.emplace_back(kPtyColorTermName, kPtyColorTermValue);
  return variables;
}

std::expected<UniqueFd, std::error_code> pty_copy_of(const UniqueFd& fd) {
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(common::os::last_error());
  return copy;
}

std::expected<PtyProcess, std::error_code> start_on_pty(const PtyCommand& command, boost::asio::io_context& context) {
  auto terminal = open_pty_pair(command.columns, command.rows);
  if (!terminal) return std::unexpected(terminal.error());
  auto& [controller, program_side] = *terminal;
  // Non-blocking, for the writer above all: a write blocked on a full
  // terminal would never return once the program is gone, while a wait
  // for room sees the hang-up. The copies below share the flag.
  const int flags = ::fcntl(controller.get(), F_GETFL);
  if (flags < 0 || ::fcntl(controller.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(common::os::last_error());
  }
  auto reader = pty_copy_of(controller);
  if (!reader) return std::unexpected(reader.error());
  auto writer = pty_copy_of(controller);
  if (!writer) return std::unexpected(writer.error());

  common::os::SpawnOptions options;
  options.program = command.program;
  options.args = command.arguments;
  options.inherit_environment = command.inherit_environment;
  // The removals come after TERM and COLORTERM are set, so a removed one
  // stays out unless the request sets it again.
  options.remove_environment = command.remove;
  for (auto& variable : pty_terminal_overrides(command.environment)) {
    if (std::find(command.remove.begin(), command.remove.end(), variable.first) == command.remove.end()) {
      options.set_environment.push_back(std::move(variable));
    }
  }
  // Set last, a later pair over an earlier one.
  options.set_environment.insert(options.set_environment.end(), command.environment.begin(), command.environment.end());
  options.working_directory = command.folder;
  options.terminal = program_side.get();
  auto child = common::os::Child::spawn(context.get_executor(), options);
  // The program holds its side now: once every holder is gone, reads of
  // the controlling side end with EIO.
  program_side.reset();
  if (!child) return std::unexpected(child.error());

  PtyProcess process;
  process.pid = child->id();
  process.tree = child_process_tree(std::move(*child));
  process.reader = std::move(*reader);
  process.writer = std::move(*writer);
  process.resizer = std::make_shared<PtyResizer>(std::move(controller));
  return process;
}

}  // namespace

std::expected<void, std::error_code> PtyResizer::resize(std::uint16_t columns, std::uint16_t rows) {
  auto controller = controller_.lock();
  const winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(controller->get(), TIOCSWINSZ, &size) != 0) return std::unexpected(common::os::last_error());
  return {};
}

std::expected<PtyProcess, std::error_code> spawn_pty_process(const PtyCommand& command) {
  PtyStarter& starter = PtyStarter::instance();
  return starter.run<std::expected<PtyProcess, std::error_code>>(
      [&command, &starter] { return start_on_pty(command, starter.context()); });
}

}  // namespace brackmoor::files
