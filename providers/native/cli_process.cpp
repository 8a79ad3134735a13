// A provider program as a child: three tasks of its own move its streams
// through two bounded queues, and a stop ends its whole group with SIGKILL.
// The tasks hold only their pipes, their queue ends and the drop signal, so
// dropping the CliProcess ends them whatever the program does.
#include "providers/native/cli_process.h"

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/offload.h"
#include "common/async/race.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/async/strand.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "common/os/orphans.h"
#include "common/text/text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <stdexcept>

namespace brackmoor::providers {

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::QueueReceiver;
using common::async::QueueSender;
using common::async::Task;
using common::os::Child;
using common::os::ExitStatus;
using Pipe = Child::Pipe;

constexpr std::size_t kStderrReadBytes = 8'192;
constexpr auto kSecondKillWait = std::chrono::seconds(5);
/// How long a stop looks for members of the group that came back to the
/// engine after their leader, while SIGKILL takes them.
constexpr auto kOrphanSweepBound = std::chrono::seconds(1);
constexpr auto kOrphanSweepFirstStep = std::chrono::milliseconds(1);
constexpr auto kOrphanSweepLongestStep = std::chrono::milliseconds(32);

/// Reaps the group's members that became ours, until none is left or the
/// bound passes. Only called once the leader itself is reaped: a sweep by
/// group would otherwise take the leader from under its Child.
Task<void> reap_group_orphans(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + kOrphanSweepBound;
  std::chrono::steady_clock::duration step = kOrphanSweepFirstStep;
  while (!common::os::reap_orphaned_members(group) && std::chrono::steady_clock::now() < deadline) {
    co_await common::async::sleep_for(step);
    step = std::min<std::chrono::steady_clock::duration>(step * 2, kOrphanSweepLongestStep);
  }
}

/// Waits for a killed leader that had not exited yet, then reaps it and its
/// group's orphans, off the caller's path.
Task<void> reap_when_exited(Child child) {
  const pid_t group = child.id();
  try {
    (void)co_await child.wait();
  } catch (const boost::system::system_error&) {
    // Reaped below all the same: the group was sent SIGKILL.
  }
  {
    Child reaped = std::move(child);
  }
  co_await reap_group_orphans(group);
}

/// The leader's status once it exited within `limit`; nothing when the
/// limit passed or the wait failed.
Task<std::optional<ExitStatus>> wait_at_most(Child& child, std::chrono::nanoseconds limit) {
  try {
    co_return co_await common::async::with_timeout(child.wait(), limit);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;  // the stop itself was abandoned
  }
  co_return std::nullopt;
}

/// Throws standard error away; nothing of it is kept or shown.
Task<void> drain_stderr(Pipe pipe, CancellationToken dropped) {
  std::vector<char> buffer(kStderrReadBytes);
  for (;;) {
    boost::system::error_code error;
    auto read = pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    auto count = co_await common::async::run_until_cancelled(dropped, std::move(read));
    if (!count || error || *count == 0) co_return;
  }
}

/// Writes the queued lines in order. Ending drops the pipe, which closes the
/// program's standard input.
Task<void> write_stdin(Pipe pipe, QueueReceiver<std::string> lines, QueueSender<CliOutput> output,
                       CancellationToken dropped) {
  for (;;) {
    auto line = lines.try_pop();
    if (!line) {
      if (lines.finished()) co_return;
      if (!co_await common::async::run_until_cancelled(dropped, lines.wait_readable())) co_return;
      continue;
    }
    boost::system::error_code error;
    auto write = asio::async_write(pipe, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, error));
    auto written = co_await common::async::run_until_cancelled(dropped, std::move(write));
    if (!written) co_return;
    if (error || *written != line->size()) {
      // The queue goes first, so whoever sees the marker finds writes refused.
      {
        QueueReceiver<std::string> refused = std::move(lines);
      }
      (void)co_await output.push(CliOutput(CliEndReason::InputFailed));
      co_return;
    }
  }
}

}  // namespace

// Named, not anonymous: the process state holds an owner's reading.
namespace cli_output_local {

namespace asio = boost::asio;
namespace bj = boost::json;
using common::async::Task;
using Pipe = common::os::Child::Pipe;

constexpr std::size_t kStdoutReadBytes = 65'536;
/// A pending line's room above this is given back once the line is handled,
/// so one long line does not keep its memory for the program's life.
constexpr std::size_t kKeptPendingBytes = 65'536;

/// Cuts standard output into lines within the line limit and counts it
/// against the output limit; the reader task and the owner's reads share it.
class LineCutter {
 public:
  /// What next() found.
  struct Cut {
    enum class Kind { Line, TooLong, UsedUp };
    Kind kind = Kind::UsedUp;
    /// The line without its line feed; valid until the next call.
    std::string_view line;
  };

  explicit LineCutter(const CliProcessOptions& options)
      : max_line_bytes_(options.max_line_bytes), output_limit_(options.output_limit) {}

  /// Takes one read's bytes, which stay where they are until next() has
  /// used them up; false when they pass the output limit.
  bool take(std::string_view bytes) {
    total_ += bytes.size();
    if (output_limit_ && total_ > *output_limit_) return false;
    rest_ = bytes;
    return true;
  }

  /// The next whole line of the bytes taken, TooLong once a line grows past
  /// the limit (the cutter is then done), or UsedUp with an unfinished line
  /// kept for the next bytes.
  Cut next() {
    let_go_of_taken();
    if (rest_.empty()) return {};
    const std::size_t feed = rest_.find('\n');
    const std::size_t piece = feed == std::string_view::npos ? rest_.size() : feed;
    // Checked before copying: the pending line never holds more than the limit.
    if (pending_.size() + piece > max_line_bytes_) return {Cut::Kind::TooLong, {}};
    if (feed == std::string_view::npos) {
      append_pending(rest_);
      rest_ = {};
      return {};
    }
    Cut cut{Cut::Kind::Line, rest_.substr(0, feed)};
    if (!pending_.empty()) {
      append_pending(cut.line);
      cut.line = pending_;
      pending_taken_ = true;
    }
    rest_.remove_prefix(feed + 1);
    return cut;
  }

  /// At the end of output: the last line, which had no line feed, once.
  std::optional<std::string_view> last() {
    let_go_of_taken();
    if (pending_.empty()) return std::nullopt;
    pending_taken_ = true;
    return std::string_view(pending_);
  }

 private:
  /// The pending line handed out last time is done with.
  void let_go_of_taken() {
    if (!pending_taken_) return;
    pending_taken_ = false;
    pending_.clear();
    if (pending_.capacity() > kKeptPendingBytes) std::string().swap(pending_);
  }

  /// Grows the pending room no further than the limit.
  void append_pending(std::string_view bytes) {
    const std::size_t needed = pending_.size() + bytes.size();
    if (needed > pending_.capacity()) {
      const std::uint64_t doubled = std::max<std::uint64_t>(needed, 2 * pending_.capacity());
      pending_.reserve(static_cast<std::size_t>(std::min(doubled, max_line_bytes_)));
    }
    pending_.append(bytes);
  }

  std::uint64_t max_line_bytes_;
  std::optional<std::uint64_t> output_limit_;
  std::uint64_t total_ = 0;
  std::string_view rest_;
  std::string pending_;
  bool pending_taken_ = false;
};

/// The message of one line, parsed into `storage`: nothing for a blank line
/// (or one that is not JSON when such lines are skipped), else the message
/// or the InvalidJson marker.
/// A line with bytes that are not UTF-8 is read with each bad sequence
/// replaced. The strict parser refuses such bytes itself, so the line is
/// looked over for them only once it failed to parse as it stands: a line
/// that parses was UTF-8 throughout (what trimming cut off is whole
/// white-space characters).
std::optional<CliOutput> parse_cli_line(std::string_view bytes, bool skip_invalid_json,
                                        const bj::storage_ptr& storage, common::json::LineParser& parser) {
  const std::string_view text = common::text::trim(bytes);
  if (text.empty()) return std::nullopt;
  auto message = parser.parse(text, storage);
  if (!message && !common::text::is_valid_utf8(bytes)) {
    const std::string repaired = common::text::to_valid_utf8_lossy(bytes);
    message = parser.parse(common::text::trim(repaired), storage);
  }
  if (message) return CliOutput(std::move(*message));
  if (skip_invalid_json) return std::nullopt;
  return CliOutput(CliEndReason::InvalidJson);
}

/// Room of one batch's messages before it takes blocks from the heap: a
/// few dozen parsed lines, so the usual batch of a line or two (a program
/// writing as it goes) takes no allocation at all.
constexpr std::size_t kBatchRoomBytes = 65'536;
/// Batches queued ahead of the owner, at most: the reading stays this far
/// ahead of a busy owner and stops there.
constexpr std::size_t kBatchesAhead = 8;

/// The messages of one read's lines, parsed into the batch's own room, and
/// the end of the output when the read found it after them.
struct LineBatch {
  LineBatch() : buffer(std::make_unique_for_overwrite<unsigned char[]>(kBatchRoomBytes)) { clear(); }

  bj::storage_ptr storage() { return bj::storage_ptr(&*room); }
  bool used_up() const { return next == messages.size(); }
  /// Empty again, its room made anew: a released room would keep growing
  /// the blocks it takes after one long line.
  void clear() {
    messages.clear();
    next = 0;
    end.reset();
    room.emplace(buffer.get(), kBatchRoomBytes);
  }

  std::unique_ptr<unsigned char[]> buffer;
  std::optional<bj::monotonic_resource> room;
  /// Each message in `room`; the list itself in the heap, kept between fills.
  std::vector<bj::value> messages;
  std::size_t next = 0;
  std::optional<CliEndReason> end;
};

/// Batches the owner is done with, emptied, for the reading to fill again.
struct SpareBatches {
  std::unique_ptr<LineBatch> take() {
    const auto held = spare.lock();
    if (held->empty()) return std::make_unique<LineBatch>();
    std::unique_ptr<LineBatch> batch = std::move(held->back());
    held->pop_back();
    return batch;
  }
  void give_back(std::unique_ptr<LineBatch> batch) {
    batch->clear();
    spare.lock()->push_back(std::move(batch));
  }

  common::async::Guarded<std::vector<std::unique_ptr<LineBatch>>> spare;
};

/// The owner's side of its output: the filled batches in order, each given
/// back once the owner reads past its last message.
struct OwnerReading {
  OwnerReading(common::async::QueueReceiver<std::unique_ptr<LineBatch>> batches, std::shared_ptr<SpareBatches> spares)
      : batches(std::move(batches)), spares(std::move(spares)) {}

  std::optional<CliOutput> end(CliEndReason reason) {
    ended = reason;
    return CliOutput(reason);
  }

  common::async::QueueReceiver<std::unique_ptr<LineBatch>> batches;
  std::shared_ptr<SpareBatches> spares;
  /// The batch being read, whose last message the owner may still hold.
  std::unique_ptr<LineBatch> current;
  /// The end once found: every later read reports it again.
  std::optional<CliEndReason> ended;
};

/// True once the pipe has bytes or its end to read; false when cancelled.
Task<bool> wait_pipe_readable(Pipe& pipe) {
  boost::system::error_code error;
  co_await pipe.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

}  // namespace cli_output_local

namespace {

using cli_output_local::kStdoutReadBytes;
using cli_output_local::LineCutter;
using cli_output_local::parse_cli_line;

/// What handling one line asks of the reader.
enum class LineVerdict { Continue, InvalidJson, ReceiverGone };

/// Reads standard output into lines and messages; puts at most one end marker.
class OutputReader {
 public:
  OutputReader(QueueSender<CliOutput> output, const CliProcessOptions& options)
      : output_(std::move(output)), cutter_(options), skip_invalid_json_(options.skip_invalid_json) {}

  Task<void> run(Pipe pipe, CancellationToken dropped) {
    std::vector<char> buffer(kStdoutReadBytes);
    for (;;) {
      boost::system::error_code error;
      auto read = pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
      auto count = co_await common::async::run_until_cancelled(dropped, std::move(read));
      if (!count) co_return;
      if (error == asio::error::eof || (!error && *count == 0)) {
        co_await finish_at_end();
        co_return;
      }
      if (error) {
        co_await put_end(CliEndReason::ReadFailed);
        co_return;
      }
      if (!cutter_.take(std::string_view(buffer.data(), *count))) {
        co_await put_end(CliEndReason::OutputLimit);
        co_return;
      }
      if (!co_await take_lines()) co_return;
    }
  }

 private:
  /// Handles the lines of one read; false once the reader must end.
  Task<bool> take_lines() {
    for (;;) {
      const LineCutter::Cut cut = cutter_.next();
      if (cut.kind == LineCutter::Cut::Kind::UsedUp) co_return true;
      if (cut.kind == LineCutter::Cut::Kind::TooLong) {
        co_await put_end(CliEndReason::LineTooLong);
        co_return false;
      }
      LineVerdict verdict = take_line(cut.line);
      if (waiting_) verdict = co_await push_waiting();
      if (verdict != LineVerdict::Continue && !co_await go_on_after(verdict)) co_return false;
    }
  }

  /// The end of output: the last line without a line feed, then the marker.
  Task<void> finish_at_end() {
    if (const std::optional<std::string_view> line = cutter_.last()) {
      const LineVerdict verdict = co_await handle_line(*line);
      if (verdict == LineVerdict::ReceiverGone) co_return;
      if (verdict == LineVerdict::InvalidJson) {
        co_await put_end(CliEndReason::InvalidJson);
        co_return;
      }
    }
    co_await put_end(CliEndReason::Eof);
  }

  Task<bool> go_on_after(LineVerdict verdict) {
    if (verdict == LineVerdict::ReceiverGone) co_return false;
    if (verdict == LineVerdict::InvalidJson) {
      co_await put_end(CliEndReason::InvalidJson);
      co_return false;
    }
    co_return true;
  }

  Task<LineVerdict> handle_line(std::string_view bytes) {
    const LineVerdict verdict = take_line(bytes);
    if (waiting_) co_return co_await push_waiting();
    co_return verdict;
  }

  /// Waits for room for the message take_line could not queue.
  Task<LineVerdict> push_waiting() {
    CliOutput item = std::move(*waiting_);
    waiting_.reset();
    if (!co_await output_.push(std::move(item))) co_return LineVerdict::ReceiverGone;
    co_return LineVerdict::Continue;
  }

  /// Parses the line and queues its message when there is room, without
  /// suspending: a flood of lines costs no wait per line. A message the full
  /// queue cannot take yet is left in `waiting_` for handle_line.
  LineVerdict take_line(std::string_view bytes) {
    std::optional<CliOutput> parsed = parse_cli_line(bytes, skip_invalid_json_, {}, parser_);
    if (!parsed) return LineVerdict::Continue;
    if (std::holds_alternative<CliEndReason>(*parsed)) return LineVerdict::InvalidJson;
    switch (output_.try_push(std::move(*parsed))) {
      case common::async::TryPushResult::Ok:
        return LineVerdict::Continue;
      case common::async::TryPushResult::Closed:
        return LineVerdict::ReceiverGone;
      case common::async::TryPushResult::Full:
        break;
    }
    waiting_.emplace(std::move(*parsed));
    return LineVerdict::Continue;
  }

  Task<void> put_end(CliEndReason reason) { (void)co_await output_.push(CliOutput(reason)); }

  QueueSender<CliOutput> output_;
  LineCutter cutter_;
  bool skip_invalid_json_;
  common::json::LineParser parser_;
  /// A parsed message waiting for room in the queue.
  std::optional<CliOutput> waiting_;
};

Task<void> read_stdout(Pipe pipe, QueueSender<CliOutput> output, CliProcessOptions options,
                       CancellationToken dropped) {
  OutputReader reader(std::move(output), options);
  co_await reader.run(std::move(pipe), std::move(dropped));
}

/// A read of at most this many bytes is parsed where it was read: a
/// program writing as it goes costs no trip to the pool a line.
constexpr std::size_t kInlineReadBytes = 8'192;

/// Why a fill stopped.
enum class FillEnd {
  Drained,  ///< the pipe is empty for now
  Full,     ///< the queue is full; the batch filled last waits for a slot
  Ended,    ///< the output's end was queued, or the owner is gone
  Heavy,    ///< a read brought more than the inline limit, kept for the pool's fill
};

/// Standard output read for its owner: each read's lines parsed into a batch
/// of their own and queued as one item. Once a read brings much, the reads
/// and the parsing go on on the blocking pool when there is one, and the
/// pool's job queues each batch itself: the owner handles one batch while
/// the next is parsed, and a busy owner's thread never stands between the
/// pipe and the batches.
class BatchFiller {
 public:
  /// `fd` is a descriptor of the pipe's reading end of its own, not blocking;
  /// the filler closes it.
  BatchFiller(int fd, QueueSender<std::unique_ptr<cli_output_local::LineBatch>> batches,
              std::shared_ptr<cli_output_local::SpareBatches> spares, const CliProcessOptions& options)
      : fd_(fd),
        batches_(std::move(batches)),
        spares_(std::move(spares)),
        cutter_(options),
        skip_invalid_json_(options.skip_invalid_json),
        buffer_(kStdoutReadBytes) {}
  BatchFiller(const BatchFiller&) = delete;
  BatchFiller& operator=(const BatchFiller&) = delete;
  ~BatchFiller() { ::close(fd_); }

  /// Reads, parses and queues batches until the pipe is empty, the queue
  /// is full or the end is queued; stops as Heavy, before
  /// parsing it, at a read of more than `inline_limit` bytes. Never waits;
  /// one fill at a time.
  FillEnd fill(std::size_t inline_limit) {
    for (;;) {
      ssize_t count = 0;
      if (held_) {
        count = *std::exchange(held_, std::nullopt);
      } else {
        count = ::read(fd_, buffer_.data(), buffer_.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FillEnd::Drained;
        if (count > 0 && static_cast<std::size_t>(count) > inline_limit) {
          held_ = count;
          return FillEnd::Heavy;
        }
      }
      std::unique_ptr<cli_output_local::LineBatch> batch = spares_->take();
      if (count == 0) {
        if (const std::optional<std::string_view> line = cutter_.last()) take_line(*batch, *line);
        if (!batch->end) batch->end = CliEndReason::Eof;
      } else if (count < 0) {
        batch->end = CliEndReason::ReadFailed;
      } else if (!cutter_.take(std::string_view(buffer_.data(), static_cast<std::size_t>(count)))) {
        batch->end = CliEndReason::OutputLimit;
      } else {
        take_lines(*batch);
      }
      if (batch->messages.empty() && !batch->end) {
        spares_->give_back(std::move(batch));
        continue;
      }
      const bool ended = batch->end.has_value();
      switch (batches_.try_push(std::move(batch))) {
        case common::async::TryPushResult::Ok:
          break;
        case common::async::TryPushResult::Closed:
          return FillEnd::Ended;
        case common::async::TryPushResult::Full:
          waiting_ = std::move(batch);
          return FillEnd::Full;
      }
      if (ended) return FillEnd::Ended;
    }
  }

  /// After a Full fill: the batch the queue had no slot for.
  std::unique_ptr<cli_output_local::LineBatch> take_waiting() { return std::move(waiting_); }
  bool waiting_ends() const { return waiting_ && waiting_->end.has_value(); }
  QueueSender<std::unique_ptr<cli_output_local::LineBatch>>& batches() { return batches_; }

 private:
  /// The whole lines of the bytes taken; the end when one is too long or
  /// not JSON (later lines are not looked at).
  void take_lines(cli_output_local::LineBatch& batch) {
    while (!batch.end) {
      const LineCutter::Cut cut = cutter_.next();
      if (cut.kind == LineCutter::Cut::Kind::UsedUp) return;
      if (cut.kind == LineCutter::Cut::Kind::TooLong) {
        batch.end = CliEndReason::LineTooLong;
        return;
      }
      take_line(batch, cut.line);
    }
  }

  void take_line(cli_output_local::LineBatch& batch, std::string_view bytes) {
    std::optional<CliOutput> parsed = parse_cli_line(bytes, skip_invalid_json_, batch.storage(), parser_);
    if (!parsed) return;
    if (const auto* end = std::get_if<CliEndReason>(&*parsed)) {
      batch.end = *end;
      return;
    }
    batch.messages.push_back(std::move(std::get<bj::value>(*parsed)));
  }

  const int fd_;
  QueueSender<std::unique_ptr<cli_output_local::LineBatch>> batches_;
  std::shared_ptr<cli_output_local::SpareBatches> spares_;
  LineCutter cutter_;
  bool skip_invalid_json_;
  std::vector<char> buffer_;
  common::json::LineParser parser_;
  std::unique_ptr<cli_output_local::LineBatch> waiting_;
  /// The length of a read the last fill kept in `buffer_` unparsed.
  std::optional<ssize_t> held_;
};

/// Fills batches whenever the pipe has bytes and the queue has room. A job
/// already running on the pool when the process goes runs to its end; it
/// holds the filler, and with it its own descriptor of the pipe.
Task<void> fill_batches(Pipe pipe, std::shared_ptr<BatchFiller> filler, common::async::BlockingPool* pool,
                        CancellationToken dropped) {
  for (;;) {
    std::optional<FillEnd> end;
    try {
      end = filler->fill(pool ? kInlineReadBytes : SIZE_MAX);
      if (*end == FillEnd::Heavy) {
        auto job = [filler] { return filler->fill(SIZE_MAX); };
        auto filled = common::async::offload(*pool, std::move(job));
        end = co_await common::async::run_until_cancelled(dropped, std::move(filled));
      }
    } catch (...) {
      // A lost job (the pool stopping, memory running out): the queue
      // ends without an end batch, which the owner reads as a failed read.
      co_return;
    }
    if (!end || *end == FillEnd::Ended) co_return;
    if (*end == FillEnd::Full) {
      // The owner makes room as it takes batches; the pool's job never waits.
      const bool ended = filler->waiting_ends();
      auto push = filler->batches().push(filler->take_waiting());
      const std::optional<bool> pushed = co_await common::async::run_until_cancelled(dropped, std::move(push));
      if (!pushed || !*pushed || ended) co_return;
      continue;
    }
    auto readable = cli_output_local::wait_pipe_readable(pipe);
    const std::optional<bool> woke = co_await common::async::run_until_cancelled(dropped, std::move(readable));
    if (!woke || !*woke) co_return;
  }
}

}  // namespace

struct CliProcess::State {
  State(asio::any_io_executor executor, Child child, std::chrono::nanoseconds stop_wait, QueueSender<std::string> input,
        QueueReceiver<CliOutput> output)
      : executor(std::move(executor)),
        pid(static_cast<std::uint32_t>(child.id())),
        stop_wait(stop_wait),
        process(Process{.child = std::move(child), .exit_status = std::nullopt}),
        input(std::move(input)),
        output(std::move(output)) {}

  std::optional<Child> take_child() {
    const auto held = process.lock();
    std::optional<Child> taken = std::move(held->child);
    held->child.reset();
    return taken;
  }

  void keep_status(const ExitStatus& status) { process.lock()->exit_status = status; }

  const asio::any_io_executor executor;
  const std::optional<std::uint32_t> pid;
  const std::chrono::nanoseconds stop_wait;
  /// Serialises stops: the first takes the child, the others find none.
  common::async::Semaphore stop_lock{1};
  struct Process {
    std::optional<Child> child;
    std::optional<ExitStatus> exit_status;
  };
  /// Never held across a wait.
  mutable common::async::Guarded<Process> process;
  std::optional<QueueSender<std::string>> input;
  QueueReceiver<CliOutput> output;
  /// Standard output when the owner reads it; the owner's task alone touches it.
  std::optional<cli_output_local::OwnerReading> reading;
  /// Fired when the CliProcess goes: ends the three tasks' waits.
  CancellationToken dropped;
};

namespace {

/// A child taken out of its slot by a stop; a stop abandoned midway lets it
/// go without blocking.
struct StoppingChild {
  StoppingChild(asio::any_io_executor executor, Child child)
      : executor(std::move(executor)), child(std::move(child)) {}
  StoppingChild(const StoppingChild&) = delete;
  StoppingChild& operator=(const StoppingChild&) = delete;
  ~StoppingChild() {
    if (child) let_child_group_go(executor, std::move(*child));
  }

  asio::any_io_executor executor;
  std::optional<Child> child;
};

Task<void> stop_process(std::shared_ptr<CliProcess::State> state) {
  auto permit = co_await state->stop_lock.acquire();
  auto taken = state->take_child();
  if (!taken) co_return;
  StoppingChild stopping(state->executor, std::move(*taken));
  Child& child = *stopping.child;
  const pid_t group = child.id();

  std::optional<ExitStatus> status = child.try_wait();
  if (!status) {
    child.kill_tree(SIGKILL);
    status = co_await wait_at_most(child, state->stop_wait);
    if (!status) {
      child.kill_tree(SIGKILL);
      status = co_await wait_at_most(child, kSecondKillWait);
    }
  }
  if (!status) co_return;  // still running after both kills: reaped by a task of its own
  state->keep_status(*status);
  stopping.child.reset();  // the leader reaped; its group's id is free for the sweep
  co_await reap_group_orphans(group);
}

}  // namespace

void let_child_group_go(const asio::any_io_executor& executor, Child child) {
  child.kill_tree(SIGKILL);
  const pid_t group = child.id();
  if (child.try_wait()) {
    {
      Child reaped = std::move(child);
    }
    if (!common::os::reap_orphaned_members(group)) {
      asio::co_spawn(executor, reap_group_orphans(group), asio::detached);
    }
    return;
  }
  asio::co_spawn(executor, reap_when_exited(std::move(child)), asio::detached);
}

CliProcess::CliProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

CliProcess::~CliProcess() {
  if (!state_) return;
  state_->dropped.cancel();
  state_->output.close();
  state_->input.reset();
  if (auto child = state_->take_child()) let_child_group_go(state_->executor, std::move(*child));
}

std::optional<std::uint32_t> CliProcess::pid() const { return state_->pid; }

QueueSender<std::string> CliProcess::input() const { return *state_->input; }

QueueReceiver<CliOutput>& CliProcess::output() { return state_->output; }

Task<void> CliProcess::stop() { return stop_process(state_); }

std::optional<CliOutput> CliProcess::read_output() {
  if (!state_->reading) return std::nullopt;
  cli_output_local::OwnerReading& reading = *state_->reading;
  if (reading.ended) return CliOutput(*reading.ended);
  for (;;) {
    if (cli_output_local::LineBatch* batch = reading.current.get()) {
      if (!batch->used_up()) return CliOutput(std::move(batch->messages[batch->next++]));
      if (batch->end) return reading.end(*batch->end);
      reading.spares->give_back(std::move(reading.current));
    }
    // The writer's marker is the only item of the queue here; looked at
    // between batches, it ends the output after the lines already read.
    if (std::optional<CliOutput> marker = state_->output.try_pop()) {
      if (const auto* end = std::get_if<CliEndReason>(&*marker)) return reading.end(*end);
    }
    std::optional<std::unique_ptr<cli_output_local::LineBatch>> next = reading.batches.try_pop();
    if (!next) {
      // The reading stopped without an end of its own (its job was lost):
      // the output cannot go on.
      if (reading.batches.finished()) return reading.end(CliEndReason::ReadFailed);
      return std::nullopt;
    }
    reading.current = std::move(*next);
  }
}

Task<bool> CliProcess::wait_output_quietly() {
  const std::shared_ptr<State> state = state_;
  if (!state->reading || state->reading->ended) co_return true;
  cli_output_local::LineBatch* batch = state->reading->current.get();
  if (batch && (!batch->used_up() || batch->end)) co_return true;
  auto& batches = state->reading->batches;
  if (state->output.finished()) co_return co_await batches.wait_readable_quietly();
  try {
    (void)co_await common::async::first_ready(batches.wait_readable_quietly(), state->output.wait_readable_quietly());
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

std::optional<ExitStatus> CliProcess::exit_status() const { return state_->process.lock()->exit_status; }

std::expected<std::unique_ptr<CliProcess>, std::error_code> spawn_cli_process(
    const asio::any_io_executor& executor, const CliCommand& command, const CliProcessOptions& options) {
  common::os::SpawnOptions spawn;
  spawn.program = command.program;
  spawn.args = command.arguments;
  spawn.stdin_mode = common::os::Stdio::Pipe;
  spawn.stdout_mode = common::os::Stdio::Pipe;
  spawn.stderr_mode = common::os::Stdio::Pipe;
  spawn.remove_environment = options.env_remove;
  spawn.set_environment = options.env_set;
  spawn.working_directory = options.working_dir;
  auto child = Child::spawn(executor, spawn);
  if (!child) return std::unexpected(child.error());
  auto stdin_pipe = child->take_stdin();
  auto stdout_pipe = child->take_stdout();
  auto stderr_pipe = child->take_stderr();
  if (!stdin_pipe || !stdout_pipe || !stderr_pipe) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  // The owner's output is read through a descriptor of the filler's own
  // that never blocks; the pipe object stays with its task for the waits.
  int filler_fd = -1;
  if (options.owner_reads) {
    filler_fd = ::fcntl(stdout_pipe->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (filler_fd < 0 || ::fcntl(filler_fd, F_SETFL, ::fcntl(filler_fd, F_GETFL) | O_NONBLOCK) != 0) {
      const std::error_code failed = common::os::last_error();
      if (filler_fd >= 0) ::close(filler_fd);
      let_child_group_go(executor, std::move(*child));
      return std::unexpected(failed);
    }
  }

  auto [output_sender, output_receiver] = common::async::make_bounded_queue<CliOutput>(kCliOutputQueueItems);
  auto [input_sender, input_receiver] = common::async::make_bounded_queue<std::string>(kCliInputQueueLines);
  QueueSender<CliOutput> writer_output = output_sender;
  auto state = std::make_shared<CliProcess::State>(executor, std::move(*child), options.stop_wait,
                                                   std::move(input_sender), std::move(output_receiver));

  asio::co_spawn(common::async::fresh_strand(executor), drain_stderr(std::move(*stderr_pipe), state->dropped),
                 asio::detached);
  asio::co_spawn(common::async::fresh_strand(executor),
                 write_stdin(std::move(*stdin_pipe), std::move(input_receiver), std::move(writer_output),
                             state->dropped),
                 asio::detached);
  if (options.owner_reads) {
    auto [batch_sender, batch_receiver] =
        common::async::make_bounded_queue<std::unique_ptr<cli_output_local::LineBatch>>(
            cli_output_local::kBatchesAhead);
    auto spares = std::make_shared<cli_output_local::SpareBatches>();
    state->reading.emplace(std::move(batch_receiver), spares);
    auto filler = std::make_shared<BatchFiller>(filler_fd, std::move(batch_sender), std::move(spares), options);
    asio::co_spawn(common::async::fresh_strand(executor),
                   fill_batches(std::move(*stdout_pipe), std::move(filler), options.read_pool, state->dropped),
                   asio::detached);
  } else {
    asio::co_spawn(common::async::fresh_strand(executor),
                   read_stdout(std::move(*stdout_pipe), std::move(output_sender), options, state->dropped),
                   asio::detached);
  }
  return std::make_unique<CliProcess>(std::move(state));
}

namespace cli_lines_local {

std::string json_line(const bj::value& message) {
  std::string line;
  try {
    line = common::json::to_string(message);
  } catch (const std::bad_alloc&) {
    line.clear();  // a message too large to be written goes as an empty line
  } catch (const std::length_error&) {
    line.clear();
  }
  line.push_back('\n');
  return line;
}

}  // namespace cli_lines_local

Task<bool> write_json_line(QueueSender<std::string>& input, const bj::value& message) {
  co_return co_await input.push(cli_lines_local::json_line(message));
}

bool offer_json_line(QueueSender<std::string>& input, const bj::value& message) {
  return input.try_push(cli_lines_local::json_line(message)) == common::async::TryPushResult::Ok;
}

}  // namespace brackmoor::providers
