#include "git/process/git_process.h"

#include "common/async/run_until_cancelled.h"
#include "common/crypto/crypto.h"
#include "common/async/timeouts.h"
#include "common/os/child.h"
#include "common/os/orphans.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <signal.h>

#include <array>
#include <tuple>

namespace brackmoor::git {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using common::async::Task;
using common::os::Child;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr auto kOrphanSweepStep = std::chrono::milliseconds(10);
constexpr auto kOrphanSweepBound = std::chrono::seconds(5);

Task<void> settle_orphaned_members(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + kOrphanSweepBound;
  while (!common::os::reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
    co_await common::async::sleep_for(kOrphanSweepStep);
  }
}

/// Owns the child: whenever the run is left (an abandoned run included) the
/// whole group gets SIGKILL, the leader is reaped and the members it left
/// are swept, in the background when they are still dying.
class RunGuard {
 public:
  RunGuard(Child child, asio::any_io_executor executor) : child_(std::move(child)), executor_(std::move(executor)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    const pid_t group = child_->id();
    child_.reset();
    if (!common::os::reap_orphaned_members(group)) {
      asio::co_spawn(executor_, settle_orphaned_members(group), asio::detached);
    }
  }
  Child& child() { return *child_; }

 private:
  std::optional<Child> child_;
  asio::any_io_executor executor_;
};

/// The stream's bytes; a stream that passes its limit or cannot be read
/// trips `failed`, which ends the whole collection.
Task<std::string> read_stream(Child::Pipe& pipe, std::size_t limit, const common::async::CancellationToken& failed) {
  std::string data;
  std::array<char, kReadChunk> chunk{};
  while (true) {
    auto [error, got] = co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) co_return data;
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error || data.size() + got > limit) {
      failed.cancel();
      co_return std::string();
    }
    data.append(chunk.data(), got);
  }
}

/// The leader's exit, seen before it is reaped; the group is then killed so
/// that what it left behind cannot hold the pipes open.
/// A wait that fails for another reason than its own abandonment trips
/// `unreadable`, which ends the collection as a stream failure does.
Task<common::os::ExitStatus> wait_for_leader(Child& child, const common::async::CancellationToken& unreadable) {
  std::optional<common::os::ExitStatus> status;
  try {
    status = co_await child.wait();
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
  }
  child.kill_tree(SIGKILL);
  if (!status) {
    unreadable.cancel();
    co_return common::os::ExitStatus{};
  }
  co_return *status;
}

struct Collected {
  std::string out;
  std::string err;
  common::os::ExitStatus status;
};

Task<Collected> collect(Child& child, Child::Pipe& out, Child::Pipe& err, std::size_t limit,
                        const common::async::CancellationToken& failed,
                        const common::async::CancellationToken& unreadable) {
  auto [out_bytes, err_bytes, status] = co_await (read_stream(out, limit, failed) && read_stream(err, limit, failed) &&
                                                  wait_for_leader(child, unreadable));
  co_return Collected{std::move(out_bytes), std::move(err_bytes), status};
}

/// SIGKILL to the group and the leader's exit awaited; its status is not
/// needed any more.
Task<void> terminate(Child& child) {
  child.kill_tree(SIGKILL);
  try {
    (void)co_await child.wait();
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace

Task<GitResult<GitProcessOutput>> run_git_process(GitProcessRequest request, common::async::CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return std::unexpected(GitError::cancelled());
  auto executor = co_await asio::this_coro::executor;

  common::os::SpawnOptions options;
  options.program = request.program.string();
  options.args = std::move(request.arguments);
  options.stdin_mode = common::os::Stdio::Null;
  options.stdout_mode = common::os::Stdio::Pipe;
  options.stderr_mode = common::os::Stdio::Pipe;
  options.inherit_environment = false;
  for (const auto& [name, value] : request.environment.entries()) options.set_environment.emplace_back(name, value);
  request.environment.wipe();
  options.working_directory = request.working_folder;
  auto spawned = Child::spawn(executor, options);
  for (auto& entry : options.set_environment) common::crypto::wipe_string(entry.second);
  if (!spawned) co_return git_failure(kUnableToStartGitText);

  RunGuard guard(std::move(*spawned), executor);
  auto out = guard.child().take_stdout();
  auto err = guard.child().take_stderr();
  if (!out || !err) co_return git_failure(kCaptureOutputText);

  enum class Ending { Normal, Cancelled, TimedOut, Overflow, Unreadable };
  Ending ending = Ending::Normal;
  std::optional<Collected> collected;
  common::async::CancellationToken stream_failed;
  common::async::CancellationToken status_unreadable;
  // Either failure ends the collection at once.
  const auto failure = stream_failed.linked_child(status_unreadable);
  auto raced = co_await common::async::run_until_cancelled(
      cancel, common::async::with_timeout(
                  common::async::run_until_cancelled(failure, collect(guard.child(), *out, *err, request.output_limit,
                                                                      stream_failed, status_unreadable)),
                  request.time_limit));
  if (!raced) {
    ending = Ending::Cancelled;
  } else if (!*raced) {
    ending = Ending::TimedOut;
  } else if (status_unreadable.is_cancelled()) {
    ending = Ending::Unreadable;
  } else if (!**raced || stream_failed.is_cancelled()) {
    // A stream that failed just before the rest finished still fails the run.
    ending = Ending::Overflow;
  } else {
    collected = std::move(***raced);
  }
  if (ending != Ending::Normal) {
    co_await terminate(guard.child());
    if (ending == Ending::Cancelled) co_return std::unexpected(GitError::cancelled());
    if (ending == Ending::TimedOut) co_return std::unexpected(GitError::timed_out());
    if (ending == Ending::Unreadable) co_return git_failure(kProcessStatusText);
    co_return git_failure(kOutputLimitText);
  }
  GitProcessOutput output{std::move(collected->out), std::move(collected->err), collected->status.code};
  co_return output;
}

}  // namespace brackmoor::git
