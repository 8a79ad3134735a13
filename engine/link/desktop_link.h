// The engine's one connection to the desktop shell: one JSON object per line
// on standard input and output. This header holds the link record, the
// messages that travel through it and the operations every part of the
// engine uses to reach the shell.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/oneshot.h"
#include "common/async/bounded_queue.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "common/json/json.h"
#include "engine/link/retained_buffers.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brackmoor::engine {

class ParsedLineMemory;

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

/// Longest line in either direction, line feed included.
inline constexpr std::size_t kLineLimit = 67'108'864;
inline constexpr std::size_t kOutgoingFrames = 16'384;
inline constexpr std::size_t kOutgoingBudget = 67'108'864;
inline constexpr std::size_t kReserveBudget = 134'217'728;
inline constexpr std::size_t kInboundItems = 128;
inline constexpr std::size_t kIncomingBudget = 67'108'864;
inline constexpr std::size_t kMaxPendingHostRequests = 256;
inline constexpr std::size_t kMaxWindowNotices = 64;
/// Room each direction keeps for its large lines after they have passed:
/// as much as the lines the budgets let be in flight at once take, with
/// the eighth of headroom a large buffer gets, so a steady stream of large
/// lines reuses its room instead of faulting in fresh pages.
inline constexpr std::size_t kRetainedBufferBudget = kOutgoingBudget + kOutgoingBudget / 2;
/// How long kept room outlives the last large line of its direction.
inline constexpr std::chrono::seconds kRetainedBufferQuiet{5};

inline constexpr const char* kDisconnectedText = "Native desktop host disconnected.";
inline constexpr const char* kQueueClosedText = "Desktop message queue closed.";
inline constexpr const char* kMessageTooLargeText = "Native app message exceeds its size limit.";

/// Lines at least this large reuse the room their direction keeps.
inline constexpr std::size_t kSpareFrameMin = 65'536;

/// The state view that the unsent state-carrying events of one window will
/// carry: the newest one given. An event that brings a newer view replaces
/// the older one for every event still waiting, so a window's waiting events
/// hold one view between them however far the shell falls behind.
struct PendingView {
  struct Text {
    std::shared_ptr<const std::string> text;
    /// Budget taken for the text, when there was room for it.
    std::optional<common::async::Permit> permits;
  };
  common::async::Guarded<std::shared_ptr<const Text>> current;
};

/// The text of a message's delta events that wait in one frame. While the
/// shell is behind, a newer delta of the message with the same line around
/// its text joins it, so a flood holds one waiting delta per message; the
/// writer seals it as it takes the frame, and nothing joins it after that.
struct PendingDelta {
  PendingDelta(std::string head, std::string tail) : head(std::move(head)), tail(std::move(tail)) {}
  /// The line up to the delta's text, and from its end on, as written.
  const std::string head;
  const std::string tail;
  struct Text {
    /// The joined deltas, escaped as in the line.
    std::string escaped;
    /// Budget for the joined deltas' bytes: one holding per budget drawn on.
    std::array<common::async::Permit, 2> permits;
    bool sealed = false;
  };
  common::async::Guarded<Text> text;
};

/// One outgoing line and the budget permits it holds until written or dropped.
/// A line that carries a state view is written in three parts: `bytes`, the
/// view's newest text when its turn comes, and `view_tail`. A delta frame's
/// line is its delta's head, joined text and tail (`bytes` stays empty).
struct OutgoingFrame {
  std::string bytes;
  common::async::Permit permits;
  std::shared_ptr<PendingView> view = nullptr;
  std::string view_tail = {};
  std::shared_ptr<PendingDelta> delta = nullptr;
  /// A reply line: the shell matches it by its id alone, so a large one
  /// still queued lets the small lines behind it go first, once.
  bool reply = false;
  bool overtaken = false;
};

/// Seals a delta frame's text, so no later delta joins it; the length of the
/// frame's line (of its bytes, for a frame that carries a view). The writer
/// calls it as it takes the frame.
std::size_t seal_frame(OutgoingFrame& frame);
/// The parts of a sealed frame's line in order; `view` keeps the text of a
/// frame's state view alive while the parts are written.
std::array<std::string_view, 3> frame_parts(const OutgoingFrame& frame,
                                            std::shared_ptr<const PendingView::Text>& view);

/// One parsed message from the shell and the incoming-budget permits it
/// holds until whoever finishes with it drops it.
struct InboundItem {
  bj::object message;
  common::async::Permit permits;
};

/// An engine request to the shell still waiting for its answer.
struct PendingHostRequest {
  /// The window whose "eval-result" may answer it; empty for plain host requests.
  std::optional<std::string> bound_window;
  common::async::OneShotSender<Result<bj::value>> reply_slot;
};

/// The link, shared by the session, the request tasks, the event emitters,
/// the host-request senders and the two stream tasks.
struct DesktopLink {
  explicit DesktopLink(common::async::QueueSender<OutgoingFrame> outgoing)
      : outgoing_queue(std::move(outgoing)) {}

  common::async::QueueSender<OutgoingFrame> outgoing_queue;
  common::async::Semaphore outgoing_budget{kOutgoingBudget};
  common::async::Semaphore reserve_budget{kReserveBudget};
  /// Cancelled once when the link closes; never reset.
  common::async::CancellationToken cancel_token;
  /// Cancelled once the shell has created the main window: the shell drops
  /// an event for a window it does not have, so what the start has to tell
  /// the main window waits for this.
  common::async::CancellationToken main_window_created;

  /// Host requests waiting for their results, by id.
  common::async::Guarded<std::unordered_map<std::uint64_t, PendingHostRequest>> pending_requests;
  std::atomic<std::uint64_t> next_request_id{0};

  /// Why the link closed; set once, by the first close.
  common::async::Guarded<std::optional<std::string>> close_reason;

  /// Written large frames' buffers, kept for the next large lines so a
  /// stream of big messages does not fault in fresh pages for each.
  RetainedBuffers outgoing_buffers{kSpareFrameMin, kRetainedBufferBudget};
  /// The same for the reader's large lines once they are parsed.
  RetainedBuffers incoming_buffers{kSpareFrameMin, kRetainedBufferBudget};
  /// Where the trees of large incoming lines keep their large blocks, and
  /// the storage that draws on it (both set up with the link's tasks).
  std::shared_ptr<ParsedLineMemory> parsed_memory;
  boost::json::storage_ptr parsed_lines;
  /// Each window's view for its waiting state-carrying events, while any wait.
  common::async::Guarded<std::unordered_map<std::string, std::weak_ptr<PendingView>>> pending_views;
  /// The last delta frame queued for each message, by window, channel and message.
  struct WaitingDeltas {
    struct Entry {
      std::weak_ptr<PendingDelta> delta;
      /// `other_frames` as the frame was queued.
      std::uint64_t other_frames = 0;
    };
    std::unordered_map<std::string, Entry> by_message;
    /// The size at which entries of written frames are swept out.
    std::size_t sweep_at = 64;
  };
  common::async::Guarded<WaitingDeltas> waiting_deltas;
  /// How many frames other than delta frames were queued: a delta joins a
  /// waiting one only when nothing else was queued after it.
  std::atomic<std::uint64_t> other_frames{0};
  /// True while the writer waits for the shell to take its lines, which is
  /// when deltas join (a shell that keeps up gets each delta as it came).
  std::atomic<bool> writer_waiting{false};
  /// Told when a direction starts keeping room, so it is let go when quiet.
  common::async::Notifier retained_signal;

  /// The host's notices waiting to be handled: the quit notice and one per window.
  struct HostNotices {
    std::deque<bj::object> windows;
    std::optional<bj::object> quit;
  };
  common::async::Guarded<HostNotices> notices;
  common::async::Notifier notice_signal;
};

using DesktopLinkPtr = std::shared_ptr<DesktopLink>;

// Line form -----------------------------------------------------------------

/// Bytes of the message's line (compact text plus the line feed), or Invalid
/// "Native app message exceeds its size limit.". Builds no text.
Result<std::size_t> measure_message_line(const bj::value& message);
/// The message's line: compact text and one line feed. `measured` (from
/// measure_message_line) sizes the buffer up front when given.
Result<std::string> encode_message_line(const bj::value& message, std::size_t measured = 0);

/// encode_message_line into the link's spare buffer when the line is large.
Result<std::string> encode_link_line(DesktopLink& link, const bj::value& message,
                                     std::size_t measured);
/// Hands a written frame's buffer back to the link for reuse.
void recycle_frame_buffer(DesktopLink& link, std::string&& bytes);
/// Room for a large incoming line: kept by the link, or an empty string.
std::string take_line_buffer(DesktopLink& link);
/// Hands a parsed large line's buffer back to the link for reuse.
void recycle_line_buffer(DesktopLink& link, std::string&& bytes);
/// Lets go of the room either direction keeps once it has been unused for
/// kRetainedBufferQuiet at `now`; true when nothing is kept afterwards.
bool release_quiet_buffers(DesktopLink& link, RetainedBuffers::Clock::time_point now);
/// The message's line (with its line feed) in the link's spare buffer, or
/// "Native app message exceeds its size limit." once the text would pass
/// the line limit.
Result<std::string> encode_limited_link_line(DesktopLink& link, const bj::value& message);

/// Queues one message for the writer, waiting for budget and a queue slot.
Task<Status> send_desktop_message(DesktopLinkPtr link, bj::object message);
/// Counts a frame other than a delta frame into `other_frames`, once it is queued.
void note_other_frame(DesktopLink& link);

// Replies --------------------------------------------------------------------

/// {"type":"result","id",…} with "value" for a success or "error" with the
/// display text for a failure. A value written as text already is placed
/// into the line as it stands.
Task<Status> send_invoke_reply(DesktopLinkPtr link, std::uint64_t id, Result<common::json::OutgoingValue> outcome);
/// The reader's busy answer; false tells the reader to stop.
Task<bool> send_queue_busy_reply(DesktopLinkPtr link, bj::object request);

// Closing and notices ---------------------------------------------------------

void close_desktop_link(DesktopLink& link);
void close_desktop_link_with_reason(DesktopLink& link, std::string_view reason);
bool desktop_link_closed(const DesktopLink& link);
std::optional<std::string> desktop_link_close_reason(DesktopLink& link);
/// Keeps a quit or window-close notice for the session.
void store_host_notice(DesktopLink& link, bj::object notice);
/// The quit notice first, then the oldest window-close notice.
std::optional<bj::object> take_host_notice(DesktopLink& link);

// Message tests ---------------------------------------------------------------

bool is_quit_notice(const bj::object& message);
bool is_window_close_notice(const bj::object& message);
bool is_coalescable_notice(const bj::object& message);

}  // namespace brackmoor::engine
