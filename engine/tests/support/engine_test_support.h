// Shared pieces of the engine's component tests: a real run time, bounded
// waits, a link whose outgoing queue the test holds in place of the writer,
// the shell's end of two pipes, and the log folder of this test process.
#pragma once

#include "app-core/core/core_effect.h"
#include "common/async/bounded_queue.h"
#include "common/async/tests/support/async_test_support.h"
#include "engine/link/desktop_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::engine::testing {

/// The reply text of a request after the core was left unhealthy, written
/// out so that tests check the text itself.
inline const std::string kUnhealthy =
    "An internal error left the agent service unable to continue safely. The latest changes may not have "
    "been saved.";

/// The member names of a log record, in order.
std::vector<std::string> keys_of(const boost::json::object& record);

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
void ignore_sigpipe();

/// Parses one line the engine wrote (its line feed is whitespace).
bj::value parse_line(std::string_view line);

/// What `print` wrote, and the exit code it answered.
struct Printed {
  int code = 0;
  std::string text;
};
Printed printed_by(int (*print)(std::FILE*));

/// A host action's outcome written out: "value <json>" or "error <debug form>".
std::string outcome_text(const Result<core::HostActionOutcome>& outcome);

/// A link built directly over an outgoing queue whose receiving end the test
/// holds, so that nothing drains it unless the test does.
struct HeldLink {
  /// A fresh link over a queue of the link's own capacity.
  HeldLink();

  /// Takes every queued frame's line, returning its permits.
  std::vector<std::string> take_lines();

  /// The link under test.
  DesktopLinkPtr link;
  /// The outgoing queue's receiving end; reset it to play a writer that is gone.
  std::optional<async::QueueReceiver<OutgoingFrame>> frames;
};

/// The shell's end of the link: the engine reads one pipe and writes the other.
class ShellPeer {
 public:
  /// Two fresh pipes, one for each direction.
  ShellPeer();
  ShellPeer(const ShellPeer&) = delete;
  ShellPeer& operator=(const ShellPeer&) = delete;
  /// Closes every end still held.
  ~ShellPeer();

  /// The descriptor the engine reads; the caller takes it over.
  int take_engine_input() { return std::exchange(engine_input_, -1); }
  /// The descriptor the engine writes; the caller takes it over.
  int take_engine_output() { return std::exchange(engine_output_, -1); }

  /// Writes the bytes; false when the engine has closed its input.
  bool send_raw(std::string_view bytes);
  /// Writes one message as a compact line.
  bool send(const bj::object& message);

  /// The next line the engine wrote, its line feed included; none at the end
  /// of its output. Throws when nothing arrives within kWaitBound.
  std::optional<std::string> read_line();
  /// The next message the engine wrote; throws at the end of its output.
  bj::value read_message();

  /// Ends the engine's input.
  void close_input();
  /// Stops reading the engine's output, so its next write fails.
  void close_output();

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
const std::filesystem::path& log_profile();

/// The current log file of this process.
std::filesystem::path log_file();

/// The records written to the log from its construction on.
class LogWatch {
 public:
  /// Watches from the log's current end.
  LogWatch();

  /// Every record since construction, parsed.
  std::vector<bj::object> records() const;

  /// The (event, reason) pairs since construction.
  std::vector<std::pair<std::string, std::string>> events() const;

  /// How often (event, reason) was written since construction.
  std::size_t count(std::string_view event, std::string_view reason) const;

 private:
  std::size_t offset_;
};

/// A multi-threaded run time for one test.
class EngineTest : public common::async::testing::AsyncTest {
 protected:
  /// Starts `task` on a strand of its own; the future carries its result.
  template <class T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(runtime.make_strand(), std::move(task), boost::asio::use_future);
  }
};

}  // namespace brackmoor::engine::testing
