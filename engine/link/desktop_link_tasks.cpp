#include "engine/link/desktop_link_tasks.h"

#include <boost/asio/defer.hpp>

#include "common/async/offload.h"
#include "common/async/timeouts.h"
#include "common/crypto/crypto.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "engine/link/engine_log.h"
#include "engine/link/frame_order.h"
#include "engine/link/link_streams.h"
#include "engine/link/parsed_line_memory.h"

#include <boost/asio/co_spawn.hpp>
#include "common/async/run_until_cancelled.h"
#include "common/async/strand.h"
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace brackmoor::engine {

namespace async = common::async;

namespace {

// Reads are large so that long lines cost few wake-ups; memory stays bounded
// by the line limit plus one chunk.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLargeReadChunk = 1024 * 1024;
// The writer gathers queued frames into one write of at most this size.
constexpr std::size_t kWriteBatchBytes = 1024 * 1024;
/// The room the engine asks for in the pipe to the shell.
constexpr std::size_t kOutputPipeBytes = 1024 * 1024;
/// Most frames that carry a view written in one write.
constexpr std::size_t kViewFramesPerWrite = 16;
/// A write of at least this much goes to the link's writer thread.
constexpr std::size_t kHandedWriteBytes = 16 * 1024;
/// Most parts of one writev.
constexpr std::size_t kMostWriteParts = 64;

constexpr auto kNoticeWait = std::chrono::seconds(2);

std::string_view type_of(const bj::object& message) {
  return common::json::string_member(message, "type").value_or(std::string_view{});
}

}  // namespace

Task<DesktopLineReader::Outcome> DesktopLineReader::read_line() {
  std::string line = std::move(spare_);
  line.clear();
  bool adopted = false;
  for (;;) {
    if (pending_begin_ == pending_.size() && !line.empty()) {
      // Deep inside a long line: read straight onto its end, sparing a copy
      // through the chunk buffer.
      if (!adopted) adopt_kept_room(line);
      adopted = true;
      auto read = co_await read_onto_line(line);
      if (read) co_return std::move(*read);
      continue;
    }
    if (pending_begin_ == pending_.size()) {
      // The read below writes what is kept: no need to clear the room first.
      pending_.resize_and_overwrite(kReadChunk, [](char*, std::size_t n) { return n; });
      pending_begin_ = 0;
      auto n = co_await read_into(pending_.data(), pending_.size());
      if (!n) {
        pending_.clear();
        co_return Cancelled{};
      }
      pending_.resize(*n);
      if (*n == 0) co_return EndOfInput{};
    }
    const char* begin = pending_.data() + pending_begin_;
    std::size_t available = pending_.size() - pending_begin_;
    const void* feed = std::memchr(begin, '\n', available);
    std::size_t take = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - begin) + 1 : available;
    if (line.size() + take > kLineLimit) co_return ReadFailure{"Desktop message exceeds its size limit."};
    line.append(begin, take);
    pending_begin_ += take;
    if (feed) co_return Line{std::move(line)};
  }
}

Task<std::optional<DesktopLineReader::Outcome>> DesktopLineReader::read_onto_line(std::string& line) {
  const std::size_t old_size = line.size();
  // One byte past the limit is enough to tell an oversize line.
  const std::size_t room = std::min(kLargeReadChunk, kLineLimit + 1 - old_size);
  // The new tail is written by the read below before anything looks at it.
  line.resize_and_overwrite(old_size + room, [](char*, std::size_t n) { return n; });
  auto n = co_await read_into(line.data() + old_size, room);
  if (!n) {
    line.resize(old_size);
    co_return Cancelled{};
  }
  line.resize(old_size + *n);
  if (*n == 0) co_return ReadFailure{"Incomplete desktop message."};
  const char* fresh = line.data() + old_size;
  const void* feed = std::memchr(fresh, '\n', *n);
  const std::size_t end =
      feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - line.data()) + 1 : line.size();
  if (end > kLineLimit) co_return ReadFailure{"Desktop message exceeds its size limit."};
  if (!feed) co_return std::nullopt;
  // Bytes past the line feed belong to the next lines.
  pending_.assign(line, end);
  pending_begin_ = 0;
  line.resize(end);
  co_return Line{std::move(line)};
}

Task<std::optional<std::size_t>> DesktopLineReader::read_into(char* data, std::size_t size) {
  if (cancel_.is_cancelled()) co_return std::nullopt;
  // Only a read that would wait races the link's cancellation.
  boost::system::error_code error;
  std::size_t n = input_.read_now(data, size, error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
    auto raced = co_await common::async::run_until_cancelled(cancel_, input_.read_some(data, size));
    if (!raced) co_return std::nullopt;
    co_return *raced;
  }
  if (error) throw boost::system::system_error(error);
  co_return n;
}

void DesktopLineReader::adopt_kept_room(std::string& line) {
  if (link_ == nullptr) return;
  std::string kept = take_line_buffer(*link_);
  if (kept.capacity() <= line.capacity()) return;
  kept.append(line);
  recycle(std::move(line));
  line = std::move(kept);
}

void DesktopLineReader::recycle(std::string&& buffer) {
  buffer.clear();
  if (buffer.capacity() < kSpareFrameMin) {
    spare_ = std::move(buffer);
  } else if (link_ != nullptr) {
    recycle_line_buffer(*link_, std::move(buffer));
  }
}

void DesktopLineReader::wipe_consumed() {
  common::crypto::secure_zero(pending_.data(), pending_begin_);
}

namespace {

Task<void> desktop_reader_task(DesktopLinkPtr link, std::unique_ptr<FdStream> input,
                               async::QueueSender<InboundItem> inbound) {
  async::Semaphore incoming_budget(kIncomingBudget);
  DesktopLineReader reader(*input, link->cancel_token, *link);
  for (;;) {
    DesktopLineReader::Outcome outcome;
    try {
      outcome = co_await reader.read_line();
    } catch (const boost::system::system_error&) {
      outcome = DesktopLineReader::ReadFailure{};
    }
    if (std::holds_alternative<DesktopLineReader::Cancelled>(outcome)) break;
    if (std::holds_alternative<DesktopLineReader::EndOfInput>(outcome)) {
      close_desktop_link_with_reason(*link, "host-eof");
      break;
    }
    if (std::holds_alternative<DesktopLineReader::ReadFailure>(outcome)) {
      close_desktop_link_with_reason(*link, "host-read-error");
      break;
    }
    std::string line = std::move(std::get<DesktopLineReader::Line>(outcome).bytes);
    const std::size_t line_bytes = line.size();

    // A large line's tree keeps its large blocks for the next large line.
    auto parsed = common::json::parse(
        line, {.max_depth = 128, .storage = line_bytes >= kSpareFrameMin ? link->parsed_lines : bj::storage_ptr()});
    if (!parsed || !parsed->is_object()) {
      common::crypto::wipe_string(line);
      close_desktop_link_with_reason(*link, "host-malformed");
      break;
    }
    bj::object message = std::move(parsed->get_object());

    if (is_quit_notice(message) || is_window_close_notice(message)) {
      store_host_notice(*link, std::move(message));
      continue;
    }
    std::string_view type = type_of(message);
    if (type == "bootstrap") {
      // The line carries the protection key: its raw bytes go before release.
      common::crypto::wipe_string(line);
      reader.wipe_consumed();
    }
    reader.recycle(std::move(line));

    if (type == "host-result" || type == "eval-result") {
      auto id = common::json::as_u64_id(message.if_contains("id"));
      if (!id) continue;
      auto pending_requests = link->pending_requests.lock();
      auto entry = pending_requests->find(*id);
      if (entry == pending_requests->end()) continue;
      auto window = common::json::string_member(message, "window");
      bool accepted = false;
      if (type == "host-result") {
        accepted = !entry->second.bound_window.has_value();
      } else if (entry->second.bound_window) {
        accepted = window && *window == *entry->second.bound_window;
      } else {
        accepted = !window.has_value();
      }
      if (!accepted) continue;
      PendingHostRequest pending = std::move(entry->second);
      pending_requests->erase(entry);
      if (auto error = common::json::string_member(message, "error")) {
        pending.reply_slot.send(std::unexpected(CoreError::service(std::string(*error))));
      } else if (const bj::value* value = message.if_contains("value")) {
        pending.reply_slot.send(*value);
      } else {
        pending.reply_slot.send(bj::value(nullptr));
      }
      continue;
    }

    if (type == "asset" || type == "invoke") {
      bool queued = false;
      if (auto permits = incoming_budget.try_acquire(line_bytes)) {
        InboundItem item{std::move(message), std::move(*permits)};
        queued = inbound.try_push(std::move(item)) == async::TryPushResult::Ok;
        if (!queued) message = std::move(item.message);
      }
      if (!queued && !co_await send_queue_busy_reply(link, message)) break;
      continue;
    }

    // Every other message is a notice for the session.
    const bool coalescable = is_coalescable_notice(message);
    if (auto permits = incoming_budget.try_acquire(line_bytes)) {
      InboundItem item{std::move(message), std::move(*permits)};
      auto pushed = inbound.try_push(std::move(item));
      if (pushed == async::TryPushResult::Ok) continue;
      if (pushed == async::TryPushResult::Closed) break;
      message = std::move(item.message);
    }
    if (coalescable) continue;
    auto forward = [&]() -> Task<bool> {
      async::Permit permits = co_await incoming_budget.acquire(line_bytes);
      InboundItem item{std::move(message), std::move(permits)};  // named: see send_desktop_message
      co_return co_await inbound.push(std::move(item));
    };
    auto forwarded = co_await async::with_timeout(forward(), kNoticeWait);
    if (!forwarded) {
      log_engine_event("host-notice-skipped", "engine-busy");
      continue;
    }
    if (!*forwarded) break;  // the session let go of the queue
  }
  close_desktop_link(*link);
}

/// An orderly close by the engine still delivers the lines queued before it,
/// as far as the stream takes them at once: the reply a session sends just
/// before it ends (the core was found unhealthy) must reach the shell. A
/// shell that does not read gets nothing more, and no other close writes.
void write_queued_at_close(DesktopLink& link, FdStream& output, OutgoingFrame first, FramesAhead& ahead,
                           FrameQueue& frames) {
  if (desktop_link_close_reason(link) != std::optional<std::string>("engine-closed")) return;
  std::optional<OutgoingFrame> frame = std::move(first);
  while (frame) {
    std::shared_ptr<const PendingView::Text> view;
    seal_frame(*frame);
    for (std::string_view out : frame_parts(*frame, view)) {
      boost::system::error_code error;
      while (!out.empty()) {
        std::size_t n = output.write_now(out, error);
        out.remove_prefix(n);
        if (error) return;
      }
    }
    frame = next_frame(ahead, frames);
  }
}

/// Marks the writer as waiting for the shell while it lives: deltas queued
/// meanwhile join the waiting ones (merged_deltas.h).
struct WriterWaiting {
  std::atomic<bool>& flag;
  explicit WriterWaiting(std::atomic<bool>& flag) : flag(flag) { flag.store(true); }
  ~WriterWaiting() { flag.store(false); }
};

/// Writes `out` whole: what the stream takes at once, then, only for a write
/// that would wait, racing the link's cancellation. False when cancelled;
/// throws system_error when the write fails.
Task<bool> write_part(DesktopLink& link, FdStream& output, std::string_view out) {
  boost::system::error_code error;
  while (!out.empty()) {
    std::size_t n = output.write_now(out, error);
    out.remove_prefix(n);
    if (error) break;
  }
  if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
    throw boost::system::system_error(error);
  }
  if (out.empty()) co_return true;
  const WriterWaiting waiting(link.writer_waiting);
  co_return co_await async::run_until_cancelled(link.cancel_token, output.write_all(out));
}

/// What one write takes: the frames, the texts of their views kept alive,
/// the small frames gathered into one text, and the parts to write. Kept in
/// one place, so that a write handed to the writer thread takes it whole.
struct WriteBatch {
  std::vector<OutgoingFrame> frames;
  std::vector<std::shared_ptr<const PendingView::Text>> views;
  std::string gathered;
  std::vector<std::string_view> parts;
  std::size_t taken = 0;  ///< how much of the parts the write took
  int failure = 0;        ///< its errno, when it failed
};

/// Writes as much of `batch`'s parts as the descriptor takes at once (it is
/// non-blocking): at most kMostWriteParts of them in one writev.
void write_batch_now(int fd, WriteBatch& batch) {
  std::array<::iovec, kMostWriteParts> vectors;
  const std::size_t count = std::min(batch.parts.size(), vectors.size());
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {const_cast<char*>(batch.parts[i].data()), batch.parts[i].size()};
  }
  ssize_t n;
  do {
    n = ::writev(fd, vectors.data(), static_cast<int>(count));
  } while (n < 0 && errno == EINTR);
  batch.taken = n > 0 ? static_cast<std::size_t>(n) : 0;
  batch.failure = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? errno : 0;
}

/// Drops the first `taken` bytes of `parts`, and the parts they empty.
void skip_written(std::vector<std::string_view>& parts, std::size_t taken) {
  std::size_t done = 0;
  while (done < parts.size() && taken >= parts[done].size()) taken -= parts[done++].size();
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(done));
  if (!parts.empty()) parts.front().remove_prefix(taken);
}

/// The link's writer thread: large writes into the pipe to the shell go
/// there. The kernel copies each line into the pipe and takes a fresh page
/// for every 4 KiB of it, the greater part of what a "state" reply costs;
/// on the engine's one I/O thread the requests behind the reply waited for
/// that. Small lines, a model's deltas most of all, are written where they
/// were queued: for them a hand-over would cost more than the write.
class LinkWriterThread {
 public:
  /// Hands writes to `pool` through `fd`, a descriptor of the same pipe;
  /// without them every write stays with the writer.
  LinkWriterThread(std::shared_ptr<async::BlockingPool> pool, std::shared_ptr<const common::os::UniqueFd> fd)
      : pool_(std::move(pool)), fd_(std::move(fd)) {}

  /// Whether a write of `bytes` goes to the thread.
  bool takes(std::size_t bytes) const { return pool_ && fd_ && bytes >= kHandedWriteBytes; }

  /// Lets go of a written batch's frames and the texts of their views on
  /// the thread: the allocator hands a block of many megabytes back to the
  /// system as it is freed, which took the writer about a millisecond per
  /// ten megabytes before it took the next frame, a small reply queued
  /// behind a large one among them. Their buffers go back to the link's
  /// kept room there too; their permits go back here, as they are written.
  void release(DesktopLinkPtr link, WriteBatch& batch) {
    for (auto& frame : batch.frames) frame.permits.release();
    auto job = [link = std::move(link), frames = std::move(batch.frames), views = std::move(batch.views)]() mutable {
      views.clear();
      for (auto& frame : frames) recycle_frame_buffer(*link, std::move(frame.bytes));
      frames.clear();
    };
    batch.frames.clear();
    batch.views.clear();
    pool_->post(std::move(job));
  }

  /// Makes the batch's first write on the thread and hands the batch back.
  /// The job owns the batch and the descriptor it writes through, so it
  /// touches nothing of the writer's while it runs.
  Task<std::unique_ptr<WriteBatch>> write(std::unique_ptr<WriteBatch> batch) {
    auto job = [fd = fd_, batch = std::move(batch)]() mutable {
      write_batch_now(fd->get(), *batch);
      return std::move(batch);
    };
    co_return co_await async::offload(*pool_, std::move(job));
  }

 private:
  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<const common::os::UniqueFd> fd_;
};

Task<void> desktop_writer_task(DesktopLinkPtr link, std::unique_ptr<FdStream> output,
                               async::QueueReceiver<OutgoingFrame> frames, LinkWriterThread writer_thread) {
  auto batch = std::make_unique<WriteBatch>();
  FramesAhead ahead;
  auto take = [&ahead, &frames] { return next_frame(ahead, frames); };
  // Closing the link closes the queue, which wakes the wait below; so an
  // idle writer costs no race per wake-up.
  auto on_close = link->cancel_token.on_cancel([&frames] { frames.close(); });
  auto gather = [&batch](const OutgoingFrame& frame) {
    std::shared_ptr<const PendingView::Text> no_view;
    for (std::string_view part : frame_parts(frame, no_view)) batch->gathered += part;
  };
  for (;;) {
    std::optional<OutgoingFrame> first = take();
    if (!first) {
      if (frames.finished() || link->cancel_token.is_cancelled()) break;
      co_await frames.wait_readable();
      // Woken by the first new frame: let its senders queue the rest of
      // their burst, so one write carries many lines.
      // Deferred, not posted: the yield stays on this thread instead of
      // waking another one for a lone reply.
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::defer(executor, boost::asio::use_awaitable);
      continue;
    }
    if (link->cancel_token.is_cancelled()) {
      write_queued_at_close(*link, *output, std::move(*first), ahead, frames);
      break;
    }
    // A large reply about to be written lets the small replies queued
    // behind it go first (frame_order.h).
    if (first->reply && !first->overtaken && ahead.empty() && is_large_frame(*first)) {
      first = let_small_replies_pass(std::move(*first), ahead, frames);
      if (!first) continue;
    }
    std::vector<OutgoingFrame>& lines = batch->frames;
    lines.clear();
    batch->gathered.clear();
    batch->parts.clear();
    const bool gathering = !is_large_frame(*first);
    std::size_t bytes = seal_frame(*first);
    lines.push_back(std::move(*first));
    // Only small frames are gathered: a large one is written from its own
    // buffers, which spares a copy and keeps the gathering buffer small.
    while (gathering && bytes < kWriteBatchBytes) {
      auto next = take();
      if (!next) break;
      if (is_large_frame(*next)) {
        ahead.push_front(std::move(*next));
        break;
      }
      if (lines.size() == 1) gather(lines.front());
      bytes += seal_frame(*next);
      gather(*next);
      lines.push_back(std::move(*next));
    }
    // Frames that carry a view queued behind a first one go out with it,
    // each in its parts, in one write while the stream takes them at once.
    if (lines.front().view) join_queued_views(lines, kViewFramesPerWrite, kOutputPipeBytes, ahead, frames);
    batch->views.assign(lines.size(), nullptr);
    if (batch->gathered.empty()) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        for (std::string_view part : frame_parts(lines[i], batch->views[i])) {
          if (!part.empty()) batch->parts.push_back(part);
        }
      }
    } else {
      batch->parts.push_back(batch->gathered);
    }
    std::size_t total = 0;
    for (std::string_view part : batch->parts) total += part.size();
    bool failed = false;
    bool cancelled = false;
    try {
      // The first attempt takes the parts in one write. A large one is the
      // writer thread's: the pipe's copy of it does not hold up the engine.
      if (writer_thread.takes(total)) {
        // The thread writes each part of it as the shell makes room: the
        // writer waits here for the room, the thread does the copying.
        for (;;) {
          batch = co_await writer_thread.write(std::move(batch));
          if (batch->failure) throw boost::system::system_error(batch->failure, boost::system::system_category());
          skip_written(batch->parts, std::exchange(batch->taken, 0));
          if (batch->parts.empty()) break;
          const WriterWaiting waiting(link->writer_waiting);
          if (!co_await async::run_until_cancelled(link->cancel_token, output->wait_writable())) {
            cancelled = true;
            break;
          }
        }
      } else if (batch->parts.size() > 1) {
        boost::system::error_code error;
        batch->taken = output->write_now(batch->parts, error);
        if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
          throw boost::system::system_error(error);
        }
      }
      skip_written(batch->parts, std::exchange(batch->taken, 0));
      for (std::string_view part : batch->parts) {
        if (cancelled) break;
        if (!co_await write_part(*link, *output, part)) {
          cancelled = true;
          break;
        }
      }
    } catch (const boost::system::system_error&) {
      failed = true;
    }
    if (cancelled) break;
    if (failed) {
      close_desktop_link_with_reason(*link, "host-write-failed");
      break;
    }
    if (writer_thread.takes(total)) {
      writer_thread.release(link, *batch);
      continue;
    }
    batch->views.clear();
    for (auto& frame : batch->frames) recycle_frame_buffer(*link, std::move(frame.bytes));
    batch->frames.clear();  // returns the written frames' permits
  }
  close_desktop_link(*link);
}

/// Lets go of the room the link keeps for large lines once a direction has
/// been quiet for kRetainedBufferQuiet; asleep while nothing is kept.
Task<void> retained_buffers_sweeper_task(DesktopLinkPtr link) {
  for (;;) {
    if (!co_await async::run_until_cancelled(link->cancel_token, link->retained_signal.wait())) break;
    bool cancelled = false;
    for (;;) {
      if (!co_await async::run_until_cancelled(link->cancel_token, async::sleep_for(kRetainedBufferQuiet))) {
        cancelled = true;
        break;
      }
      if (release_quiet_buffers(*link, RetainedBuffers::Clock::now())) break;
    }
    if (cancelled) break;
  }
  // A closed link sends and reads no more lines.
  link->outgoing_buffers.release();
  link->incoming_buffers.release();
  if (link->parsed_memory) link->parsed_memory->kept().release();
}

}  // namespace

DesktopLinkHandle create_desktop_link(boost::asio::any_io_executor executor, common::async::BlockingPool& blocking,
                                      int input_fd, int output_fd) {
  auto [outgoing_tx, outgoing_rx] = async::make_bounded_queue<OutgoingFrame>(kOutgoingFrames);
  auto [inbound_tx, inbound_rx] = async::make_bounded_queue<InboundItem>(kInboundItems);

  auto link = std::make_shared<DesktopLink>(std::move(outgoing_tx));
  link->parsed_memory = std::make_shared<ParsedLineMemory>(
      kSpareFrameMin, kRetainedBufferBudget, [weak = std::weak_ptr<DesktopLink>(link)] {
        if (auto alive = weak.lock()) alive->retained_signal.notify_one();
      });
  link->parsed_lines = ParsedLineMemory::storage(link->parsed_memory);
  auto input = std::make_unique<FdStream>(executor, blocking, input_fd);
  // Room in the pipe for a burst of large lines, so one write takes many
  // replies at once instead of a few, each write then waiting for the shell's
  // read to make room. Only a hint: a stream that is not a pipe, or a limit
  // below it, keeps the room it has.
  (void)::fcntl(output_fd, F_SETPIPE_SZ, static_cast<int>(kOutputPipeBytes));
  auto output = std::make_unique<FdStream>(executor, blocking, output_fd);
  // The writer thread writes through a descriptor of its own, which each of
  // its jobs holds: a job still running as the stream closes writes into the
  // same pipe, never into a file opened since under the closed number. Only
  // a stream the reactor drives is non-blocking and has such writes.
  std::shared_ptr<const common::os::UniqueFd> handed_fd;
  std::shared_ptr<async::BlockingPool> writer_pool;
  if (output->reactive()) {
    // Above the standard streams: a free one taken here would send what
    // is written to it into the pipe.
    common::os::UniqueFd duplicate(::fcntl(output_fd, F_DUPFD_CLOEXEC, 3));
    if (duplicate) {
      handed_fd = std::make_shared<const common::os::UniqueFd>(std::move(duplicate));
      writer_pool = std::make_shared<async::BlockingPool>(
          1, [] { (void)::pthread_setname_np(::pthread_self(), "brackmoor-out"); });
    }
  }

  auto [reader_tx, reader_rx] = async::make_oneshot<bool>();
  auto [writer_tx, writer_rx] = async::make_oneshot<bool>();
  auto [sweeper_tx, sweeper_rx] = async::make_oneshot<bool>();
  DesktopLinkHandle handle(link, std::move(inbound_rx), std::move(reader_rx), std::move(writer_rx),
                           std::move(sweeper_rx), writer_pool);

  // Each task on a strand of its own: they race operations against the link's
  // cancellation, and must not serialise with each other or the session.
  boost::asio::co_spawn(
      async::fresh_strand(executor), desktop_reader_task(handle.link, std::move(input), std::move(inbound_tx)),
      [done = std::move(reader_tx), link = handle.link](std::exception_ptr failure) mutable {
        if (failure) {
          common::report_exception(failure);
          close_desktop_link(*link);
        }
        done.send(true);
      });
  boost::asio::co_spawn(
      async::fresh_strand(executor),
      desktop_writer_task(handle.link, std::move(output), std::move(outgoing_rx),
                          LinkWriterThread(std::move(writer_pool), std::move(handed_fd))),
      [done = std::move(writer_tx), link = handle.link](std::exception_ptr failure) mutable {
        if (failure) {
          common::report_exception(failure);
          close_desktop_link(*link);
        }
        done.send(true);
      });
  boost::asio::co_spawn(
      async::fresh_strand(executor), retained_buffers_sweeper_task(handle.link),
      [done = std::move(sweeper_tx), link = handle.link](std::exception_ptr failure) mutable {
        if (failure) {
          common::report_exception(failure);
          close_desktop_link(*link);
        }
        done.send(true);
      });
  return handle;
}

DesktopLinkHandle::DesktopLinkHandle(DesktopLinkPtr link_ptr,
                                     common::async::QueueReceiver<InboundItem> inbound,
                                     common::async::OneShotReceiver<bool> reader_done,
                                     common::async::OneShotReceiver<bool> writer_done,
                                     common::async::OneShotReceiver<bool> sweeper_done,
                                     std::shared_ptr<common::async::BlockingPool> writer_pool)
    : link(std::move(link_ptr)),
      inbound_(std::move(inbound)),
      reader_done_(std::move(reader_done)),
      writer_done_(std::move(writer_done)),
      sweeper_done_(std::move(sweeper_done)),
      writer_pool_(std::move(writer_pool)) {}

DesktopLinkHandle::~DesktopLinkHandle() {
  if (link) close_desktop_link(*link);
}

Task<void> DesktopLinkHandle::close_and_join() {
  if (!link) co_return;
  close_desktop_link(*link);
  inbound_.reset();
  if (reader_done_) co_await reader_done_->receive();
  if (writer_done_) co_await writer_done_->receive();
  if (sweeper_done_) co_await sweeper_done_->receive();
  reader_done_.reset();
  writer_done_.reset();
  sweeper_done_.reset();
  // The writer, which held the other share of its thread, has ended: the
  // thread ends here.
  writer_pool_.reset();
}

}  // namespace brackmoor::engine
