#include "engine/native_helpers/native_helpers.h"

#include "common/async/timeouts.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/os/child.h"
#include "common/os/orphans.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::engine::native_helpers_unit {

namespace native_helper_run {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::async::Task;
using common::os::Child;
using common::os::reap_orphaned_members;

/// The compact text's room asks run a few bytes past the written length (a
/// number's widest form), so this much spare capacity keeps the encoded
/// request in the one buffer that is wiped.
constexpr std::size_t kEncodeSlack = 64;
/// The reply buffer starts this large and grows fourfold up to the mode's
/// limit: few copies of a large picture, each wiped as it is left. An icon
/// or a key mostly fits the first room, and the whole capacity is wiped at
/// the end, so it stays small.
constexpr std::size_t kFirstReplyRoom = 4 * 1024;
/// How long members of a killed helper's group may take to die before the
/// sweep that reaps them gives up (SIGKILL has been sent to all of them).
constexpr auto kOrphanSweepBound = std::chrono::seconds(5);
constexpr auto kOrphanSweepStep = std::chrono::milliseconds(1);

/// One side of the exchange failed; the other side is abandoned at once.
struct HelperExchangeFailure {
  const char* text;
};

bool is_abort(const boost::system::error_code& error) { return error == asio::error::operation_aborted; }

/// Pipes this large carry a picture in a few dozen rounds instead of a
/// thousand; the kernel gives a pipe its pages only as bytes arrive.
constexpr int kWidePipeBytes = 1024 * 1024;

void widen_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kWidePipeBytes); }

/// Sweeps the group until its members are reaped or the bound passes.
Task<void> settle_orphaned_members(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + kOrphanSweepBound;
  while (!reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
    co_await common::async::sleep_for(kOrphanSweepStep);
  }
}

/// The running helper: its group is killed and its leader reaped when this
/// goes, also when the request is abandoned; members left over are then
/// swept in the background.
class HelperChild {
 public:
  HelperChild(Child child, asio::any_io_executor executor)
      : child_(std::move(child)), executor_(std::move(executor)) {}
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  ~HelperChild() {
    if (!child_) return;
    const pid_t group = child_->id();
    child_.reset();
    if (!reap_orphaned_members(group)) asio::co_spawn(executor_, settle_orphaned_members(group), asio::detached);
  }

  Child& child() { return *child_; }

  /// SIGKILL to the whole group, then waits for the leader, reaps it and
  /// sweeps the members it left; errors of the wait are ignored.
  Task<void> end() {
    const pid_t group = child_->id();
    child_->kill_tree(SIGKILL);
    try {
      (void)co_await child_->wait();
    } catch (const boost::system::system_error& error) {
      if (is_abort(error.code())) throw;
    }
    child_.reset();
    co_await settle_orphaned_members(group);
  }

 private:
  std::optional<Child> child_;
  asio::any_io_executor executor_;
};

/// End of input tells the helper the request is complete; false when the
/// close failed.
bool end_helper_input(Child::Pipe& input) {
  boost::system::error_code error;
  input.close(error);
  return !error;
}

Task<void> write_helper_request(Child::Pipe input, std::string_view request) {
  if (!request.empty()) {
    auto [written_error, written] =
        co_await asio::async_write(input, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (is_abort(written_error)) throw boost::system::system_error(written_error);
    if (written_error || written != request.size()) throw HelperExchangeFailure{kHelperInputFailedText};
  }
  if (!end_helper_input(input)) throw HelperExchangeFailure{kHelperInputFailedText};
}

/// Writes what the pipe takes of `request` now, without waiting (the pipe is
/// non-blocking): the bytes written, or nullopt when the write failed.
std::optional<std::size_t> write_without_waiting(Child::Pipe& input, std::string_view request) {
  std::size_t written = 0;
  while (written < request.size()) {
    const ssize_t n = ::write(input.native_handle(), request.data() + written, request.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return std::nullopt;
    }
  }
  return written;
}

/// Makes room in `reply` for more bytes without leaving a copy behind: the
/// old buffer is wiped before it is released.
void grow_reply(std::string& reply, std::size_t most) {
  std::string larger;
  larger.reserve(std::min(most, std::max(kFirstReplyRoom, reply.capacity() * 4)));
  larger.append(reply);
  common::crypto::wipe_string(reply);
  reply.swap(larger);
}

Task<void> read_helper_reply(Child::Pipe output, std::size_t limit, std::string& reply) {
  const std::size_t most = limit + 1;
  for (;;) {
    if (reply.size() == reply.capacity()) grow_reply(reply, most);
    const std::size_t held = reply.size();
    const std::size_t room = std::min(reply.capacity(), most) - held;
    // The spare capacity becomes readable without being filled first.
    reply.resize_and_overwrite(held + room, [](char*, std::size_t count) { return count; });
    auto [error, got] = co_await output.async_read_some(asio::buffer(reply.data() + held, room),
                                                        asio::as_tuple(asio::use_awaitable));
    reply.resize_and_overwrite(held + got, [](char*, std::size_t count) { return count; });
    if (error == asio::error::eof) co_return;
    if (is_abort(error)) throw boost::system::system_error(error);
    if (error) throw HelperExchangeFailure{kHelperOutputUnreadableText};
    if (reply.size() > limit) throw HelperExchangeFailure{kHelperReplyTooLargeText};
  }
}

/// Reads the reply alone, the request being written in full already.
Task<const char*> read_only(Child::Pipe output, std::size_t reply_limit, std::string& reply) {
  try {
    co_await read_helper_reply(std::move(output), reply_limit, reply);
  } catch (const HelperExchangeFailure& failure) {
    co_return failure.text;
  }
  co_return nullptr;
}

/// Writes the request while reading the reply; the first side to fail ends
/// the other at once, and its text is the answer (nullptr: both finished).
/// Cancellation from outside ends both and is rethrown. A request the pipe
/// takes at once (every small one) is written before anything waits, and
/// only the reply is then awaited; a write that fails at once is the answer
/// as it would be beside the read.
Task<const char*> write_and_read(Child::Pipe input, Child::Pipe output, const std::string& request,
                                 std::size_t reply_limit, std::string& reply) {
  const auto written = write_without_waiting(input, request);
  if (!written) co_return kHelperInputFailedText;
  if (*written == request.size()) {
    if (!end_helper_input(input)) co_return kHelperInputFailedText;
    co_return co_await read_only(std::move(output), reply_limit, reply);
  }
  const std::string_view rest = std::string_view(request).substr(*written);
  auto executor = co_await asio::this_coro::executor;
  auto [order, write_error, read_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, write_helper_request(std::move(input), rest), asio::deferred),
          asio::co_spawn(executor, read_helper_reply(std::move(output), reply_limit, reply), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The side that ended first decides: the other one was then only cancelled.
  std::exception_ptr first = order[0] == 0 ? write_error : read_error;
  if (!first) first = order[0] == 0 ? read_error : write_error;
  if (!first) co_return nullptr;
  try {
    std::rethrow_exception(first);
  } catch (const HelperExchangeFailure& failure) {
    co_return failure.text;
  }
}

/// The exchange with one running helper: write and read side by side, then
/// the exit status, then the reply's one JSON value.
Task<Result<bj::value>> native_helper_request(Child& child, Child::Pipe input, Child::Pipe output,
                                              const std::string& request, std::size_t reply_limit,
                                              std::string& reply) {
  if (auto failure = co_await write_and_read(std::move(input), std::move(output), request, reply_limit, reply)) {
    co_return std::unexpected(CoreError::service(failure));
  }
  common::os::ExitStatus status;
  try {
    status = co_await child.wait();
  } catch (const boost::system::system_error& error) {
    if (is_abort(error.code())) throw;
    co_return std::unexpected(CoreError::service(kHelperStoppedText));
  }
  // A helper ended by a signal failed as surely as one that exited non-zero.
  if (!status.code && !status.signal) co_return std::unexpected(CoreError::service(kHelperStoppedText));
  if (!status.success()) co_return std::unexpected(CoreError::service(kHelperFailedText));
  auto parsed = common::json::parse(reply);
  if (!parsed) co_return std::unexpected(CoreError::service(kHelperInvalidReplyText));
  co_return std::move(*parsed);
}

/// One permit of the queue, raced against the caller's scope.
Task<Result<common::async::Permit>> take_helper_permit(NativeHelpers& helpers, core::CancelHandle scope) {
  if (helpers.queue().is_closed()) co_return std::unexpected(CoreError::service(kHelperQueueClosedText));
  // A free permit with nobody ahead is taken at once, as the wait for it
  // would end; only a wait is raced against the scope.
  if (auto free = helpers.queue().try_acquire()) co_return std::move(*free);
  try {
    co_return co_await core::run_until_cancelled(std::move(scope), helpers.queue().acquire());
  } catch (const boost::system::system_error&) {
    if (!helpers.queue().is_closed()) throw;
  }
  co_return std::unexpected(CoreError::service(kHelperQueueClosedText));
}

}  // namespace native_helper_run

WipedHelperText::~WipedHelperText() { common::crypto::wipe_string(text); }

NativeHelpers::NativeHelpers(std::filesystem::path executable, std::filesystem::path profile, HelperModeTable rows)
    : executable_(std::move(executable)), profile_(std::move(profile)), rows_(rows) {}

common::Result<NativeHelpersHandle> new_native_helpers(const std::filesystem::path& executable,
                                                       const std::filesystem::path& profile, HelperModeTable rows) {
  std::error_code error;
  // is_regular_file follows a link to its target; a folder does not qualify.
  if (!executable.is_absolute() || !profile.is_absolute() || !std::filesystem::is_regular_file(executable, error)) {
    return std::unexpected(common::CoreError::invalid(kInvalidHelperLocationText));
  }
  return std::make_shared<NativeHelpers>(executable, profile, rows);
}

common::Result<NativeHelpersHandle> new_native_helpers(const std::filesystem::path& executable,
                                                       const std::filesystem::path& profile) {
  return new_native_helpers(executable, profile, kHelperModeRows);
}

common::async::Task<common::Result<boost::json::value>> run_native_helper(NativeHelpersHandle helpers,
                                                                          HelperMode mode,
                                                                          boost::json::value request,
                                                                          core::CancelHandle scope) {
  namespace run = native_helper_run;
  using common::CoreError;
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  auto permit = co_await run::take_helper_permit(*helpers, scope);
  if (!permit) co_return std::unexpected(std::move(permit.error()));

  const HelperModeRow& row = helpers->row(mode);
  const auto size = common::json::measure(request, row.request_limit);
  if (!size) co_return std::unexpected(CoreError::invalid(kHelperRequestTooLargeText));
  WipedHelperText encoded;
  encoded.text.reserve(*size + run::kEncodeSlack);
  common::json::write(encoded.text, request);
  request = nullptr;  // consumed

  common::os::SpawnOptions options;
  options.program = helpers->executable().string();
  options.args = {row.flag};
  options.stdin_mode = common::os::Stdio::Pipe;
  options.stdout_mode = common::os::Stdio::Pipe;
  options.stderr_mode = common::os::Stdio::Null;
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned from this run-time thread, which lives as long as the engine.
  auto started = common::os::Child::spawn(executor, options);
  if (!started) co_return std::unexpected(CoreError::service(kHelperLaunchFailedText));
  WipedHelperText reply;
  run::HelperChild helper(std::move(*started), executor);
  auto input = helper.child().take_stdin();
  if (!input) co_return std::unexpected(CoreError::service(kHelperInputUnavailableText));
  auto output = helper.child().take_stdout();
  if (!output) co_return std::unexpected(CoreError::service(kHelperOutputUnavailableText));
  // Large requests and replies (pictures) pass in far fewer rounds through
  // pipes of 1 MiB; a smaller system limit simply keeps the default size.
  if (row.wide_pipes) {
    run::widen_pipe(input->native_handle());
    run::widen_pipe(output->native_handle());
  }

  // The time limit counts from the start; the exchange races the caller's scope within it.
  auto exchange = run::native_helper_request(helper.child(), std::move(*input), std::move(*output), encoded.text,
                                             row.reply_limit, reply.text);
  auto raced = co_await common::async::with_timeout(core::run_until_cancelled(scope, std::move(exchange)),
                                                    row.time_limit);
  co_await helper.end();
  if (!raced) co_return std::unexpected(CoreError::service(kHelperTimedOutText));
  if (!*raced && raced->error().kind() == common::CoreErrorKind::Cancelled) {
    co_return std::unexpected(core::cancelled_error(scope));
  }
  co_return std::move(*raced);
}

}  // namespace brackmoor::engine::native_helpers_unit
