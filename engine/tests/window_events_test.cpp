// Window events: never waiting, best effort giving way first, must-deliver
// events falling back on the reserve budget or replaced when too large.
#include "engine/link/window_events.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/tests/support/engine_test_support.h"

namespace brackmoor::engine {
namespace {

using testing::HeldLink;
using testing::LogWatch;

// Names for the mode argument, which is a plain bool at the calls.
constexpr bool kBestEffort = true;
constexpr bool kMustDeliver = false;

// Results are compared whole, so a refusal must match this error and not merely be some error.
const CoreError kQueueFull = CoreError::service("Desktop event queue is full.");

bj::value event(std::string_view type) { return bj::object{{"type", type}, {"chatId", "c1"}}; }

// The compact line of an event as the shell receives it.
std::string event_line(std::string_view window, std::string_view channel, bj::value value) {
  // The lines are compared byte for byte, so the members must be set in the order the link writes
  // them: a JSON object here keeps its insertion order. The line feed ends the frame and counts
  // towards its budget.
  bj::object line;
  line["type"] = "event";
  line["window"] = window;
  line["channel"] = channel;
  line["value"] = std::move(value);
  return common::json::to_string(line) + "\n";
}

// The fillers are pushed straight into the queue without permits. They take slots but no byte
// budget, so a test can fill the queue and still expect the whole budget to be available.
void fill_queue(DesktopLink& link, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    OutgoingFrame filler{"{}\n", {}};
    ASSERT_EQ(link.outgoing_queue.try_push(std::move(filler)), common::async::TryPushResult::Ok);
  }
}

// Nothing writes the queue out by itself in these tests: frames wait until a test calls
// take_lines, which also gives their permits back.
class WindowEvents : public ::testing::Test {
 protected:
  // The result has three outcomes: true when the event was queued, false when it was dropped or
  // replaced, and an error when the link refused it.
  Result<bool> emit(bj::value value, bool best_effort) {
    return emit_window_event(*held.link, "main", "brackmoor:event", std::move(value), best_effort);
  }

  // Declared before the link, so the watch is in place when the link is made and outlives it.
  LogWatch log;
  HeldLink held;
};

TEST_F(WindowEvents, BestEffortNeedsHalfTheQueueFree) {
  // Leaves exactly kBestEffortSlotFloor slots free. A best-effort event is still taken at that
  // number; taking it leaves one slot fewer, so the next one is dropped. The must-deliver event
  // ignores the floor.
  fill_queue(*held.link, kOutgoingFrames - kBestEffortSlotFloor);
  EXPECT_EQ(emit(event("catalog-updated"), kBestEffort), Result<bool>(true));   // 8,192 free
  EXPECT_EQ(emit(event("catalog-updated"), kBestEffort), Result<bool>(false));  // 8,191 free
  EXPECT_EQ(emit(event("state-updated"), kMustDeliver), Result<bool>(true));
  auto lines = held.take_lines();
  // The fillers and the two accepted events; the dropped one leaves no frame behind.
  ASSERT_EQ(lines.size(), kOutgoingFrames - kBestEffortSlotFloor + 2);
  EXPECT_EQ(lines[lines.size() - 2], event_line("main", "brackmoor:event", event("catalog-updated")));
  EXPECT_EQ(lines.back(), event_line("main", "brackmoor:event", event("state-updated")));
  // Dropping a best-effort event is ordinary and is not logged.
  EXPECT_TRUE(log.events().empty());
}

// One event that is too large, with the notice that must take its place and the kind that must be
// logged for it.
struct OversizedCase {
  const char* name;
  bj::object event;  ///< the event without its oversized member
  bj::object notice;
  const char* logged_kind;
};

// The notice depends on what can still be said in a small line. A finished or compacted event with
// a usable chat id becomes a run-error in that chat; everything else becomes a service-warning
// without a chat. WrittenEventsTravelAsTheirTreeWould takes the notice of entry 0 for its finished
// events of chat-1, so that entry must stay first.
std::vector<OversizedCase> oversized_cases() {
  // The limit on a chat id repeated in a notice lies between these two: 200 bytes are carried
  // over, 201 are not, and the notice falls back to the warning.
  const std::string id_200(200, 'c');
  const std::string id_201(201, 'c');
  const char* finished_message =
      "This response's final update was too large to display, so this chat's view may be out of date.";
  const char* compacted_message =
      "The compacted chat was too large to display, so this chat's view may be out of date.";
  const char* service_message = "An app update was too large to display, so the view may be out of date.";
  // The members stand in the order in which the notice is written, since the expected line is
  // compared as text.
  auto run_error = [](std::string_view chat, const char* message, const char* kind) {
    return bj::object{{"type", "run-error"},
                      {"chatId", chat},
                      {"message", message},
                      {"refresh", "oversized"},
                      {"refreshKind", kind}};
  };
  auto warning = [&](const char* kind) {
    return bj::object{{"type", "service-warning"},
                      {"message", service_message},
                      {"refresh", "oversized"},
                      {"refreshKind", kind}};
  };
  // The kind in the notice and in the log is the event's type only for some types: "delta" keeps
  // its name, while "update" and a missing type both become "other".
  return {
      {"finished",
       {{"type", "finished"}, {"chatId", "chat-1"}},
       run_error("chat-1", finished_message, "finished"),
       "finished"},
      {"compacted",
       {{"type", "compacted"}, {"chatId", "chat-1"}},
       run_error("chat-1", compacted_message, "compacted"),
       "compacted"},
      {"chat id of 200 bytes",
       {{"type", "finished"}, {"chatId", id_200}},
       run_error(id_200, finished_message, "finished"),
       "finished"},
      {"chat id of 201 bytes", {{"type", "finished"}, {"chatId", id_201}}, warning("finished"), "finished"},
      {"chat id that is not text", {{"type", "compacted"}, {"chatId", 5}}, warning("compacted"), "compacted"},
      {"update", {{"type", "update"}, {"chatId", "chat-1"}}, warning("other"), "other"},
      {"labelled but not a chat kind", {{"type", "delta"}, {"chatId", "chat-1"}}, warning("delta"), "delta"},
      {"no type", {{"chatId", "chat-1"}}, warning("other"), "other"},
  };
}

TEST_F(WindowEvents, OversizedMustDeliverEventIsReplacedByARefreshNotice) {
  for (auto& c : oversized_cases()) {
    SCOPED_TRACE(c.name);
    // A watch for each case, so that its log holds this case's entry alone.
    LogWatch case_log;
    bj::object oversized = c.event;
    // The text alone is as long as the line limit, so the line with its wrapping is certainly over
    // it.
    oversized["text"] = std::string(kLineLimit, 'x');
    // A window and channel other than the fixture's show that the notice goes where the event was
    // meant to go.
    auto emitted = emit_window_event(*held.link, "pet-assistant", "brackmoor:pet-state", std::move(oversized),
                                     kMustDeliver);
    // False although a line was queued: the result tells whether the event itself went, not its
    // notice.
    EXPECT_EQ(emitted, Result<bool>(false));
    EXPECT_EQ(held.take_lines(),
              std::vector<std::string>{event_line("pet-assistant", "brackmoor:pet-state", c.notice)});
    EXPECT_EQ(case_log.events(),
              (std::vector<std::pair<std::string, std::string>>{{"event-too-large", c.logged_kind}}));
  }
}

// A written event goes out as the same line as its tree; too large, it gives
// way to the same notice.
TEST_F(WindowEvents, WrittenEventsTravelAsTheirTreeWould) {
  // A written event holds its type, its chat id, the JSON before the state view, the shared view
  // and the JSON after it. The line is put together from these pieces without parsing them, so the
  // expected lines are built from the tree to show that both ways give the same bytes.
  struct Case {
    const char* name;
    core::WrittenEvent event;
    std::string expected_line;
    const char* logged_kind;  // empty when nothing is logged
  };
  // The view is copied into the line as it stands, so it must already have the form the encoder
  // would give it: no spaces, the tab as an escape and the é unescaped.
  const std::string state = R"({"chats":[{"id":"c1","title":"Tab\t é"}],"appVersion":"0.9.2"})";
  const auto view = std::make_shared<const std::string>(state);
  // Not JSON at all; only its length matters, since it never reaches a line.
  const auto huge = std::make_shared<const std::string>(kLineLimit, 'x');
  std::vector<Case> cases;
  cases.push_back({"finished",
                   {"finished", "c1", R"({"type":"finished","chatId":"c1","messageId":"m2","state":)", view, "}"},
                   event_line("main", "brackmoor:event",
                              bj::object{{"type", "finished"},
                                         {"chatId", "c1"},
                                         {"messageId", "m2"},
                                         {"state", common::json::parse(state).value()}}),
                   ""});
  cases.push_back({"compacted, members after the view",
                   {"compacted", "c1", R"({"type":"compacted","chatId":"c1","state":)", view, R"(,"message":"ok"})"},
                   event_line("main", "brackmoor:event",
                              bj::object{{"type", "compacted"},
                                         {"chatId", "c1"},
                                         {"state", common::json::parse(state).value()},
                                         {"message", "ok"}}),
                   ""});
  cases.push_back({"prompt-queue, no chat",
                   {"prompt-queue", "", R"({"type":"prompt-queue","state":)", view, "}"},
                   event_line("main", "brackmoor:event",
                              bj::object{{"type", "prompt-queue"}, {"state", common::json::parse(state).value()}}),
                   ""});
  cases.push_back({"finished, too large",
                   {"finished", "chat-1", R"({"type":"finished","chatId":"chat-1","state":)", huge, "}"},
                   event_line("main", "brackmoor:event", oversized_cases()[0].notice),
                   "finished"});
  // A null view stands for one that could not be written within the limit. It leads to the same
  // notice and log entry as a view that is present and too long.
  cases.push_back({"finished, its view too large to write",
                   {"finished", "chat-1", R"({"type":"finished","chatId":"chat-1","state":)", nullptr, "}"},
                   event_line("main", "brackmoor:event", oversized_cases()[0].notice),
                   "finished"});
  cases.push_back({"prompt-queue, too large",
                   {"prompt-queue", "", R"({"type":"prompt-queue","state":)", huge, "}"},
                   event_line("main", "brackmoor:event",
                              bj::object{{"type", "service-warning"},
                                         {"message",
                                          "An app update was too large to display, so the view may be out of date."},
                                         {"refresh", "oversized"},
                                         {"refreshKind", "prompt-queue"}}),
                   "prompt-queue"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch case_log;
    auto emitted = emit_written_window_event(*held.link, "main", "brackmoor:event", std::move(c.event));
    // An event that logs nothing must have gone out itself; one that was replaced gives false, as
    // with a tree.
    EXPECT_EQ(emitted, Result<bool>(*c.logged_kind == '\0'));
    EXPECT_EQ(held.take_lines(), std::vector<std::string>{c.expected_line});
    if (*c.logged_kind == '\0') {
      EXPECT_TRUE(case_log.events().empty());
    } else {
      EXPECT_EQ(case_log.events(),
                (std::vector<std::pair<std::string, std::string>>{{"event-too-large", c.logged_kind}}));
    }
  }
}

// Events that carry the state view and still wait unsent share the newest
// view: each keeps its own members and place, and the budget holds one view.
TEST_F(WindowEvents, WaitingStateEventsCarryTheNewestView) {
  // The order of the three events matters: a state event, a plain delta, then a second state
  // event. When the third comes, the first still waits, so its view is exchanged for the newer one
  // while both frames and the delta between them keep their places.
  auto view_of = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  auto written = [](const char* type, std::shared_ptr<const std::string> view) {
    return core::WrittenEvent{type, "c1", std::string(R"({"type":")") + type + R"(","chatId":"c1","state":)",
                              std::move(view), "}"};
  };
  // The lengths differ so that the budget shows which view is being paid for. With their quotes
  // the views are 5,002 and 7,002 bytes.
  const std::string older(5000, 'a');
  const std::string newest(7000, 'b');
  ASSERT_EQ(emit_written_window_event(*held.link, "main", "brackmoor:event",
                                      written("started", view_of('"' + older + '"'))),
            Result<bool>(true));
  ASSERT_EQ(emit(event("delta"), kMustDeliver), Result<bool>(true));
  // Read after the delta was queued, so that the delta's bytes do not enter the difference below.
  const std::size_t after_one = held.link->outgoing_budget.available();
  ASSERT_EQ(emit_written_window_event(*held.link, "main", "brackmoor:event",
                                      written("finished", view_of('"' + newest + '"'))),
            Result<bool>(true));
  auto line = [](const char* type, bj::value state) {
    return event_line("main", "brackmoor:event",
                      bj::object{{"type", type}, {"chatId", "c1"}, {"state", std::move(state)}});
  };
  // The older view's budget went back as the newer one took its own.
  const std::size_t finished_frame = line("finished", newest.c_str()).size() - (newest.size() + 2);
  // The third event costs 7,000 - 5,000 = 2,000 bytes for the longer view, plus its own frame.
  // Were both views held, it would cost the full 7,002 plus the frame.
  EXPECT_EQ(after_one - held.link->outgoing_budget.available(), newest.size() - older.size() + finished_frame);

  // The started event goes out with the view that came after it, not the one it was emitted with.
  EXPECT_EQ(held.take_lines(), (std::vector<std::string>{line("started", newest.c_str()),
                                                         event_line("main", "brackmoor:event", event("delta")),
                                                         line("finished", newest.c_str())}));
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget) << "every permit went back";

  // Once nothing waits, the next view starts afresh.
  ASSERT_EQ(emit_written_window_event(*held.link, "main", "brackmoor:event", written("prompt-queue", view_of("1"))),
            Result<bool>(true));
  // Both state events have been taken, so no older view is left to exchange and the line carries
  // just the new one.
  EXPECT_EQ(held.take_lines(), std::vector<std::string>{line("prompt-queue", 1)});
  EXPECT_TRUE(log.events().empty());
}

// With no budget left, an event that carries the view still goes: the
// waiting events hold one view between them, so it never ends the session.
TEST_F(WindowEvents, AStateEventIsNeverRefusedForBudget) {
  // The permits are held in these two locals until the test ends, which keeps both budgets at zero
  // throughout.
  auto outgoing = held.link->outgoing_budget.try_acquire(kOutgoingBudget);
  auto reserve = held.link->reserve_budget.try_acquire(kReserveBudget);
  ASSERT_TRUE(outgoing && reserve);
  // The control: an ordinary must-deliver event is refused in the very state in which the two
  // state events below still go.
  EXPECT_EQ(emit(event("delta"), kMustDeliver), Result<bool>(std::unexpected(kQueueFull)));
  for (const char* type : {"started", "finished"}) {
    core::WrittenEvent written{type, "", std::string(R"({"type":")") + type + R"(","state":)",
                               std::make_shared<const std::string>("{}"), "}"};
    EXPECT_EQ(emit_written_window_event(*held.link, "main", "brackmoor:event", std::move(written)),
              Result<bool>(true));
  }
  EXPECT_FALSE(desktop_link_closed(*held.link));
  // Both state events kept a line of their own; sharing the view does not merge the events.
  EXPECT_EQ(held.take_lines().size(), 2u);
}

TEST_F(WindowEvents, OversizedBestEffortEventIsDroppedQuietly) {
  // A finished event would be replaced by a notice if it had to be delivered. As best effort it
  // gets neither notice nor log entry, only false.
  bj::object oversized{{"type", "finished"}, {"text", std::string(kLineLimit, 'x')}};
  EXPECT_EQ(emit(std::move(oversized), kBestEffort), Result<bool>(false));
  EXPECT_TRUE(held.take_lines().empty());
  EXPECT_TRUE(log.events().empty());
}

TEST_F(WindowEvents, MustDeliverFallsBackOnTheReserveBudget) {
  // With the outgoing budget gone, the best-effort event is dropped although the reserve is still
  // full: the reserve serves must-deliver events only.
  auto outgoing = held.link->outgoing_budget.try_acquire(kOutgoingBudget);
  ASSERT_TRUE(outgoing);
  EXPECT_EQ(emit(event("state-updated"), kBestEffort), Result<bool>(false));
  EXPECT_EQ(emit(event("state-updated"), kMustDeliver), Result<bool>(true));

  const std::size_t line_bytes = event_line("main", "brackmoor:event", event("state-updated")).size();
  // The charge is the whole line as written, line feed included.
  EXPECT_EQ(held.link->reserve_budget.available(), kReserveBudget - line_bytes);
  EXPECT_EQ(held.take_lines().size(), 1u);  // written: its permits go back
  EXPECT_EQ(held.link->reserve_budget.available(), kReserveBudget);

  auto reserve = held.link->reserve_budget.try_acquire(kReserveBudget);
  ASSERT_TRUE(reserve);
  EXPECT_EQ(emit(event("state-updated"), kMustDeliver), Result<bool>(std::unexpected(kQueueFull)));
  EXPECT_TRUE(held.take_lines().empty());
  // One entry, from the last refusal. The best-effort event dropped earlier for the same lack of
  // budget logged nothing.
  EXPECT_EQ(log.events(),
            (std::vector<std::pair<std::string, std::string>>{{"event-queue-full", "byte-budget"}}));
}

// A frame can have its bytes and still find no slot. Its permits must then go back, or each
// refused event would shrink the budget for good.
TEST_F(WindowEvents, FullFrameQueueRefusesMustDeliverAndReturnsItsPermits) {
  fill_queue(*held.link, kOutgoingFrames);
  EXPECT_EQ(emit(event("state-updated"), kMustDeliver), Result<bool>(std::unexpected(kQueueFull)));
  EXPECT_EQ(emit(event("state-updated"), kBestEffort), Result<bool>(false));
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget);
  // Both modes were refused, but only the must-deliver refusal is logged, and it names the frame
  // queue and not the byte budget.
  EXPECT_EQ(log.events(),
            (std::vector<std::pair<std::string, std::string>>{{"event-queue-full", "frame-queue"}}));

  // Without a reader the queue takes nothing more. The emitter of the event sees the same results
  // as with a full queue, and the permits go back here too.
  held.frames.reset();  // the writer gone
  EXPECT_EQ(emit(event("state-updated"), kMustDeliver), Result<bool>(std::unexpected(kQueueFull)));
  EXPECT_EQ(emit(event("state-updated"), kBestEffort), Result<bool>(false));
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget);
}

TEST_F(WindowEvents, ClosedLinkRefusesBothModes) {
  close_desktop_link(*held.link);
  // On a closed link best effort gets the error as well, not the false that means a dropped event,
  // so a caller can tell the two apart.
  for (bool best_effort : {kBestEffort, kMustDeliver}) {
    EXPECT_EQ(emit(event("state-updated"), best_effort),
              Result<bool>(std::unexpected(CoreError::service("Native desktop host disconnected."))));
  }
  EXPECT_TRUE(held.take_lines().empty());
}

// ---------------------------------------------------------------------------
// Delta events

bj::object delta_event(std::string_view type, std::string_view text, std::string_view message = "m1",
                       std::optional<std::string_view> block = std::nullopt) {
  // The order of the members matters here: deltas join only when everything around the text is
  // written alike, and delta_line expects these bytes.
  bj::object event{{"type", type}, {"delta", text}};
  // Left out altogether when there is no block, so a delta with a block never has the same
  // surroundings as one without.
  if (block) event["blockId"] = *block;
  event["chatId"] = "c1";
  event["messageId"] = message;
  return event;
}

std::string delta_line(std::string_view type, std::string_view text, std::string_view message = "m1",
                       std::optional<std::string_view> block = std::nullopt) {
  return event_line("main", "brackmoor:event", delta_event(type, text, message, block));
}

// Deltas join only while the writer waits for the shell; the fixture plays
// a writer that does.
class MergedDeltas : public WindowEvents {
 protected:
  MergedDeltas() { held.link->writer_waiting = true; }

  Result<bool> delta(std::string_view text, std::string_view message = "m1",
                     std::optional<std::string_view> block = std::nullopt, std::string_view type = "delta") {
    return emit(delta_event(type, text, message, block), kMustDeliver);
  }
};

TEST_F(MergedDeltas, AMessagesWaitingDeltasJoinInOrderOnlyWhileTheShellIsBehind) {
  // With the writer keeping up, each delta is its own frame, even while the one before it still
  // waits in the queue.
  held.link->writer_waiting = false;
  ASSERT_EQ(delta("Hel"), Result<bool>(true));
  ASSERT_EQ(delta("lo"), Result<bool>(true));
  EXPECT_EQ(held.take_lines(), (std::vector<std::string>{delta_line("delta", "Hel"), delta_line("delta", "lo")}));

  held.link->writer_waiting = true;
  // Escapes, control bytes and non-ASCII text join as the encoder writes them.
  const std::vector<std::string> texts = {"Hel", "lo", " \"quoted\" \\ \t\n", "\x01\x1f", "é中", "", "!"};
  std::string joined;
  // Seven deltas become one line. The empty text is accepted too and adds nothing.
  for (const std::string& text : texts) {
    ASSERT_EQ(delta(text), Result<bool>(true));
    joined += text;
  }
  const std::string line = delta_line("delta", joined);
  // The line around the text is paid for once; each later delta pays only for its text in escaped
  // form, so the sum equals the size of the one joined line.
  EXPECT_EQ(kOutgoingBudget - held.link->outgoing_budget.available(), line.size()) << "one line's budget";
  EXPECT_EQ(held.take_lines(), std::vector<std::string>{line});
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget);
  EXPECT_TRUE(log.events().empty());
}

// Eight deltas end as five frames. Each message adds to its latest frame, and only if kind and
// block are the same. The frames stay in the order in which they were first queued.
TEST_F(MergedDeltas, EachMessageKindAndBlockKeepsItsOwnText) {
  ASSERT_EQ(delta("a"), Result<bool>(true));
  ASSERT_EQ(delta("x", "m2"), Result<bool>(true));
  // Joins "a" although m2's frame was queued in between: another message's delta does not stand in
  // the way.
  ASSERT_EQ(delta("b"), Result<bool>(true));
  ASSERT_EQ(delta("t", "m2", std::nullopt, "thinking"), Result<bool>(true));
  ASSERT_EQ(delta("y", "m2"), Result<bool>(true));  // behind its message's thinking: a frame of its own
  ASSERT_EQ(delta("c", "m1", "b2"), Result<bool>(true));
  // Joins "y" past the frame of m1's block b2. It cannot reach back to "x", because m2's thinking
  // lies between them.
  ASSERT_EQ(delta("z", "m2"), Result<bool>(true));
  ASSERT_EQ(delta("d", "m1", "b2"), Result<bool>(true));
  EXPECT_EQ(held.take_lines(), (std::vector<std::string>{
                                   delta_line("delta", "ab"),
                                   delta_line("delta", "x", "m2"),
                                   delta_line("thinking", "t", "m2"),
                                   delta_line("delta", "yz", "m2"),
                                   delta_line("delta", "cd", "m1", "b2"),
                               }));
}

// Any other frame queued after a waiting delta keeps later deltas out of it,
// so no delta overtakes what came before it.
TEST_F(MergedDeltas, NoDeltaJoinsAcrossAnotherFrame) {
  // This one belongs to the same message as the deltas and still closes the waiting one. Text that
  // came after a tool event must not appear before it.
  const bj::object activity{{"type", "activity"}, {"title", "Read"}, {"chatId", "c1"}, {"messageId", "m1"}};
  const bj::object finished{{"type", "finished"}, {"chatId", "c1"}, {"messageId", "m1"}};
  // Without a message id there is nothing to join by, so it travels as a frame of its own and also
  // ends the joining before it.
  const bj::object bare{{"type", "delta"}, {"delta", "?"}};
  struct Case {
    const char* name;
    // A function and not a value, because the frames come through different emitting calls and
    // must be queued between "a" and "b".
    std::function<void()> emit_other;
    std::string other_line;
  };
  const std::string state_line = event_line("main", "brackmoor:event", bj::object{{"type", "started"}, {"state", 1}});
  std::vector<Case> cases = {
      {"a state event",
       [&] {
         ASSERT_TRUE(emit_written_window_event(*held.link, "main", "brackmoor:event",
                                               {"started", "", R"({"type":"started","state":)",
                                                std::make_shared<const std::string>("1"), "}"}));
       },
       state_line},
      {"a tool event of the message", [&] { ASSERT_TRUE(emit(activity, kMustDeliver)); },
       event_line("main", "brackmoor:event", activity)},
      {"its finish", [&] { ASSERT_TRUE(emit(finished, kMustDeliver)); },
       event_line("main", "brackmoor:event", finished)},
      {"a best-effort event", [&] { ASSERT_EQ(emit(event("catalog-updated"), kBestEffort), Result<bool>(true)); },
       event_line("main", "brackmoor:event", event("catalog-updated"))},
      {"another window's event",
       [&] { ASSERT_TRUE(emit_window_event(*held.link, "pet-assistant", "brackmoor:pet-state", 1, kMustDeliver)); },
       event_line("pet-assistant", "brackmoor:pet-state", 1)},
      {"a delta of no message", [&] { ASSERT_TRUE(emit(bare, kMustDeliver)); },
       event_line("main", "brackmoor:event", bare)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs "a", the other frame, "b", "c" and must give three lines: "a", the other one
    // and "bc". The last two show that joining starts again behind the other frame and is not
    // switched off for good.
    ASSERT_EQ(delta("a"), Result<bool>(true));
    c.emit_other();
    ASSERT_EQ(delta("b"), Result<bool>(true));
    ASSERT_EQ(delta("c"), Result<bool>(true));  // behind nothing else: joins
    EXPECT_EQ(held.take_lines(), (std::vector<std::string>{delta_line("delta", "a"), c.other_line,
                                                           delta_line("delta", "bc")}));
  }
}

// A delta joins only when its line around the text would be written byte for
// byte as the waiting one's: every other member alike, in the same order.
TEST_F(MergedDeltas, OnlyALineAroundTheTextWrittenAlikeJoins) {
  // The extra members go behind those of the delta event, so the text keeps its place and only the
  // tail of the line differs.
  const auto with = [](std::initializer_list<std::pair<std::string_view, bj::value>> extra,
                       std::string_view text) {
    bj::object event = delta_event("delta", text);
    for (const auto& [key, value] : extra) event[key] = value;
    return event;
  };
  // The same members with the same values, but the chat id now stands before the text, so the
  // bytes before the text differ.
  bj::object reordered{{"type", "delta"}, {"chatId", "c1"}, {"delta", "b"}, {"messageId", "m1"}};
  struct Case {
    const char* name;
    bj::object first;
    bj::object second;
    bool joins;
  };
  // What counts is the written form, not the stored type. A signed and an unsigned 1 are both
  // written as 1 and join, while 0.0 and -0.0 compare equal as numbers but are written differently
  // and do not.
  const std::vector<Case> cases = {
      {"a signed and an unsigned one", with({{"n", std::int64_t{1}}}, "a"), with({{"n", std::uint64_t{1}}}, "b"), true},
      {"equal nested members", with({{"meta", bj::object{{"k", bj::array{1, "x"}}}}}, "a"),
       with({{"meta", bj::object{{"k", bj::array{1, "x"}}}}}, "b"), true},
      {"zero and negative zero", with({{"n", 0.0}}, "a"), with({{"n", -0.0}}, "b"), false},
      {"a number and its text", with({{"n", 1}}, "a"), with({{"n", "1"}}, "b"), false},
      {"true and null", with({{"n", true}}, "a"), with({{"n", nullptr}}, "b"), false},
      {"a member more", delta_event("delta", "a"), with({{"n", 1}}, "b"), false},
      {"the text elsewhere", delta_event("delta", "a"), reordered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(emit(c.first, kMustDeliver), Result<bool>(true));
    ASSERT_EQ(emit(c.second, kMustDeliver), Result<bool>(true));
    std::vector<std::string> expected;
    if (c.joins) {
      bj::object joined = c.first;
      // Assigning to a member that exists keeps its place in the object, so the expected line has
      // the text where the first delta had it.
      joined["delta"] = "ab";
      expected = {event_line("main", "brackmoor:event", joined)};
    } else {
      expected = {event_line("main", "brackmoor:event", c.first), event_line("main", "brackmoor:event", c.second)};
    }
    EXPECT_EQ(held.take_lines(), expected);
  }
}

// Plays the writer by hand: it pops a frame and seals it before reading its parts. Text added
// after that point would be missing from the written line or change it halfway.
TEST_F(MergedDeltas, AFrameTheWriterTookTakesNoMoreText) {
  ASSERT_EQ(delta("a"), Result<bool>(true));
  auto taken = held.frames->try_pop();
  ASSERT_TRUE(taken);
  seal_frame(*taken);
  // The popped frame was the message's latest, yet this delta has to start a new one.
  ASSERT_EQ(delta("b"), Result<bool>(true));
  // The parts are string views, so what they point into has to outlive the loop; this pointer is
  // declared outside it for a view that belongs to the frame.
  std::shared_ptr<const PendingView::Text> view;
  std::string written;
  for (std::string_view part : frame_parts(*taken, view)) written += part;
  EXPECT_EQ(written, delta_line("delta", "a"));
  EXPECT_EQ(held.take_lines(), std::vector<std::string>{delta_line("delta", "b")});
}

// A waiting delta takes its message's text without a slot; anything else
// that finds the queue full still ends the session, as does a lack of budget.
TEST_F(MergedDeltas, AFullQueueStillRefusesWhatCannotJoin) {
  // One slot is left, and "a" takes it. From here on the queue is full.
  fill_queue(*held.link, kOutgoingFrames - 1);
  ASSERT_EQ(delta("a"), Result<bool>(true));
  // A thousand deltas pass through the full queue, since joining needs budget but no slot.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(delta("b"), Result<bool>(true));
  EXPECT_TRUE(log.events().empty());

  // Goes through the emitter because that is what closes the link; emit_window_event only reports
  // the refusal.
  WindowEventEmitter emitter(held.link, EventHooks{});
  // Message m2 has no waiting delta to join, so it needs a slot and finds none.
  emitter.emit(delta_event("delta", "x", "m2"));
  EXPECT_EQ(desktop_link_close_reason(*held.link), "event-queue-full");
  EXPECT_EQ(log.events(), (std::vector<std::pair<std::string, std::string>>{{"event-queue-full", "frame-queue"}}));
  auto lines = held.take_lines();
  // Closing the link does not throw away what was queued before: the fillers and the joined delta
  // can still be taken.
  ASSERT_EQ(lines.size(), kOutgoingFrames);
  EXPECT_EQ(lines.back(), delta_line("delta", "a" + std::string(1000, 'b')));
}

TEST_F(MergedDeltas, JoinedTextTakesBudgetAndFailsWithoutIt) {
  ASSERT_EQ(delta("a"), Result<bool>(true));
  // Takes what is left after "a", so that the joined text has to turn to the reserve.
  auto outgoing = held.link->outgoing_budget.try_acquire(held.link->outgoing_budget.available());
  ASSERT_EQ(delta("bc"), Result<bool>(true));
  // Only the two new bytes are charged to the reserve; the line around them was paid for with "a".
  EXPECT_EQ(held.link->reserve_budget.available(), kReserveBudget - 2) << "joined on the reserve";
  auto reserve = held.link->reserve_budget.try_acquire(held.link->reserve_budget.available());
  // Having a frame to join does not help without budget. The delta is refused like any other
  // event, and the waiting text stays as it was.
  EXPECT_EQ(delta("d"), Result<bool>(std::unexpected(kQueueFull)));
  EXPECT_EQ(log.events(), (std::vector<std::pair<std::string, std::string>>{{"event-queue-full", "byte-budget"}}));
  // Both holds are released first, so the checks at the end can expect full budgets.
  outgoing.reset();
  reserve.reset();
  // The refused "d" left no trace in the line.
  EXPECT_EQ(held.take_lines(), std::vector<std::string>{delta_line("delta", "abc")});
  // The frame was paid for from both budgets, and each must get back exactly its own share.
  EXPECT_EQ(held.link->outgoing_budget.available(), kOutgoingBudget);
  EXPECT_EQ(held.link->reserve_budget.available(), kReserveBudget);
}

// The emitters in front of emit_window_event.
class EventEmitters : public WindowEvents {
 protected:
  // The hooks hold a pointer to the fixture and read the lock anew when called. A test can
  // therefore change locked after making the emitters, which must not outlive the fixture.
  EventHooks hooks() {
    return EventHooks{[this] { return locked; },
                      [this](const bj::value& value) { forwarded.push_back(value); }};
  }

  bool locked = false;
  std::vector<bj::value> forwarded;
};

// First everything is sent while locked, then again unlocked through the same two objects, so the
// lock has to be asked for each event and not once at the start.
TEST_F(EventEmitters, LockedAppPassesOnlyAppLockEventsToTheWindow) {
  WindowEventEmitter emitter(held.link, hooks());
  BestEffortEventSender sender(held.link, hooks());
  locked = true;
  emitter.emit(event("state-updated"));
  sender.send(event("app-lock"));
  emitter.emit(event("app-lock"));
  // Two equal app-lock events were sent, one through each object, but only one line comes out and
  // only one value is forwarded. The state event reached neither the window nor the hook.
  EXPECT_EQ(held.take_lines(),
            std::vector<std::string>{event_line("main", "brackmoor:event", event("app-lock"))});
  EXPECT_EQ(forwarded, std::vector<bj::value>{event("app-lock")});

  // A finished event with a null view would otherwise bring a refresh notice. The empty queue
  // shows that the lock stops it before that.
  emitter.emit_written({"finished", "c1", R"({"type":"finished","chatId":"c1"})", nullptr, {}});
  EXPECT_TRUE(held.take_lines().empty());

  locked = false;
  emitter.emit(event("state-updated"));
  sender.send(event("catalog-updated"));
  EXPECT_EQ(held.take_lines(),
            (std::vector<std::string>{event_line("main", "brackmoor:event", event("state-updated")),
                                      event_line("main", "brackmoor:event", event("catalog-updated"))}));
  EXPECT_EQ(forwarded.size(), 2u);  // the best-effort sender does not forward questions
  // Events held back by the lock are not refusals and must not end the session.
  EXPECT_FALSE(desktop_link_closed(*held.link));
}

// The two senders treat the same lack of budget differently: the best-effort one goes on, while
// the emitter closes the link, because the window would otherwise miss an event it has to get.
TEST_F(EventEmitters, RefusedEventClosesTheLinkWithItsOwnReason) {
  WindowEventEmitter emitter(held.link, hooks());
  BestEffortEventSender sender(held.link, hooks());
  // Both budgets are emptied, since a must-deliver event would still go on the reserve.
  auto outgoing = held.link->outgoing_budget.try_acquire(kOutgoingBudget);
  auto reserve = held.link->reserve_budget.try_acquire(kReserveBudget);
  sender.send(event("catalog-updated"));  // dropped; the link stays open
  EXPECT_FALSE(desktop_link_closed(*held.link));

  emitter.emit(event("state-updated"));
  EXPECT_TRUE(desktop_link_closed(*held.link));
  EXPECT_EQ(desktop_link_close_reason(*held.link), "event-queue-full");
  EXPECT_EQ(log.events(),
            (std::vector<std::pair<std::string, std::string>>{{"event-queue-full", "byte-budget"}}));

  sender.send(event("catalog-updated"));  // refused as disconnected, quietly
  emitter.emit(event("state-updated"));
  // The second emit fails because the link is closed, but the reason recorded first must stay: it
  // tells why the session ended.
  EXPECT_EQ(desktop_link_close_reason(*held.link), "event-queue-full");
}

}  // namespace
}  // namespace brackmoor::engine
