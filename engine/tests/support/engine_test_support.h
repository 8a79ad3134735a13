// Shared pieces of the engine's component tests: a real run time, bounded
// waits, a link whose outgoing queue the test holds in place of the writer,
// the shell's end of two pipes, and the log folder of this test process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/tests/async_test_support.h"
#include "common/json/json.h"
#include "engine/desktop_link.h"
#include "engine/engine_log.h"

namespace brackmoor::engine::testing {

namespace bj = boost::json;
namespace async = common::async;

using common::async::testing::eventually;
using common::async::testing::is_ready;
using common::async::testing::kWaitBound;

/// Waits on a thread outside the run time until `condition()` holds; false
/// once kWaitBound passed.
template <class Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// Waits at most kWaitBound for `future` and returns its result.
template <class T>
T finish(std::future<T>& future) {
  if (future.wait_for(kWaitBound) != std::future_status::ready) {
    throw std::runtime_error("task did not finish in time");
  }
  return future.get();
}
template <class T>
T finish(std::future<T>&& future) {
  return finish(future);
}

/// A closed peer must show as a write error, not end the test process. The
/// run time already ignores SIGPIPE (Asio does when an io_context is made);
/// the tests say so themselves rather than lean on that.
inline void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

/// Parses one line the engine wrote (its line feed is whitespace).
inline bj::value parse_line(std::string_view line) {
  auto parsed = common::json::parse(line);
  if (!parsed) throw std::runtime_error("not one JSON value: " + std::string(line.substr(0, 200)));
  return std::move(*parsed);
}

/// A link built directly over an outgoing queue whose receiving end the test
/// holds, so that nothing drains it unless the test does.
struct HeldLink {
  /// A fresh link over a queue of the link's own capacity.
  HeldLink() {
    auto [sender, receiver] = async::make_bounded_queue<OutgoingFrame>(kOutgoingFrames);
    link = std::make_shared<DesktopLink>(std::move(sender));
    frames.emplace(std::move(receiver));
  }

  /// Takes every queued frame's line, returning its permits.
  std::vector<std::string> take_lines() {
    std::vector<std::string> lines;
    while (auto frame = frames->try_pop()) lines.push_back(std::move(frame->bytes));
    return lines;
  }

  /// The link under test.
  DesktopLinkPtr link;
  /// The outgoing queue's receiving end; reset it to play a writer that is gone.
  std::optional<async::QueueReceiver<OutgoingFrame>> frames;
};

/// The shell's end of the link: the engine reads one pipe and writes the other.
class ShellPeer {
 public:
  /// Two fresh pipes, one for each direction.
  ShellPeer() {
    ignore_sigpipe();
    int to_engine[2];
    int from_engine[2];
    if (::pipe2(to_engine, O_CLOEXEC) != 0 || ::pipe2(from_engine, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    engine_input_ = to_engine[0];
    to_engine_ = to_engine[1];
    from_engine_ = from_engine[0];
    engine_output_ = from_engine[1];
  }
  ShellPeer(const ShellPeer&) = delete;
  ShellPeer& operator=(const ShellPeer&) = delete;
  ~ShellPeer() {
    for (int fd : {engine_input_, engine_output_, to_engine_, from_engine_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  /// The descriptor the engine reads; the caller takes it over.
  int take_engine_input() { return std::exchange(engine_input_, -1); }
  /// The descriptor the engine writes; the caller takes it over.
  int take_engine_output() { return std::exchange(engine_output_, -1); }

  /// Writes the bytes; false when the engine has closed its input.
  bool send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(to_engine_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) return false;
      if (n <= 0) throw std::runtime_error("write to the engine failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  /// Writes one message as a compact line.
  bool send(const bj::object& message) { return send_raw(common::json::to_string(message) + "\n"); }

  /// The next line the engine wrote, its line feed included; none at the end
  /// of its output. Throws when nothing arrives within kWaitBound.
  std::optional<std::string> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
      auto feed = buffer_.find('\n');
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed + 1);
        buffer_.erase(0, feed + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{from_engine_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        throw std::runtime_error("no line from the engine in time");
      }
      char chunk[65536];
      ssize_t n = ::read(from_engine_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("read from the engine failed");
      if (n == 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  /// The next message the engine wrote; throws at the end of its output.
  bj::value read_message() {
    auto line = read_line();
    if (!line) throw std::runtime_error("the engine's output ended");
    return parse_line(*line);
  }

  /// Ends the engine's input.
  void close_input() { ::close(std::exchange(to_engine_, -1)); }
  /// Stops reading the engine's output, so its next write fails.
  void close_output() { ::close(std::exchange(from_engine_, -1)); }

 private:
  int engine_input_ = -1;
  int engine_output_ = -1;
  int to_engine_ = -1;
  int from_engine_ = -1;
  std::string buffer_;
};

/// The version text the tests' log is set up with.
inline constexpr std::string_view kLogVersionText = "1.2.3-beta+5 (x64)";

/// The profile folder of this process's log, set up on first use (the log
/// can be set up once per process). Removed when the process ends.
inline const std::filesystem::path& log_profile() {
  struct Profile {
    Profile() {
      std::string pattern = (std::filesystem::temp_directory_path() / "engine-tests-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      path = pattern;
      init_engine_log(path, kLogVersionText);
    }
    ~Profile() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static Profile profile;
  return profile.path;
}

/// The current log file of this process.
inline std::filesystem::path log_file() { return log_profile() / "logs" / "agent-service.log"; }

/// The records written to the log from its construction on.
class LogWatch {
 public:
  /// Watches from the log's current end.
  LogWatch() : offset_(current_size()) {}

  /// Every record since construction, parsed.
  std::vector<bj::object> records() const {
    std::ifstream in(log_file(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file set aside meanwhile was replaced by a fresh one.
    std::size_t from = text.size() >= offset_ ? offset_ : 0;
    std::vector<bj::object> out;
    std::size_t start = from;
    while (start < text.size()) {
      std::size_t feed = text.find('\n', start);
      if (feed == std::string::npos) break;
      out.push_back(parse_line(std::string_view(text).substr(start, feed + 1 - start)).as_object());
      start = feed + 1;
    }
    return out;
  }

  /// The (event, reason) pairs since construction.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : records()) {
      out.emplace_back(std::string(common::json::string_member(record, "event").value_or("")),
                       std::string(common::json::string_member(record, "reason").value_or("")));
    }
    return out;
  }

  /// How often (event, reason) was written since construction.
  std::size_t count(std::string_view event, std::string_view reason) const {
    std::size_t n = 0;
    for (const auto& [e, r] : events()) n += (e == event && r == reason) ? 1 : 0;
    return n;
  }

 private:
  static std::size_t current_size() {
    std::error_code error;
    auto size = std::filesystem::file_size(log_file(), error);
    return error ? 0 : static_cast<std::size_t>(size);
  }

  std::size_t offset_;
};

/// A multi-threaded run time for one test.
class EngineTest : public ::testing::Test {
 protected:
  /// Runs `task` on a strand of its own and blocks until it ends.
  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  void run(Task<void> task) { runtime.block_on(std::move(task)); }

  /// Starts `task` on a strand of its own; the future carries its result.
  template <class T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(runtime.make_strand(), std::move(task), boost::asio::use_future);
  }

  /// The run time; destroyed last, after the fixture's members.
  common::async::Runtime runtime{common::async::RuntimeOptions{.io_threads = 4, .blocking_threads = 4}};
};

}  // namespace brackmoor::engine::testing
