// A provider program's standard output, captured within its limits. The
// capture polls the cancellation and the deadline before every step and
// sleeps only on readiness waits, so nothing it read is ever lost to a race.
#include "providers/claude_cli/cli_capture.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/os/child.h"
#include "common/text/text.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace asio = boost::asio;
using common::async::CancellationToken;
using common::async::Task;
using common::os::Child;
using common::os::ExitStatus;
using Clock = std::chrono::steady_clock;
using CaptureResult = std::expected<std::string, std::string>;

/// The capture's child: however the capture ends, also when it is abandoned
/// at a wait, its group is killed and reaped without blocking a thread.
class CapturedChild {
 public:
  CapturedChild(asio::any_io_executor executor, Child child) : executor_(std::move(executor)), child_(std::move(child)) {}
  CapturedChild(const CapturedChild&) = delete;
  CapturedChild& operator=(const CapturedChild&) = delete;
  ~CapturedChild() { let_child_group_go(executor_, std::move(child_)); }

  Child& get() { return child_; }

 private:
  asio::any_io_executor executor_;
  Child child_;
};

/// Now plus `limit`; none when the sum does not fit the clock.
std::optional<Clock::time_point> deadline_after(std::chrono::nanoseconds limit) {
  const Clock::time_point now = Clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

bool passed(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

/// True once the pipe has data, its end or an error to report; false when abandoned.
Task<bool> pipe_readable(Child::Pipe& pipe) {
  boost::system::error_code error;
  co_await pipe.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
  co_return error != asio::error::operation_aborted;
}

/// True once the leader's exit, or a failure to wait for it, is known;
/// false when abandoned.
Task<bool> leader_exited(Child& child, std::optional<ExitStatus>& status, bool& wait_failed) {
  try {
    status = co_await child.wait();
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) co_return false;
    wait_failed = true;
  }
  co_return true;
}

/// Sleeps until `ready`, the cancellation or the deadline, whichever comes
/// first; the caller looks at all three again afterwards, cancellation first.
Task<void> wake_on(Task<bool> ready, const CancellationToken& cancel, const std::optional<Clock::time_point>& deadline) {
  if (deadline) {
    (void)co_await common::async::first_ready(cancel.wait_quietly(),
                                              common::async::sleep_for_quietly(*deadline - Clock::now()),
                                              std::move(ready));
  } else {
    (void)co_await common::async::first_ready(cancel.wait_quietly(), std::move(ready));
  }
}

CaptureResult failure(const char* text) { return std::unexpected(std::string(text)); }

}  // namespace

Task<CaptureResult> run_cli_capture(CliCommand command, std::chrono::nanoseconds time_limit, CancellationToken cancel,
                                    std::uint64_t output_limit) {
  if (cancel.is_cancelled()) co_return failure(kCaptureCancelledText);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  common::os::SpawnOptions spawn;
  spawn.program = std::move(command.program);
  spawn.args = std::move(command.arguments);
  spawn.stdin_mode = common::os::Stdio::Null;
  spawn.stdout_mode = common::os::Stdio::Pipe;
  spawn.stderr_mode = common::os::Stdio::Null;
  auto started = Child::spawn(executor, spawn);
  if (!started) co_return failure(kCaptureLaunchFailedText);
  CapturedChild child(executor, std::move(*started));
  std::optional<Child::Pipe> pipe = child.get().take_stdout();
  if (!pipe) co_return failure(kCaptureNoStdoutText);
  boost::system::error_code mode_error;
  pipe->non_blocking(true, mode_error);
  if (mode_error) co_return failure(kCaptureReadFailedText);
  const std::optional<Clock::time_point> deadline = deadline_after(time_limit);

  std::string output;
  std::array<char, kCaptureReadBytes> chunk{};
  for (;;) {
    if (cancel.is_cancelled()) co_return failure(kCaptureCancelledText);
    if (passed(deadline)) co_return failure(kCaptureTimedOutText);
    boost::system::error_code error;
    const std::size_t count = pipe->read_some(asio::buffer(chunk), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      co_await wake_on(pipe_readable(*pipe), cancel, deadline);
      continue;
    }
    if (error == asio::error::eof) break;
    if (error) co_return failure(kCaptureReadFailedText);
    // `output` never holds more than the limit, so the difference cannot wrap.
    if (count > output_limit - output.size()) co_return failure(kCaptureOutputTooLargeText);
    output.append(chunk.data(), count);
  }
  pipe.reset();

  std::optional<ExitStatus> status;
  bool wait_failed = false;
  for (;;) {
    if (cancel.is_cancelled()) co_return failure(kCaptureCancelledText);
    if (passed(deadline)) co_return failure(kCaptureTimedOutText);
    if (wait_failed) co_return failure(kCaptureWaitFailedText);
    if (!status) status = child.get().try_wait();
    if (status) break;
    co_await wake_on(leader_exited(child.get(), status, wait_failed), cancel, deadline);
  }
  if (!status->success()) co_return failure(kCaptureCommandFailedText);
  if (common::text::is_valid_utf8(output)) co_return output;
  co_return common::text::to_valid_utf8_lossy(output);
}

}  // namespace brackmoor::providers
