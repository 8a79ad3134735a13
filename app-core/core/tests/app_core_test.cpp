/*
 * Exercises the core's run state, its locks, its opening and its shutdown on cores that the
 * CoreTest fixture builds. A test typically opens a core, changes state under a lock through
 * helpers such as with_run_state or with_workspace, calls one step and reads the result back.
 * Whatever opening itself has to see, such as the stored workspace, the subagent registry or a
 * host hook, is put in place before open(). Waits are checked through the receivers and the
 * notifier they depend on, so a wake-up is observed directly and not inferred from a counter.
 */
#include "app-core/core/app_core.h"

#include "app-core/core/left_running.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"

#include <algorithm>
#include <functional>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::CoreTest;

class RunStateTest : public CoreTest {};

TEST_F(RunStateTest, EndingActiveWorkWakesIdleWaitersOnlyWhenTheCountReachesZero) {
  struct Case {
    std::uint64_t before;
    std::uint64_t after;
    bool wakes;
  };
  // The first row ends work when none is counted: the unsigned count must stay at 0 and not wrap
  // round, and waiters are still woken. 2 to 1 leaves work active, so nobody is woken; 1 to 0
  // wakes.
  const Case cases[] = {{0, 0, true}, {2, 1, false}, {1, 0, true}};
  auto core = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    with_run_state(*core, [&](RunState& run) { run.active_work = c.before; });
    // The generation is read before the call, so a change shows a wake-up without a waiter having
    // to be parked.
    const auto seen = core->idle_notifier.generation();
    end_active_work(*core);
    EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.active_work; }), c.after);
    EXPECT_EQ(core->idle_notifier.generation() != seen, c.wakes);
  }
}

TEST_F(RunStateTest, AWaiterOnTheIdleNotifierResumesWhenTheLastWorkEnds) {
  auto core = open();
  run([&]() -> Task<void> {
    // Each guard adds one to active_work while it lives. Moving a guard hands over its share, so
    // the count stays 2 after `second` is reset, and `first` and `moved` hold the two shares.
    auto first = std::make_optional<ActiveWorkGuard>(core);
    auto second = std::make_optional<ActiveWorkGuard>(core);
    ActiveWorkGuard moved(std::move(*second));
    second.reset();  // the moved-from guard ends nothing
    EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.active_work; }), 2u);

    auto waiter = co_await start_here(core->idle_notifier.wait_since(core->idle_notifier.generation()));
    // The waiter has to be parked before the first guard ends. Otherwise the later check that one
    // waiter remains could run before it had begun to wait.
    CO_ASSERT_TRUE(co_await eventually([&] { return core->idle_notifier.waiting() == 1; }));
    // The count goes from 2 to 1, which must leave the waiter parked.
    first.reset();
    EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.active_work; }), 1u);
    EXPECT_EQ(core->idle_notifier.waiting(), 1u);
    {
      // Takes the last share from `moved` and gives it up at the closing brace, so the count goes
      // from 1 to 0 there and the waiter resumes. `moved` itself is destroyed later and must not
      // lower the count again.
      ActiveWorkGuard last(std::move(moved));
    }
    co_await finish(waiter);
    EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.active_work; }), 0u);
  }());
}

TEST_F(RunStateTest, StartedForChatOnlyAfterBootReadyAndForGood) {
  auto core = open();
  auto before = ensure_started_for_chat(*core);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(before.error().display(), "Wait for Wrenhollow to finish starting before running a chat.");
  mark_ready(*core);
  EXPECT_TRUE(ensure_started_for_chat(*core));
  // Asked twice because the first success must not use the readiness up.
  EXPECT_TRUE(ensure_started_for_chat(*core));
}

TEST_F(RunStateTest, PendingApprovalsMatchTheirExactChatIdOnly) {
  auto core = open();
  auto without_chat = add_approval(*core, "a1", std::nullopt);
  EXPECT_FALSE(chat_has_pending_approval(*core, "c1"));
  // An approval without a chat is not the same as one for the empty chat id, so asking for ""
  // finds nothing.
  EXPECT_FALSE(chat_has_pending_approval(*core, ""));
  auto with_chat = add_approval(*core, "a2", "c1");
  EXPECT_TRUE(chat_has_pending_approval(*core, "c1"));
  // Ids are compared as they stand: neither a trailing space nor a different letter case is evened
  // out.
  EXPECT_FALSE(chat_has_pending_approval(*core, "c1 "));
  EXPECT_FALSE(chat_has_pending_approval(*core, "C1"));
}

TEST_F(RunStateTest, UnlockedCheckFollowsTheMirror) {
  auto core = open();
  set_app_locked(*core, true);
  auto locked = ensure_core_unlocked(*core);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), common::CoreErrorKind::Locked);
  EXPECT_EQ(locked.error().display(), "Wrenhollow is locked.");
  set_app_locked(*core, false);
  EXPECT_TRUE(ensure_core_unlocked(*core));
}

TEST_F(RunStateTest, GitSettingsAreTheStoredEntryOrTheDefault) {
  auto core = open();
  // With no "git" entry in the settings, the complete default object comes back.
  EXPECT_EQ(common::json::to_string(git_settings(*core)),
            R"({"enabled":false,"providers":[],"identity":{"name":"","email":""}})");
  // A stored entry replaces the default as a whole. It is not merged with it, so "providers" and
  // "identity" are absent from the result below.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings["git"] = bj::object{{"enabled", true}}; });
  EXPECT_EQ(common::json::to_string(git_settings(*core)), R"({"enabled":true})");
}

TEST_F(RunStateTest, SubagentLimitsFollowTheWorkspaceOnSync) {
  auto registry = std::make_shared<testing::RecordingSubagents>();
  // Assigned before open(), so that the core opened next reports its limits to this recorder.
  subagents = registry;
  auto core = open();
  with_workspace(*core, [](WorkspaceState& workspace) {
    workspace.subagents.max_concurrent = 7;
    // Flipped, not set to a fixed value, so the test holds whatever the default is and a sync that
    // ignored the flag would show.
    workspace.subagents.enabled = !workspace.subagents.enabled;
  });
  const bool enabled = read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.subagents.enabled; });
  sync_subagent_limits(*core);
  const SubagentLimits values = registry->last_limits();
  EXPECT_EQ(values.max_concurrent, 7u);
  EXPECT_EQ(values.enabled, enabled);
}

TEST_F(RunStateTest, AHolderThatThrowsLeavesTheCoreUnhealthyAndItsLockUnusable) {
  struct Case {
    const char* name;
    std::function<void(AppCore&)> hold_and_throw;
    std::function<void(AppCore&)> take_again;
  };
  // Each row pairs a step that throws while holding one lock with a step that takes the same lock
  // again. For "run" the second step is is_chat_running, which shows that an ordinary query is
  // refused as well.
  const Case cases[] = {
      {"core", [](AppCore& c) { with_workspace(c, [](WorkspaceState&) { throw std::runtime_error("x"); }); },
       [](AppCore& c) { with_workspace(c, [](WorkspaceState&) {}); }},
      {"run", [](AppCore& c) { with_run_state(c, [](RunState&) { throw std::runtime_error("x"); }); },
       [](AppCore& c) { (void)is_chat_running(c, "c1"); }},
      // The store lock is held alone by nothing but this test: no step holds it without the core lock.
      {"store", [](AppCore& c) { auto held = testing::CoreLockAccess::store(c).lock(); throw std::runtime_error("x"); },
       [](AppCore& c) { (void)testing::CoreLockAccess::store(c).lock(); }},
      {"persist", [](AppCore& c) { with_persist_state(c, [](PersistState&) { throw std::runtime_error("x"); }); },
       [](AppCore& c) { with_persist_state(c, [](PersistState&) {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh core, because the exception leaves the one before it unhealthy.
    auto core = open();
    EXPECT_TRUE(core_is_healthy(*core));
    EXPECT_THROW(c.hold_and_throw(*core), std::runtime_error);
    EXPECT_FALSE(core_is_healthy(*core));
    EXPECT_ANY_THROW(c.take_again(*core));
  }
}

TEST_F(RunStateTest, TheHandleCellBindsOnceAndHoldsTheCoreWeakly) {
  auto core = open();
  // A second owner of the cell, so that it can still be asked after the core is gone.
  std::shared_ptr<CoreHandleCell> cell = core->handle_cell;
  auto reached = cell->application_core();
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->get(), core.get());
  // Gives up the strong reference just obtained. If it were kept, core.reset() below would not
  // destroy the core and the cell would still find it.
  reached->reset();

  auto other = open();
  // A refused second binding must leave the first in place, so the cell still leads to `core` and
  // not to `other`.
  auto second = cell->bind_application_core(other);
  EXPECT_FALSE(second);
  EXPECT_EQ(cell->application_core().value().get(), core.get());

  // Drops the last strong reference. `other` is still alive here, yet the cell reports that no
  // core is available.
  core.reset();
  auto gone = cell->application_core();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(gone.error().display(), "The application core is not available.");

  // A cell that was never bound gives the same text as one whose core has gone.
  CoreHandleCell empty;
  EXPECT_EQ(empty.application_core().error().display(), "The application core is not available.");
}

TEST_F(RunStateTest, OpeningIndexesEveryChatInStoredOrder) {
  auto core = open_sample();
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"index_chat:c1", "index_chat:c2", "index_chat:c3",
                                                     "index_chat:agent"}));
}

TEST_F(RunStateTest, OpeningSettlesTheAnswersTheLastEngineLeftRunning) {
  // Written before open(), which is what settles it. "cut" has one running answer and a queued
  // prompt, "twice" has two running answers and no queue, and "ended" has a queue but no assistant
  // message still running.
  write_workspace(testing::parse(
      R"({"setupComplete":true,"projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],)"
      R"("chats":[)"
      R"({"id":"cut","projectId":"p1","title":"Cut","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
      R"({"id":"u1","role":"user","content":"Go","at":"2026-01-01T00:00:00.000Z"},)"
      R"({"id":"a1","role":"assistant","content":"Half","status":"running","activities":[{"type":"activity","title":"read_file","status":"running"}],"at":"2026-01-01T00:00:01.000Z"}],)"
      R"("promptQueue":[{"id":"q1","prompt":"next","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,"at":"2026-01-01T00:00:02.000Z"}]},)"
      R"({"id":"twice","projectId":"p1","title":"Twice","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
      R"({"id":"b1","role":"assistant","content":"","status":"running","error":"An older text.","at":"2026-01-01T00:00:00.000Z"},)"
      R"({"id":"b2","role":"assistant","content":"Again","status":"running","at":"2026-01-01T00:00:01.000Z"}]},)"
      R"({"id":"ended","projectId":"p1","title":"Ended","createdAt":"2026-01-01T00:00:00.000Z","messages":[)"
      R"({"id":"d1","role":"assistant","content":"Done.","status":"completed","at":"2026-01-01T00:00:00.000Z"},)"
      R"({"id":"d2","role":"assistant","content":"","status":"failed","error":"Stopped by you.","at":"2026-01-01T00:00:01.000Z"},)"
      R"({"id":"d3","role":"assistant","content":"","status":"interrupted","pauseNotice":"Redirected by you.","at":"2026-01-01T00:00:02.000Z"},)"
      R"({"id":"d4","role":"user","content":"odd","status":"running","at":"2026-01-01T00:00:03.000Z"}],)"
      R"("promptQueue":[{"id":"q2","prompt":"later","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,"at":"2026-01-01T00:00:04.000Z"}]}]})"));
  std::vector<std::string> indexed;
  // Set before open(), because indexing happens during it. Recording each status as it is handed
  // over shows that the answers were settled before the index saw them.
  host->chat_index.on_index_chat = [&](const Chat& chat) {
    for (const Message& message : chat.messages) indexed.push_back(message.id + ":" + message.status.value_or(""));
  };
  auto core = open();

  struct Expected {
    const char* chat;
    const char* message;
    const char* status;
    std::optional<std::string> error;
  };
  // Only running assistant messages change. a1 gains the error text and b1's older error is
  // replaced by it, while d2 and d3 had already ended and stay as they were. d4 says "running" but
  // is a user message, so it is left alone.
  const Expected expected[] = {
      {"cut", "u1", "", std::nullopt},
      {"cut", "a1", "interrupted", kEngineEndedText},
      {"twice", "b1", "interrupted", kEngineEndedText},
      {"twice", "b2", "interrupted", kEngineEndedText},
      {"ended", "d1", "completed", std::nullopt},
      {"ended", "d2", "failed", "Stopped by you."},
      {"ended", "d3", "interrupted", std::nullopt},
      {"ended", "d4", "running", std::nullopt},
  };
  for (const Expected& row : expected) {
    SCOPED_TRACE(row.message);
    const Chat chat = chat_of(*core, row.chat);
    const auto found = std::find_if(chat.messages.begin(), chat.messages.end(),
                                    [&](const Message& message) { return message.id == row.message; });
    ASSERT_NE(found, chat.messages.end());
    EXPECT_EQ(found->status.value_or(""), row.status);
    // Compared as optionals, so a message without an error differs from one whose error is empty
    // text.
    EXPECT_EQ(found->error, row.error);
  }
  EXPECT_TRUE(chat_of(*core, "cut").queue_paused) << "its queue waits for the person";
  EXPECT_FALSE(chat_of(*core, "twice").queue_paused) << "an empty queue is not paused";
  EXPECT_FALSE(chat_of(*core, "ended").queue_paused) << "a chat nothing was cut off in keeps its queue moving";
  // The search index is handed the settled chats.
  EXPECT_EQ(indexed, (std::vector<std::string>{"u1:", "a1:interrupted", "b1:interrupted", "b2:interrupted",
                                                "d1:completed", "d2:failed", "d3:interrupted", "d4:running"}));

  // Saved, the answer keeps its record's shape: its members, with the error among them.
  ASSERT_TRUE(run(save_workspace(core)));
  // The activity inside the answer keeps its own "running" status; only the message's status is
  // settled. The new "error" member is written before "at", not appended at the end.
  EXPECT_EQ(common::json::to_string(saved_chat("cut").at("messages").at(1)),
            R"({"id":"a1","role":"assistant","content":"Half","status":"interrupted",)"
            R"("activities":[{"type":"activity","title":"read_file","status":"running"}],"error":")" +
                std::string(kEngineEndedText) + R"(","at":"2026-01-01T00:00:01.000Z"})");
}

TEST_F(RunStateTest, AWorkspaceWithoutChatsIndexesNothing) {
  auto core = open();
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(RunStateTest, ShutdownCancelsRunningWorkAndListedScopesAndAnswersEveryWait) {
  auto core = open();
  CancelHandle turn = add_running_turn(*core, "c1");
  CancelHandle session = new_cancel_scope();
  {
    // The only owner of this scope ends with the block, so its weak entry in the list has already
    // expired when shutdown goes through it.
    CancelHandle gone = new_cancel_scope();
    with_run_state(*core, [&](RunState& run) {
      run.session_scopes.push_back(session.weak());
      run.session_scopes.push_back(gone.weak());
    });
  }
  auto approval = add_approval(*core, "a1", "c1");
  auto question = add_question(*core, "q1");

  begin_core_shutdown(*core);

  EXPECT_EQ(cancel_reason(turn), "Wrenhollow is closing.");
  EXPECT_EQ(cancel_reason(session), "Wrenhollow is closing.");
  with_run_state(*core, [](RunState& run) {
    EXPECT_TRUE(run.closing);
    EXPECT_TRUE(run.session_scopes.empty());
    EXPECT_TRUE(run.approvals.empty());
    EXPECT_TRUE(run.questions.empty());
    EXPECT_EQ(run.running.size(), 1u);  // the turn loop removes its own entry
  });
  // The approval's wait is answered with a plain refusal. For the question the outer optional says
  // that something arrived, and the empty inner one says that it carries no answer.
  EXPECT_EQ(approval.try_receive(), std::optional<bool>(false));
  auto answer = question.try_receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
}

}  // namespace
}  // namespace brackmoor::core
