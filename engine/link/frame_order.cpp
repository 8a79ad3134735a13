#include "engine/link/frame_order.h"

#include <memory>
#include <string_view>
#include <utility>

namespace brackmoor::engine {

std::optional<OutgoingFrame> next_frame(FramesAhead& ahead, FrameQueue& frames) {
  if (ahead.empty()) return frames.try_pop();
  OutgoingFrame taken = std::move(ahead.front());
  ahead.pop_front();
  return taken;
}

bool is_large_frame(OutgoingFrame& frame) { return frame.view || seal_frame(frame) >= kSpareFrameMin; }

// The shell matches a reply by its id, and once a large line has started
// nothing else can pass until its last byte. Events keep their place after
// it, since a page takes the state a reply carries as it stands and patches
// it with the events that follow. Only the small replies up to the next
// large line pass, and a reply is passed once, so a flood of small ones
// never holds it back for good.
std::optional<OutgoingFrame> let_small_replies_pass(OutgoingFrame reply, FramesAhead& ahead, FrameQueue& frames) {
  reply.overtaken = true;
  std::vector<OutgoingFrame> passing;
  FramesAhead after;
  while (auto next = frames.try_pop()) {
    if (is_large_frame(*next)) {
      after.push_back(std::move(*next));
      break;
    }
    if (next->reply) {
      passing.push_back(std::move(*next));
    } else {
      after.push_back(std::move(*next));
    }
  }
  ahead = std::move(after);
  if (passing.empty()) return reply;
  ahead.push_front(std::move(reply));
  for (auto frame = passing.rbegin(); frame != passing.rend(); ++frame) ahead.push_front(std::move(*frame));
  return std::nullopt;
}

namespace {

/// The length of a sealed frame's line, its view's text as it stands now.
std::size_t line_bytes(const OutgoingFrame& frame) {
  std::shared_ptr<const PendingView::Text> view;
  std::size_t bytes = 0;
  for (std::string_view part : frame_parts(frame, view)) bytes += part.size();
  return bytes;
}

}  // namespace

// A burst of "state" answers to many clients is such a run of replies: each
// written alone, every one paid the hand-over to the writer's thread and
// back, which held sixteen clients to a third of their rate. A reply joins
// only while the write stays within `reply_bytes`, what the pipe takes at
// once from a shell that keeps up: a small reply queued while the write
// waits for the shell waits behind no more than that.
void join_queued_views(std::vector<OutgoingFrame>& lines, std::size_t most, std::size_t reply_bytes,
                       FramesAhead& ahead, FrameQueue& frames) {
  std::size_t bytes = 0;
  for (const OutgoingFrame& line : lines) bytes += line_bytes(line);
  while (lines.size() < most) {
    auto next = next_frame(ahead, frames);
    if (!next) return;
    if (next->view && next->reply && !next->overtaken) {
      // Its own pass needs the frames right behind it still in the queue.
      if (!ahead.empty() || bytes + line_bytes(*next) > reply_bytes) {
        ahead.push_front(std::move(*next));
        return;
      }
      next = let_small_replies_pass(std::move(*next), ahead, frames);
      if (!next) return;
    }
    if (!next->view) {
      ahead.push_front(std::move(*next));
      return;
    }
    seal_frame(*next);
    bytes += line_bytes(*next);
    lines.push_back(std::move(*next));
  }
}

}  // namespace brackmoor::engine
