// One run of tesseract: started on the blocking pool, read by a thread of
// its own, watched from the run time. The watch never blocks a thread: it
// polls on a timer, and it joins the reader only once the reader said it
// has ended.
#include "media/ocr/tesseract_run.h"

#include "common/async/cancelled.h"
#include "common/async/offload.h"
#include "common/async/timeouts.h"
#include "common/os/child.h"
#include "common/os/files.h"
#include "common/os/orphans.h"
#include "common/text/text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace brackmoor::media {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;
using common::os::Child;
using common::os::ExitStatus;
using common::os::UniqueFd;

namespace {

constexpr const char* kNotStartedText = "Packaged OCR executable could not be started.";
constexpr const char* kNoPipeText = "OCR output pipe could not be opened.";
constexpr const char* kReaderNotStartedText = "OCR output reader could not be started.";
constexpr const char* kTimedOutText = "Native OCR exceeded its 60-second timeout.";
constexpr const char* kOutputLimitText = "Native OCR output exceeded its 4 MiB limit.";
constexpr const char* kStatusUnavailableText = "Native OCR process status was unavailable.";
constexpr const char* kReaderStoppedText = "Native OCR output reader stopped unexpectedly.";
constexpr const char* kUnreadableText = "Native OCR output could not be read.";
constexpr const char* kFailureStatusText = "Native OCR process returned a failure status.";
constexpr const char* kMalformedText = "Native OCR returned malformed TSV data.";

constexpr std::size_t kReadBlock = 16'384;
constexpr std::size_t kFirstRoom = 65'536;
constexpr auto kPollStep = std::chrono::milliseconds(20);
constexpr auto kTimeLimit = std::chrono::seconds(60);
/// The steps of the short waits once the program was killed: its end and
/// the reader's follow within moments.
constexpr auto kSettleStep = std::chrono::milliseconds(1);
/// How long members of a killed group may take to die before the sweep
/// that reaps them gives up (SIGKILL has reached all of them).
constexpr auto kOrphanSweepBound = std::chrono::seconds(5);


common::os::SpawnOptions tesseract_command(const OcrPaths& paths, const fs::path& image) {
  common::os::SpawnOptions options{
      .program = paths.executable.string(),
      .args = {image.string(), "stdout", "--tessdata-dir", paths.tessdata.string(), "-l", "eng", "-c",
               "tessedit_create_tsv=1"},
      .stdin_mode = common::os::Stdio::Null,
      .stdout_mode = common::os::Stdio::Pipe,
      .stderr_mode = common::os::Stdio::Null,
      .extra_pipes = {},
      .inherit_environment = false,
      .remove_environment = {},
      // One worker thread and a fixed locale: the table's numbers are read
      // with a decimal point, and one run must not take every core.
      .set_environment = {{"OMP_THREAD_LIMIT", "1"}, {"LC_ALL", "C"}},
      .working_directory = std::nullopt,
      .terminal = std::nullopt,
  };
  // tesseract's temporary files go where the engine's go.
  if (const char* temporary = std::getenv("TMPDIR")) options.set_environment.emplace_back("TMPDIR", temporary);
  return options;
}

/// A started program and the read end of its standard output.
struct StartedProgram {
  Child child;
  UniqueFd output;
};

/// Starts the program; called on a blocking-pool thread, whose long life
/// the child's death signal is tied to.
Result<StartedProgram> start_program(const asio::any_io_executor& executor, const common::os::SpawnOptions& options) {
  auto child = Child::spawn(executor, options);
  if (!child) return std::unexpected(CoreError::invalid(kNotStartedText));
  auto output = child->take_stdout();
  if (!output || !output->is_open()) return std::unexpected(CoreError::invalid(kNoPipeText));
  UniqueFd fd(output->release());
  return StartedProgram{.child = std::move(*child), .output = std::move(fd)};
}

/// What the reader thread ended with.
struct ReaderEnd {
  std::expected<std::string, std::error_code> output;
  bool panicked = false;
};

/// What the reader shares with the watch: the limit flag it raises, the
/// end it leaves, and the flag saying it left it.
struct ReaderShared {
  std::atomic<bool> limit_reached{false};
  std::atomic<bool> ended{false};
  std::optional<ReaderEnd> end;
};

/// The reader thread of one run. Leaving it stops the reader and joins it,
/// also when the run is torn down without reaching its end.
class OutputReader {
 public:
  OutputReader() = default;
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { close(); }

  /// Starts the thread over `pipe`; false when no thread could be made.
  bool start(UniqueFd pipe) {
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return false;
    stop_ = std::move(stop);
    try {
      thread_ = std::thread([shared = shared_, pipe = std::move(pipe), stop = stop_.get()]() mutable {
        (void)::pthread_setname_np(::pthread_self(), kOcrReaderThreadName);
        ReaderEnd end{.output = std::unexpected(std::error_code()), .panicked = true};
        try {
          end = ReaderEnd{.output = read_ocr_output(pipe.get(), shared->limit_reached, stop), .panicked = false};
        } catch (...) {
        }
        pipe.reset();
        shared->end.emplace(std::move(end));
        shared->ended.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  bool limit_reached() const { return shared_->limit_reached.load(std::memory_order_acquire); }
  bool ended() const { return shared_->ended.load(std::memory_order_acquire); }

  /// Asks the reader to end at once, its bytes no longer wanted.
  void stop() {
    if (!stop_) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  }

  /// Stops the reader and joins it; nothing when it was joined already.
  void close() {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  /// Joins the thread, which has ended (ended() said so), and takes its end.
  ReaderEnd finish() {
    thread_.join();
    return std::move(*shared_->end);
  }

 private:
  std::shared_ptr<ReaderShared> shared_ = std::make_shared<ReaderShared>();
  UniqueFd stop_;
  std::thread thread_;
};

/// Sweeps `group` until its members are reaped or the bound passes.
Task<void> settle_orphaned_members(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + kOrphanSweepBound;
  while (!common::os::reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
    co_await common::async::sleep_for(kSettleStep);
  }
}

/// The program of one run with its reader. Torn down without reaching its
/// end, it joins the reader first (told to stop) and then kills the group
/// and reaps the leader, so the group id names this run's processes for
/// as long as anything of the run may signal it.
class ProgramRun {
 public:
  explicit ProgramRun(Child child) : child_(std::move(child)), group_(child_->id()) {}
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (!child_) return;
    reader.close();
    child_.reset();
    (void)common::os::reap_orphaned_members(group_);
  }

  Child& child() { return *child_; }

  /// Kills the group and ends the run: the leader waited for, the reader
  /// stopped and joined, the leader and the members it left reaped.
  Task<void> kill() {
    child_->kill_tree(SIGKILL);
    try {
      (void)co_await child_->wait();
    } catch (...) {
      // A failed wait leaves the reap to the Child.
    }
    reader.stop();
    (void)co_await finish();
  }

  /// Waits for the reader, which has ended or is ending, joins it and
  /// reaps the program's processes; answers what the reader ended with.
  Task<ReaderEnd> finish() {
    while (!reader.ended()) co_await common::async::sleep_for(kSettleStep);
    ReaderEnd end = reader.finish();
    child_.reset();
    co_await settle_orphaned_members(group_);
    co_return end;
  }

  OutputReader reader;

 private:
  std::optional<Child> child_;
  pid_t group_;
};

/// The answer to a run that ended on its own, checked in order.
Result<OcrOutput> judge_output(const ReaderEnd& end, bool limit_reached, const ExitStatus& status) {
  if (end.panicked) return std::unexpected(CoreError::invalid(kReaderStoppedText));
  if (!end.output) return std::unexpected(CoreError::invalid(kUnreadableText));
  const std::string& bytes = *end.output;
  if (limit_reached || bytes.size() > kOcrOutputLimit) return std::unexpected(CoreError::invalid(kOutputLimitText));
  if (status.code != 0) return std::unexpected(CoreError::invalid(kFailureStatusText));
  if (!common::text::is_valid_utf8(bytes)) return std::unexpected(CoreError::invalid(kMalformedText));
  auto table = parse_ocr_tsv(bytes);
  if (!table) {
    return std::unexpected(CoreError::invalid(std::string("Native OCR returned malformed TSV data (") +
                                              std::string(ocr_tsv_fault_text(table.error())) + ")."));
  }
  return OcrOutput{
      .text = std::move(table->text), .confidence = table->confidence, .engine = std::string(kOcrEngineLabel)};
}

}  // namespace

std::expected<std::string, std::error_code> read_ocr_output(int pipe, std::atomic<bool>& limit_reached, int stop) {
  std::string collected;
  collected.reserve(kFirstRoom);
  std::array<char, kReadBlock> block{};
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{.fd = stop, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = pipe, .events = POLLIN, .revents = 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os::last_error());
    }
    if (watched[0].revents != 0) return std::unexpected(common::os::error_of(ECANCELED));
    if (watched[1].revents == 0) continue;
    const ssize_t got = ::read(pipe, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(common::os::last_error());
    }
    if (got == 0) return collected;
    const auto size = static_cast<std::size_t>(got);
    const std::size_t total = collected.size() > std::numeric_limits<std::size_t>::max() - size
                                  ? std::numeric_limits<std::size_t>::max()
                                  : collected.size() + size;
    if (total > kOcrOutputLimit) {
      limit_reached.store(true, std::memory_order_release);
    } else if (!limit_reached.load(std::memory_order_acquire)) {
      collected.append(block.data(), size);
    }
  }
}

Task<Result<OcrOutput>> run_tesseract(common::async::BlockingPool& pool, OcrPaths paths, fs::path image,
                                      CancellationToken scope) {
  if (scope.is_cancelled()) co_return std::unexpected(common::async::cancelled_error(scope));
  const auto executor = co_await asio::this_coro::executor;
  common::os::SpawnOptions options = tesseract_command(paths, image);
  auto start = [executor, options = std::move(options)] { return start_program(executor, options); };
  auto started = co_await common::async::offload_unless_lost(pool, std::move(start));
  if (!started) co_return std::unexpected(CoreError::service(kOcrWorkerStoppedText));
  if (!*started) co_return std::unexpected(started->error());

  ProgramRun run(std::move((*started)->child));
  if (!run.reader.start(std::move((*started)->output))) {
    co_await run.kill();
    co_return std::unexpected(CoreError::invalid(kReaderNotStartedText));
  }
  const auto began = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor);
  std::optional<ExitStatus> exited;
  for (;;) {
    std::optional<CoreError> stopped;
    if (scope.is_cancelled()) {
      stopped = common::async::cancelled_error(scope);
    } else if (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began) >=
               kTimeLimit) {
      stopped = CoreError::invalid(kTimedOutText);
    } else if (run.reader.limit_reached()) {
      stopped = CoreError::invalid(kOutputLimitText);
    } else if (!exited) {
      exited = run.child().try_wait();
      if (exited && !exited->code && !exited->signal) {
        stopped = CoreError::invalid(kStatusUnavailableText);
      } else if (exited) {
        // Members the program left behind would keep its output open.
        run.child().kill_tree(SIGKILL);
      }
    }
    if (stopped) {
      co_await run.kill();
      co_return std::unexpected(std::move(*stopped));
    }
    if (exited && run.reader.ended()) break;
    timer.expires_after(kPollStep);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const bool limit_reached = run.reader.limit_reached();
  const ReaderEnd end = co_await run.finish();
  co_return judge_output(end, limit_reached, *exited);
}

}  // namespace brackmoor::media
