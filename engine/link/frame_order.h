// The order in which the link's writer takes its queued frames: the frames
// it holds ahead of the queue, the small replies that pass a large one, and
// the frames that carry a view written in one write with the first.
#pragma once

#include "common/async/bounded_queue.h"
#include "engine/link/desktop_link.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace brackmoor::engine {

/// Frames taken from the queue but not written yet, oldest first: a large
/// one popped while gathering small ones, or the lines that go before and
/// after a large reply they overtake. They go before the queue.
using FramesAhead = std::deque<OutgoingFrame>;
using FrameQueue = common::async::QueueReceiver<OutgoingFrame>;

/// The next frame to write: those held ahead first, then the queue's.
std::optional<OutgoingFrame> next_frame(FramesAhead& ahead, FrameQueue& frames);

/// Whether a frame is written from its own parts rather than gathered with
/// small ones: one that carries a view, or a line of kSpareFrameMin bytes or
/// more. Seals a delta frame's text, as taking a frame does.
bool is_large_frame(OutgoingFrame& frame);

/// Lets the small replies queued right behind `reply`, a large reply that
/// has not let any pass yet, go first; call it only while nothing is held
/// ahead. The reply comes back marked when none was waiting; else it waits
/// in `ahead` behind them and the answer is empty. Either way `ahead` holds
/// the events popped after it, then the next large line.
std::optional<OutgoingFrame> let_small_replies_pass(OutgoingFrame reply, FramesAhead& ahead, FrameQueue& frames);

/// Adds to `lines`, whose first frame carries a view, the frames that carry
/// a view queued right behind it, up to `most` frames in all. A reply among
/// them lets the small replies behind it pass first, as it would at the head
/// of the queue, and joins only when none was waiting and the lines' bytes
/// stay within `reply_bytes` with it.
void join_queued_views(std::vector<OutgoingFrame>& lines, std::size_t most, std::size_t reply_bytes,
                       FramesAhead& ahead, FrameQueue& frames);

}  // namespace brackmoor::engine
