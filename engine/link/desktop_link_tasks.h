// The two long-lived tasks of the link: the reader routes every line from the
// shell, the writer writes the queued outgoing lines in order (the large
// writes on a thread of its own).
#pragma once

#include "common/async/blocking_pool.h"
#include "engine/link/desktop_link.h"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <variant>

namespace brackmoor::engine {

class FdStream;

/// Reads lines of at most kLineLimit bytes, line feed included.
class DesktopLineReader {
 public:
  DesktopLineReader(FdStream& input, common::async::CancellationToken cancel)
      : input_(input), cancel_(std::move(cancel)) {}
  /// A reader whose large lines borrow the room `link` keeps for them.
  DesktopLineReader(FdStream& input, common::async::CancellationToken cancel, DesktopLink& link)
      : input_(input), cancel_(std::move(cancel)), link_(&link) {}

  struct Line {
    std::string bytes;  ///< the line, its line feed included
  };
  struct EndOfInput {};
  struct ReadFailure {
    std::string text;  ///< "Incomplete desktop message.", "Desktop message exceeds its size limit." or the OS error
  };
  struct Cancelled {};
  using Outcome = std::variant<Line, EndOfInput, ReadFailure, Cancelled>;

  /// The next line. Only a read from the stream races the cancellation, so
  /// lines already buffered cost no race.
  Task<Outcome> read_line();
  /// Overwrites the already consumed part of the input buffer with zeros.
  void wipe_consumed();
  /// Gives a finished line's buffer back, so the next line reuses its room
  /// instead of growing a fresh one: a small one stays with the reader, a
  /// large one goes to the link, which lets it go when the link is quiet.
  void recycle(std::string&& buffer);

 private:
  /// Reads onto the end of an unfinished line; nullopt while it goes on.
  Task<std::optional<Outcome>> read_onto_line(std::string& line);
  /// Moves a line that outgrows the chunk buffer into the link's kept room.
  void adopt_kept_room(std::string& line);
  /// One read from the stream; nullopt when the link was cancelled.
  Task<std::optional<std::size_t>> read_into(char* data, std::size_t size);

  FdStream& input_;
  common::async::CancellationToken cancel_;
  DesktopLink* link_ = nullptr;  // lends room for large lines; none in a bare reader
  std::string spare_;            // a recycled small line buffer, empty
  std::string pending_;          // bytes read but not yet consumed, from pending_begin_
  std::size_t pending_begin_ = 0;
};

/// What the session holds of the link.
class DesktopLinkHandle {
 public:
  DesktopLinkHandle(DesktopLinkPtr link, common::async::QueueReceiver<InboundItem> inbound,
                    common::async::OneShotReceiver<bool> reader_done,
                    common::async::OneShotReceiver<bool> writer_done,
                    common::async::OneShotReceiver<bool> sweeper_done,
                    std::shared_ptr<common::async::BlockingPool> writer_pool);
  DesktopLinkHandle(DesktopLinkHandle&&) = default;
  DesktopLinkHandle& operator=(DesktopLinkHandle&&) = default;
  /// Closes the link; the tasks then stop by themselves.
  ~DesktopLinkHandle();

  DesktopLinkPtr link;

  /// The receiving end of the inbound queue, until close_and_join.
  common::async::QueueReceiver<InboundItem>& inbound() { return *inbound_; }

  /// Closes the link, lets go of the inbound queue and waits until the reader,
  /// the writer and the sweeper of kept room have ended, and the writer's
  /// thread with them. Awaited before the run time ends.
  Task<void> close_and_join();

 private:
  std::optional<common::async::QueueReceiver<InboundItem>> inbound_;
  std::optional<common::async::OneShotReceiver<bool>> reader_done_;
  std::optional<common::async::OneShotReceiver<bool>> writer_done_;
  std::optional<common::async::OneShotReceiver<bool>> sweeper_done_;
  /// The thread large writes go to, shared with the writer, which keeps it
  /// while it still writes after the handle has gone.
  std::shared_ptr<common::async::BlockingPool> writer_pool_;
};

/// Builds the link over the two descriptors (taking them) and starts the
/// reader and writer tasks, and for a pipe or socket to the shell the
/// writer's thread.
DesktopLinkHandle create_desktop_link(boost::asio::any_io_executor executor, common::async::BlockingPool& blocking,
                                      int input_fd, int output_fd);

}  // namespace brackmoor::engine
