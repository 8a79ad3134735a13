// The order in which the link's writer takes queued frames into one write:
// the views queued behind a first one join it, and a reply among them first
// lets the small replies behind it pass.
#include "engine/link/frame_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::engine {
namespace {

// Each frame is named by its bytes: a view frame carries `view_bytes` more.
OutgoingFrame view_frame(const std::string& name, bool reply, std::size_t view_bytes = 20'000) {
  OutgoingFrame frame;
  frame.bytes = name;
  frame.reply = reply;
  frame.view = std::make_shared<PendingView>();
  *frame.view->current.lock() = std::make_shared<const PendingView::Text>(
      PendingView::Text{std::make_shared<const std::string>(view_bytes, 'v'), std::nullopt});
  return frame;
}

OutgoingFrame small_frame(const std::string& name, bool reply) {
  OutgoingFrame frame;
  frame.bytes = name;
  frame.reply = reply;
  return frame;
}

std::vector<std::string> names(const auto& frames) {
  std::vector<std::string> found;
  for (const OutgoingFrame& frame : frames) found.push_back(frame.bytes + (frame.overtaken ? "*" : ""));
  return found;
}

/// A queued frame: a view or a small line, a reply or an event.
struct Queued {
  std::string name;
  bool view;
  bool reply;
  std::size_t view_bytes = 20'000;
};

OutgoingFrame made(const Queued& queued) {
  return queued.view ? view_frame(queued.name, queued.reply, queued.view_bytes) : small_frame(queued.name, queued.reply);
}

struct JoinCase {
  const char* name;
  std::vector<Queued> queued;
  /// The write's frames and those held ahead after it; "*" marks a reply
  /// that has let the small ones behind it pass.
  std::vector<std::string> written;
  std::vector<std::string> ahead;
};

// A burst of "state" answers goes out in one write rather than one write
// each; a small reply queued behind one of them still goes before it, and an
// event keeps its place after it.
TEST(FrameOrder, QueuedViewsJoinTheFirstAndAReplyAmongThemLetsSmallRepliesPassFirst) {
  const std::vector<JoinCase> cases = {
      {"replies with nothing small behind them",
       {{"r2", true, true}, {"r3", true, true}},
       {"r1*", "r2*", "r3*"},
       {}},
      {"a small reply behind the second reply",
       {{"r2", true, true}, {"s3", false, true}, {"r4", true, true}},
       {"r1*"},
       {"s3", "r2*", "r4"}},
      {"an event behind the second reply",
       {{"r2", true, true}, {"e3", false, false}, {"r4", true, true}},
       {"r1*", "r2*"},
       {"e3", "r4"}},
      {"views of events, which need no pass", {{"e2", true, false}, {"r3", true, true}}, {"r1*", "e2", "r3*"}, {}},
      {"a reply that would take the write past its bytes",
       {{"r2", true, true}, {"r3", true, true, 2'000'000}},
       {"r1*", "r2*"},
       {"r3"}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = common::async::make_bounded_queue<OutgoingFrame>(16);
    for (const Queued& queued : c.queued) {
      ASSERT_EQ(sender.try_push(made(queued)), common::async::TryPushResult::Ok);
    }
    std::vector<OutgoingFrame> lines;
    lines.push_back(view_frame("r1", true));
    lines.back().overtaken = true;
    FramesAhead ahead;
    join_queued_views(lines, 16, 1'000'000, ahead, receiver);
    while (auto left = receiver.try_pop()) ahead.push_back(std::move(*left));
    EXPECT_EQ(names(lines), c.written);
    EXPECT_EQ(names(ahead), c.ahead);
  }
}

// A run of replies stops at the most frames one write takes.
TEST(FrameOrder, AWriteTakesNoMoreViewsThanItsMost) {
  auto [sender, receiver] = common::async::make_bounded_queue<OutgoingFrame>(16);
  for (int i = 2; i <= 6; ++i) {
    ASSERT_EQ(sender.try_push(view_frame("r" + std::to_string(i), true)), common::async::TryPushResult::Ok);
  }
  std::vector<OutgoingFrame> lines;
  lines.push_back(view_frame("r1", true));
  FramesAhead ahead;
  join_queued_views(lines, 4, 1'000'000, ahead, receiver);
  EXPECT_EQ(names(lines), (std::vector<std::string>{"r1", "r2*", "r3*", "r4*"}));
  EXPECT_EQ(names(ahead), std::vector<std::string>{"r5"});
}

}  // namespace
}  // namespace brackmoor::engine
