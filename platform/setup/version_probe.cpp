/*
 * Starts one program with `--version` and turns its output, its exit and the time it takes into a
 * single result. The cancel flag, the lock and the path are checked first, so a refusal starts
 * nothing. ProbeProcess then owns the child while `read_version` runs under a time limit, raced
 * against the cancel flag. That owner goes before the flag and lock are checked again, so the
 * process group has been killed before a result is returned. Failures travel as result values,
 * except for aborted operations, which are thrown on to whoever cancelled them.
 */
#include "platform/setup/version_probe.h"

#include "common/async/timeouts.h"
#include "common/os/child.h"
#include "common/os/orphans.h"
#include "common/text/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <signal.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <utility>

namespace brackmoor::platform {
namespace {

namespace asio = boost::asio;
using common::async::Task;
using common::os::Child;

constexpr const char* kNotAnExecutable = "Choose an installed native executable.";
constexpr const char* kNotStarted = "The installed command could not be checked.";
constexpr const char* kNoOutput = "Version output unavailable.";
constexpr const char* kTooMuchOutput = "Version output exceeded its limit.";
constexpr const char* kStoppedUnexpectedly = "Version command stopped unexpectedly.";
constexpr const char* kCommandFailed = "Version command failed.";

constexpr const char* kVersionArgument = "--version";
// A program that reads these runs as a Node.js script or with the user's
// Node.js options instead of answering for itself.
constexpr std::array<const char*, 3> kDroppedVariables{"ELECTRON_RUN_AS_NODE", "NODE_OPTIONS", "NODE_PATH"};

// How long the members of a killed group may take to die before the
// background sweep that reaps them gives up (each was sent SIGKILL).
constexpr auto kOrphanSweepBound = std::chrono::seconds(5);
constexpr auto kOrphanSweepStep = std::chrono::milliseconds(1);

// Tries at least once, then about every millisecond until nothing is left or the bound has passed.
// Sleeping between tries leaves the executor free for other work.
Task<void> sweep_orphaned_members(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + kOrphanSweepBound;
  while (!common::os::reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
    co_await common::async::sleep_for(kOrphanSweepStep);
  }
}

// The running probe: its whole group is killed and its leader reaped when
// this goes, on every path, also when the probe is abandoned; members that
// are still dying are then reaped in the background.
class ProbeProcess {
 public:
  ProbeProcess(Child child, asio::any_io_executor executor)
      : child_(std::move(child)), executor_(std::move(executor)) {}
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;
  ~ProbeProcess() {
    // Taken first, because `child_` is empty after the reset and the group id is still needed
    // below.
    const pid_t group = child_->id();
    child_->kill_tree(SIGKILL);
    child_.reset();
    // A destructor cannot wait, so it tries once and leaves the rest to a detached coroutine. That
    // one holds only the id, by value, and may outlive this object.
    if (!common::os::reap_orphaned_members(group)) {
      asio::co_spawn(executor_, sweep_orphaned_members(group), asio::detached);
    }
  }

  Child& child() { return *child_; }

 private:
  // Optional so that the destructor can end the child between the kill and the sweep, not after
  // its body.
  std::optional<Child> child_;
  asio::any_io_executor executor_;
};

bool refused_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // Only the last dot counts: `tool.bat.exe` has the extension `exe` and passes, and `.bat` has
  // none.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return common::text::ascii_iequals(extension, "cmd") || common::text::ascii_iequals(extension, "bat");
}

bool acceptable_program(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  std::error_code error;
  // Follows symbolic links, so a link to a regular file passes. A missing path or a folder does
  // not.
  if (!std::filesystem::is_regular_file(path, error) || error) return false;
  return !refused_extension(path);
}

OperationResult<void> check_lock(const AppLockCheck& app_lock) {
  if (!app_lock) return {};
  if (auto message = app_lock()) return std::unexpected(OperationError::failed(std::move(*message)));
  return {};
}

// Used before the start and again after the run.
OperationResult<void> start_checks(const CancelFlag& cancel, const AppLockCheck& app_lock) {
  if (auto checked = check_cancel_flag(cancel); !checked) return checked;
  return check_lock(app_lock);
}

// The output to its end, at most one byte past the limit; then the exit.
Task<OperationResult<std::string>> read_version(Child& child, Child::Pipe& output) {
  std::string bytes;
  std::array<char, 4'096> area{};
  while (bytes.size() <= kVersionOutputLimit) {
    // Asks for no more than one byte past the limit. With 12,288 bytes held the request is 3,713,
    // not 4,096, so `bytes` can reach 16,001 but never more.
    const std::size_t ask = std::min(area.size(), kVersionOutputLimit + 1 - bytes.size());
    auto [error, count] =
        co_await output.async_read_some(asio::buffer(area.data(), ask), asio::as_tuple(asio::use_awaitable));
    // The end comes only when every process holding the write end has closed it, so a grandchild
    // that keeps it open delays this until the time limit.
    if (error == asio::error::eof) break;
    // An abort means that the read was cancelled from outside, so it is not reported as an output
    // failure.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return std::unexpected(OperationError::failed(kNoOutput));
    bytes.append(area.data(), count);
  }
  // Must come before the wait: a program that is still writing to a full pipe would not exit.
  // Returning here leaves ending it to ProbeProcess.
  if (bytes.size() > kVersionOutputLimit) co_return std::unexpected(OperationError::failed(kTooMuchOutput));
  common::os::ExitStatus status;
  try {
    // A program may close its output and keep running; the time limit covers this wait too.
    status = co_await child.wait();
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(OperationError::failed(kStoppedUnexpectedly));
  }
  if (!status.success()) co_return std::unexpected(OperationError::failed(kCommandFailed));
  // Converted as a whole, so a character split between two reads stays intact. The limit counts
  // raw bytes, and the text can be longer, since one invalid byte becomes three.
  co_return common::text::to_valid_utf8_lossy(bytes);
}

Task<OperationResult<std::string>> read_within(Child& child, Child::Pipe& output, std::chrono::milliseconds limit) {
  auto read = co_await common::async::with_timeout(read_version(child, output), limit);
  // An empty outer value means that time ran out; otherwise the inner result, success or error, is
  // passed on.
  if (!read) co_return std::unexpected(OperationError::timed_out());
  co_return std::move(*read);
}

}  // namespace

Task<OperationResult<std::string>> probe_program_version(std::filesystem::path path, std::chrono::milliseconds limit,
                                                         CancelFlag cancel, AppLockCheck app_lock) {
  if (auto checked = start_checks(cancel, app_lock); !checked) co_return std::unexpected(std::move(checked.error()));
  if (!acceptable_program(path)) co_return std::unexpected(OperationError::invalid(kNotAnExecutable));

  common::os::SpawnOptions options;
  options.program = path.string();
  options.args = {kVersionArgument};
  options.stdin_mode = common::os::Stdio::Null;
  options.stdout_mode = common::os::Stdio::Pipe;
  // Only standard output is read, so a piped error stream could fill up and block the program.
  options.stderr_mode = common::os::Stdio::Null;
  options.remove_environment.assign(kDroppedVariables.begin(), kDroppedVariables.end());
  auto executor = co_await asio::this_coro::executor;
  auto spawned = Child::spawn(executor, options);
  if (!spawned) co_return std::unexpected(OperationError::failed(kNotStarted));

  // Declared outside the block so that it outlives the process, which is ended at the closing
  // brace.
  OperationResult<std::string> result;
  {
    ProbeProcess process(std::move(*spawned), executor);
    auto output = process.child().take_stdout();
    if (!output) co_return std::unexpected(OperationError::failed(kNoOutput));
    // A limit of 1 ms becomes 20 ms, and one of a minute becomes 5 s.
    const auto clamped = std::clamp(limit, kMinProbeLimit, kMaxProbeLimit);
    result = co_await race_cancel_flag(cancel, read_within(process.child(), *output, clamped));
  }
  if (!result) co_return result;
  // The flag is looked at first: a set flag wins over a finished run.
  if (auto checked = start_checks(cancel, app_lock); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return result;
}

}  // namespace brackmoor::platform
