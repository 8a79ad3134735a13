/*
 * Checks the two ways a prompt becomes a chat turn: a direct send through SendPromptTurns and a
 * drain of the chat's queue through QueueDrainRunner. Both prepare a turn and hand it to a
 * RecordingTurnRunner, which notes it and can keep it running so that a test can look at the chat
 * meanwhile. The tests then compare the queue in memory, the saved chat, the reported events and
 * the run state, above all the counters and entries that must be back to nothing at the end.
 * Several tests hold the save slot to stop a drain between taking a prompt and starting its turn.
 * Workspace and turn runner are set up before open_ready, and the core is used after it.
 */
#include "app-core/core/chat_turn_runner.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/prompt_queue/queue_drain_runner.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "app-core/prompt_queue/send_task.h"
#include "app-core/turn/prepare_turn.h"
#include "app-core/turn/turn_start.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "common/async/run_until_cancelled.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using testing::parse;
using testing::TurnTest;
namespace json = common::json;

/// A turn runner that notes each turn it is handed (with its worklist note,
/// once read) and, while `hold` is set, keeps it running until released;
/// its end frees the chat and ends the turn's unit of active work, as the
/// turn's run does.
class RecordingTurnRunner final : public ChatTurnRunner {
 public:
  // Holds copies of the turn's texts, so a test can read them after the turn itself is gone.
  struct Started {
    std::string chat_id;
    std::string prompt;
    std::string note;
    std::string user_message_id;
    std::string system_prompt;
  };

  // Read once when a turn arrives, so it must be set before the turn is started. Clearing it later
  // does not free a turn that already waits; release does that.
  std::atomic<bool> hold{false};

  // Returns a copy made under the lock, because tests poll it while turns may still be arriving.
  std::vector<Started> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  /// Lets every held turn end.
  void release() {
    // The senders are moved out under the lock and used after it is given up, so a turn that goes
    // on at once, or a new one that registers itself, does not meet a held mutex_. The hold flag
    // stays as it is, so the next turn is held again.
    std::vector<common::async::OneShotSender<bool>> senders;
    {
      std::lock_guard lock(mutex_);
      senders.swap(senders_);
    }
    for (auto& sender : senders) sender.send(true);
  }

  Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> turn) override {
    const std::string chat_id = turn->turn->chat_id;
    // Both values are read in one call, so they describe the same moment. Whoever hands a turn
    // over must already have registered the chat as running and counted the work; otherwise a
    // second start could slip in between.
    const auto [registered, active_work] = with_run_state(
        *core, [&](RunState& run) { return std::pair{run.running.contains(chat_id), run.active_work}; });
    EXPECT_TRUE(registered) << "a turn handed over without its running entry";
    EXPECT_GE(active_work, 1u) << "a turn handed over without its unit of active work";
    // As the rounds do before their first request.
    co_await take_worklist_note(*turn);
    // Declared outside the block so that the wait happens after mutex_ is given up. Waiting with
    // the lock held would block started() and release(), and with them the only way to end the
    // wait.
    std::optional<common::async::OneShotReceiver<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      started_.push_back({chat_id, turn->prompt_text, turn->worklist_note, turn->user_message_id, turn->system_prompt});
      if (hold) {
        auto [sender, receiver] = common::async::make_oneshot<bool>();
        senders_.push_back(std::move(sender));
        gate.emplace(std::move(receiver));
      }
    }
    // Only the arrival of the signal matters, not its value.
    if (gate) (void)co_await gate->receive();
    // The running entry goes before the unit of work. A test that has waited for the active work
    // to reach 0 can therefore rely on the chat being free for the next drain.
    with_run_state(*core, [&](RunState& run) { run.running.erase(chat_id); });
    end_active_work(*core);
  }

 private:
  // Guards the two lists below it.
  std::mutex mutex_;
  std::vector<Started> started_;
  std::vector<common::async::OneShotSender<bool>> senders_;
};

// The note a turn carries when the host supplies no usable one and no item is selected by a text
// reference. Its first line ends at the first line break, and the worklist note test cuts it there
// to build the variant with a selected item.
constexpr const char* kDefaultNote =
    "Project worklist (current state, not permission to make changes):\n"
    "Use project_work_get/list to recover reports and exact acceptance criteria. For an authorized fix, move the "
    "item to in_progress, make the change, run relevant checks, then mark fixed with resolution and fresh successful "
    "saved evidence references. Do not close an item merely because a file was edited. If the user's reference to "
    "'this' is ambiguous, resolve it before changing files.";

class SendAndDrainTest : public TurnTest {
 protected:
  // A test that replaces the runner must assign it here again before it opens the core, or its
  // turns go to the old one.
  SendAndDrainTest() { work.turn_runner = runner; }

  /// Queues prompts A, B and C ("first", "second", "third") on chat "c1".
  void queue_three() {
    // Only A has an attachment, the steering mark and the additional member "origin", so a take
    // and return that loses a member shows on the first prompt. This changes the workspace value
    // the core is opened from, so it belongs before open_ready.
    first_chat()["promptQueue"] = parse(
        R"([{"id":"A","prompt":"first","imageIds":["i1"],"fileIds":[],"attachmentNames":[{"id":"i1","name":"a.png"}],
             "steering":true,"at":"2026-01-01T00:00:01.000Z","origin":"kept"},
            {"id":"B","prompt":"second","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
             "at":"2026-01-01T00:00:02.000Z"},
            {"id":"C","prompt":"third","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
             "at":"2026-01-01T00:00:03.000Z"}])");
  }

  std::shared_ptr<AppCore> open_ready() {
    auto core = open_turns();
    mark_ready(*core);
    // Drops the host calls made while opening, so that a test sees only those caused by its own
    // send or drain.
    host->clear_calls();
    // Answers the one host action these tests expect, the request for the project's work context,
    // and records its arguments. Without a work_context_answer it fails with a service error,
    // which must not stop the turn: the turn then goes on with a note of its own.
    host->actions.on_host_action = [this](const std::string& method, const bj::object& args,
                                          const HostActionContext& context) -> Result<HostActionOutcome> {
      EXPECT_EQ(method, kProjectWorkContextAction);
      EXPECT_EQ(context.chat_id, std::optional<std::string>("c1"));
      std::lock_guard lock(mutex_);
      work_context_requests.push_back(args);
      if (work_context_answer) return HostActionOutcome{*work_context_answer, {}};
      return std::unexpected(CoreError::service("No project work context."));
    };
    return core;
  }

  bool wait_for(std::function<bool()> condition) { return run(eventually(std::move(condition))); }

  // Sends and turns each count a unit here until they end. Waiting for 0 is how the tests know
  // that everything they set off, reports included, is finished.
  static std::uint64_t active_work(AppCore& core) {
    return with_run_state(core, [](RunState& run) { return run.active_work; });
  }

  /// The chat's queue as the workspace would save it.
  static bj::array queue_of(AppCore& core, std::string_view chat_id) {
    // A chat without a queue gives an empty array, so such a chat and one with an emptied queue
    // look alike here.
    bj::array out;
    for (const QueuedPrompt& prompt : chat_of(core, chat_id).prompt_queue.value_or(std::vector<QueuedPrompt>{})) {
      out.push_back(queued_prompt_to_value(prompt));
    }
    return out;
  }
  static std::vector<std::string> queued_texts(AppCore& core, std::string_view chat_id) {
    std::vector<std::string> texts;
    for (const QueuedPrompt& prompt : chat_of(core, chat_id).prompt_queue.value_or(std::vector<QueuedPrompt>{})) {
      texts.push_back(prompt.prompt);
    }
    return texts;
  }
  // In the order in which the turns reached the current runner; a test that replaces the runner
  // starts again from an empty list.
  std::vector<std::string> started_prompts() {
    std::vector<std::string> prompts;
    for (const auto& turn : runner->started()) prompts.push_back(turn.prompt);
    return prompts;
  }
  std::vector<bj::object> requests() {
    std::lock_guard lock(mutex_);
    return work_context_requests;
  }

  std::shared_ptr<RecordingTurnRunner> runner = std::make_shared<RecordingTurnRunner>();
  QueueDrainRunner drain;
  SendPromptTurns sends;
  // The host's answer to the request for a note; while it is unset the request fails.
  std::optional<bj::value> work_context_answer;
  // Guards the recorded requests, which the host action writes while a test may be polling them.
  std::mutex mutex_;
  std::vector<bj::object> work_context_requests;
};

TEST_F(SendAndDrainTest, ASentMessageRunsItsTurnAndCountsAsWorkUntilTheTurnEnds) {
  // Without the hold the turn could end, and its unit of work with it, before the count below is
  // read.
  runner->hold = true;
  auto core = open_ready();
  sends.spawn_send_prompt(core, "c1", "  hello  ", {}, {});
  ASSERT_TRUE(wait_for([&] { return runner->started().size() == 1; }));
  // The send's own unit and the prepared turn's.
  EXPECT_EQ(active_work(*core), 2u);
  const auto turn = runner->started()[0];
  EXPECT_EQ(turn.chat_id, "c1");
  // The blanks around the sent text are gone by the time the turn starts.
  EXPECT_EQ(turn.prompt, "hello");
  EXPECT_EQ(turn.note, kDefaultNote);
  // The chat has a project but no selected item, which is sent as an explicit null instead of
  // being left out.
  EXPECT_EQ(json::to_string(requests().at(0)), R"({"projectId":"p1","actionItemRef":null})");
  EXPECT_EQ(host->calls(), std::vector<std::string>{"host_action:core:project-work-context"});

  // The runner gives back the turn's unit and the send gives back its own, so the count falls from
  // 2 to 0.
  runner->release();
  ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
  EXPECT_EQ(events->types(), std::vector<std::string>{}) << "a started send reports nothing itself";
  EXPECT_EQ(queue_of(*core, "c1"), bj::array());
}

TEST_F(SendAndDrainTest, AFailedSendStartReportsAndKeepsThePromptAtTheHeadOfThePausedQueue) {
  struct Case {
    const char* name;
    std::function<void()> before_open;
    std::function<void(AppCore&)> after_open;
    const char* message;
  };
  // Each case stops the start for a different reason. Reasons that lie in the workspace or in the
  // set-up are made before the core opens, those in the run state after it.
  const std::vector<Case> cases = {
      {"no model",
       [this] {
         first_chat()["selection"] = parse(R"({"providerId":"prov","modelId":"gone","effort":""})");
       },
       nullptr, kConfigureModelFirstText},
      {"not started", nullptr, [](AppCore& core) { with_run_state(core, [](RunState& run) { run.ready = false; }); },
       kNotStartedForChatText},
      {"locked", nullptr, [](AppCore& core) { set_app_locked(core, true); }, "Wrenhollow is locked."},
      {"already working", nullptr, [](AppCore& core) { add_running_turn(core, "c1"); }, kChatAlreadyWorkingText},
      {"no turn runner", [this] { work.turn_runner = nullptr; }, nullptr,
       kActionUnavailableText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a fresh workspace and puts the runner back, since a case may change
    // the chat's model or take the runner away.
    workspace = turn_workspace(data.path().string());
    work.turn_runner = runner;
    // One prompt already waits, which shows that the kept one goes in front of it and not behind
    // it.
    first_chat()["promptQueue"] = parse(
        R"([{"id":"Q","prompt":"queued","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
             "at":"2026-01-01T00:00:01.000Z"}])");
    if (c.before_open) c.before_open();
    auto core = open_ready();
    if (c.after_open) c.after_open(*core);
    // Empties the event list after the set-up, so the count below covers the send alone.
    events->taken();
    const std::size_t messages = chat_of(*core, "c1").messages.size();

    sends.spawn_send_prompt(core, "c1", "sent text", {"i1"}, {"f1", "f2"});
    // The send's unit of active work ends last, after the report.
    ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
    const auto reported = events->taken();
    // Locking hides the events only. The checks further down run for this case too, so the prompt
    // must still be kept and saved.
    if (std::string_view(c.name) == "locked") {
      EXPECT_TRUE(reported.empty()) << "a locked app shows no events";
    } else {
      // The queue as it now stands, then why the prompt waits there.
      ASSERT_EQ(reported.size(), 2u);
      EXPECT_EQ(reported[0].at("type"), "prompt-queue");
      EXPECT_EQ(
          json::to_string(reported[1]),
          json::to_string(bj::object{{"type", "run-error"}, {"chatId", "c1"}, {"message", c.message}, {"kept", true}}));
      const auto views = events->views();
      ASSERT_FALSE(views.empty());
      EXPECT_NE(views.back()->find(R"("prompt":"sent text")"), std::string::npos) << "the view holds the kept prompt";
    }
    // The queue is paused along with the kept prompt. Otherwise the next drain would start the
    // prompt unasked, after its send was reported as failed.
    const Chat chat = chat_of(*core, "c1");
    EXPECT_TRUE(chat.queue_paused);
    ASSERT_EQ(queued_texts(*core, "c1"), (std::vector<std::string>{"sent text", "queued"}));
    const QueuedPrompt& head = chat.prompt_queue->front();
    EXPECT_EQ(head.image_ids, std::vector<std::string>{"i1"});
    EXPECT_EQ(head.file_ids, (std::vector<std::string>{"f1", "f2"}));
    // A send brings no id and no time, so keeping the prompt must have supplied both, as for a
    // prompt queued the usual way.
    EXPECT_FALSE(head.id.empty());
    EXPECT_FALSE(head.at.empty());
    EXPECT_EQ(chat.messages.size(), messages) << "no message was added";
    // Saved before the report.
    const bj::object saved = saved_chat("c1");
    EXPECT_EQ(saved.at("promptQueue").as_array().size(), 2u);
    EXPECT_EQ(saved.at("promptQueue").at(0).at("prompt"), "sent text");
    EXPECT_EQ(saved.at("queuePaused"), true);
    EXPECT_TRUE(runner->started().empty());
    // The core goes before the next round sets up a new workspace at the same data path.
    core.reset();
  }
}

TEST_F(SendAndDrainTest, AFailedSendKeepsOnlyWhatTheQueueWouldTake) {
  // Each case goes past exactly one limit that validate_queued_prompt also sets, so a failed send
  // cannot bring in a prompt that queueing would refuse.
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::string> image_ids;
    std::vector<std::string> file_ids;
    std::size_t queued_before;
  };
  const std::string longest(kMaxQueuedPromptChars, 'x');
  const std::vector<Case> cases = {
      {"blank", " \t\u3000 ", {}, {}, 0},
      {"one character too long", longest + "y", {}, {}, 0},
      {"ten megabytes", std::string(10 * 1024 * 1024, 'z'), {}, {}, 0},
      {"five images", "look", {"i1", "i2", "i3", "i4", "i5"}, {}, 0},
      {"nine files", "read", {}, {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}, 0},
      {"a full queue", "one more", {}, {}, kMaxQueuedPrompts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    bj::array queue;
    for (std::size_t i = 0; i < c.queued_before; ++i) {
      queue.push_back(parse(R"({"id":"q)" + std::to_string(i) +
                            R"(","prompt":"p","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
                                "at":"2026-01-01T00:00:01.000Z"})"));
    }
    first_chat()["promptQueue"] = queue;
    auto core = open_ready();
    // Makes each start fail for the same reason, whatever the prompt, so the case decides only
    // whether the prompt is kept.
    with_run_state(*core, [](RunState& run) { run.ready = false; });
    events->taken();
    const bj::array before = queue_of(*core, "c1");

    sends.spawn_send_prompt(core, "c1", c.prompt, c.image_ids, c.file_ids);
    ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
    const auto reported = events->taken();
    // Only the error is reported. A "prompt-queue" event would announce a change that did not
    // happen.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].at("type"), "run-error") << "the error is reported as before";
    // The flag is how the receiver of the event learns that the text is not waiting in the queue
    // and would otherwise be lost.
    EXPECT_EQ(reported[0].at("kept"), false) << "and says that nothing was kept";
    EXPECT_EQ(queue_of(*core, "c1"), before) << "nothing was kept";
    EXPECT_FALSE(chat_of(*core, "c1").queue_paused) << "nothing was kept, so nothing waits";
    core.reset();
  }
}

TEST_F(SendAndDrainTest, AFailedSendAtTheEdgeOfTheLimitsIsKeptTrimmed) {
  auto core = open_ready();
  with_run_state(*core, [](RunState& run) { run.ready = false; });
  // The blanks are trimmed from the kept text just as they are for a prompt that starts.
  sends.spawn_send_prompt(core, "c1", "  fix it \n", {}, {});
  ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
  EXPECT_EQ(queued_texts(*core, "c1"), std::vector<std::string>{"fix it"});
  EXPECT_TRUE(chat_of(*core, "c1").queue_paused);

  // Exactly as long as the queue allows, with every attachment it allows.
  const std::string longest(kMaxQueuedPromptChars, 'x');
  sends.spawn_send_prompt(core, "c1", longest, {"i1", "i2", "i3", "i4"},
                          {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"});
  ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
  // A later failed send goes before an earlier one, and the pause set by the first does not keep
  // the second out.
  EXPECT_EQ(queued_texts(*core, "c1"), (std::vector<std::string>{longest, "fix it"}));
  EXPECT_EQ(chat_of(*core, "c1").prompt_queue->front().file_ids.size(), kMaxQueuedFiles);

  // Failed sends fill the queue to its limit and no further.
  for (int i = 0; i < 25; ++i) {
    sends.spawn_send_prompt(core, "c1", "again " + std::to_string(i), {}, {});
    ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
    ASSERT_LE(queued_texts(*core, "c1").size(), kMaxQueuedPrompts);
  }
  // Two prompts are already there and the limit is 20, so 18 of the 25 sends fit: "again 0" to
  // "again 17", each placed at the head. "again 18" to "again 24" find the queue full and are not
  // kept, which leaves "again 17" in front.
  const auto texts = queued_texts(*core, "c1");
  ASSERT_EQ(texts.size(), kMaxQueuedPrompts);
  EXPECT_EQ(texts.front(), "again 17") << "the newest kept send is first";
  EXPECT_EQ(saved_chat("c1").at("promptQueue").as_array().size(), kMaxQueuedPrompts);
}

TEST_F(SendAndDrainTest, EachDrainStartsTheNextQueuedPromptOnceTheChatIsFree) {
  // The held turn keeps the chat busy, which the second drain in each round needs in order to find
  // nothing to do.
  runner->hold = true;
  queue_three();
  auto core = open_ready();
  for (const char* expected : {"first", "second", "third"}) {
    SCOPED_TRACE(expected);
    run(drain.drain_prompt_queue(core, "c1"));
    // The drain has returned by now while the turn is still running, so the test waits for the
    // runner to have noted it.
    ASSERT_TRUE(wait_for([&] { return !runner->started().empty() && runner->started().back().prompt == expected; }));
    // One "prompt-queue" before the turn was handed over, one at the end.
    EXPECT_EQ(events->types(), (std::vector<std::string>{"prompt-queue", "prompt-queue"}));
    // Emptied here so that the check after the second drain sees only what that drain reports,
    // which is nothing.
    events->taken();
    // While the turn runs, a drain takes nothing and says nothing.
    const auto waiting = queued_texts(*core, "c1");
    run(drain.drain_prompt_queue(core, "c1"));
    EXPECT_EQ(queued_texts(*core, "c1"), waiting);
    EXPECT_TRUE(events->taken().empty());
    // A drain that found the chat busy must also remove its own entry, or later drains of the chat
    // would be kept out for good.
    EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.draining.empty(); }));
    // The next round can take a prompt only when the chat is free, so the turn is let go and its
    // end awaited first.
    runner->release();
    ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
  }
  EXPECT_EQ(started_prompts(), (std::vector<std::string>{"first", "second", "third"}));
  // The queued prompt's steering mark reaches its user message.
  EXPECT_TRUE(message_of(*core, runner->started()[0].user_message_id).steering);
  EXPECT_FALSE(message_of(*core, runner->started()[1].user_message_id).steering);
  // Drains that succeed must leave the queue running, since a pause after the first would have
  // stopped the second.
  EXPECT_FALSE(chat_of(*core, "c1").queue_paused);
  // This runner makes no save of its own, as a turn does once it starts: the
  // next save writes the last prompt as its user message, no longer queued.
  ASSERT_TRUE(run(save_workspace(core)));
  EXPECT_EQ(saved_chat("c1").at("promptQueue").as_array().size(), 0u);
}

/// The prompt texts a saved chat holds, queued and as user messages.
struct SavedPrompts {
  std::vector<std::string> queued;
  std::vector<std::string> sent;
  // Comparing both lists at once catches a prompt that is saved twice, as queued and as sent, as
  // well as one saved in neither place.
  friend bool operator==(const SavedPrompts&, const SavedPrompts&) = default;
};

// Takes only messages with the role "user". The chat must have both members, because at() throws
// when one is missing.
SavedPrompts saved_prompts(const bj::object& chat) {
  SavedPrompts found;
  for (const bj::value& prompt : chat.at("promptQueue").as_array()) {
    found.queued.emplace_back(prompt.at("prompt").as_string());
  }
  for (const bj::value& message : chat.at("messages").as_array()) {
    if (message.at("role") == "user") found.sent.emplace_back(message.at("content").as_string());
  }
  return found;
}

TEST_F(SendAndDrainTest, ATakenPromptIsSavedQueuedUntilASaveHoldsItsUserMessage) {
  runner->hold = true;
  queue_three();
  auto core = open_ready();
  // The queue as it stood before the take, with all members, to compare with what is saved while
  // the prompt is out.
  const bj::array before = queue_of(*core, "c1");
  const SavedPrompts queued{{"first", "second", "third"}, {}};
  // Holding the save slot keeps the drain in its save after the take; a save
  // of other work written meanwhile still holds the prompt where it was.
  run(acquire_save_slot(core));
  run([&]() -> Task<void> {
    auto drained = co_await start_here(drain.drain_prompt_queue(core, "c1"));
    // Two entries left in memory mean that the drain has taken "first" and not yet started it.
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_of(*core, "c1").size() == 2; }));
    // Writes a save from outside the drain while the prompt is in neither the queue nor the
    // messages. The snapshot must still put it at the head of the queue; otherwise a stop at this
    // moment would lose it.
    auto [slot, outcome] = co_await write_locked_snapshot(core);
    EXPECT_TRUE(outcome.has_value());
    // Ends the save whose slot was held, so the drain's own save can go on and the turn can start.
    record_save_result(*core, slot, {});
    EXPECT_EQ(saved_prompts(saved_chat("c1")), queued);
    EXPECT_EQ(bj::value(saved_chat("c1").at("promptQueue")), bj::value(before)) << "put at the head whole";
    co_await finish(drained);
  }());
  ASSERT_EQ(started_prompts(), std::vector<std::string>{"first"});
  // The drain's own save, too, came before the user message.
  EXPECT_EQ(saved_prompts(saved_chat("c1")), queued);
  // The held copy must be gone once the turn has its user message, or the next save would write
  // the prompt as queued again.
  EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.taken_prompts.empty(); }));
  ASSERT_TRUE(run(save_workspace(core)));
  // The first save after the start moves the prompt from one list to the other in a single step.
  EXPECT_EQ(saved_prompts(saved_chat("c1")), (SavedPrompts{{"second", "third"}, {"first"}}));
  runner->release();
  ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
}

// A drain dropped at an await after its take (its task abandoned while its
// save is written) gives the prompt back to the head of its queue, whole,
// and holds nothing: a held copy would be written over by the chat's next
// take and lost.
TEST_F(SendAndDrainTest, ADrainDroppedAfterItsTakeGivesThePromptBack) {
  queue_three();
  auto core = open_ready();
  const bj::array before = queue_of(*core, "c1");
  run(acquire_save_slot(core));
  // The number of the save whose slot is held here. record_save_result needs it later to end that
  // save and give the slot back.
  const std::uint64_t slot = with_persist_state(*core, [](PersistState& persist) { return persist.requested_seq; });
  run([&]() -> Task<void> {
    common::async::CancellationToken caller;
    // The token stands for the drain's caller: cancelling it drops the drain where it waits,
    // without running the rest of its body.
    auto drained = co_await start_here(common::async::run_until_cancelled(caller, drain.drain_prompt_queue(core, "c1")));
    CO_ASSERT_TRUE(co_await eventually([&] { return queue_of(*core, "c1").size() == 2; }));
    caller.cancel();
    (void)co_await finish(drained);
    // The held save ends only after the drain is gone, so the return of the prompt cannot have
    // come from the drain's ordinary path after a save.
    record_save_result(*core, slot, {});
  }());
  EXPECT_TRUE(runner->started().empty());
  EXPECT_EQ(queue_of(*core, "c1").size(), before.size());
  EXPECT_EQ(queue_of(*core, "c1").front().at("id"), before.front().at("id"));
  // Both entries must be gone although the drain did not reach its end. A remaining "draining"
  // entry would shut out later drains of the chat.
  EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.draining.empty() && run.taken_prompts.empty(); }));
}

TEST_F(SendAndDrainTest, DrainsOfOneChatAtOnceStartOneTurn) {
  runner->hold = true;
  queue_three();
  auto core = open_ready();
  // A drain already under way keeps a second one out entirely.
  with_run_state(*core, [](RunState& run) { run.draining.insert("c1"); });
  // The entry set by hand stands for another drain at work. The second one takes nothing and does
  // not even send the "prompt-queue" event that a paused queue gets.
  run(drain.drain_prompt_queue(core, "c1"));
  EXPECT_EQ(queued_texts(*core, "c1").size(), 3u);
  EXPECT_TRUE(events->types().empty());
  // The entry was made by hand, so no drain will remove it; left in place it would keep out both
  // drains below.
  with_run_state(*core, [](RunState& run) { run.draining.clear(); });

  // Both drains are started before either is awaited, so the second begins while the first may
  // still be at work.
  run([&]() -> Task<void> {
    auto one = co_await start_here(drain.drain_prompt_queue(core, "c1"));
    auto two = co_await start_here(drain.drain_prompt_queue(core, "c1"));
    co_await finish(one);
    co_await finish(two);
  }());
  ASSERT_TRUE(wait_for([&] { return runner->started().size() == 1; }));
  EXPECT_EQ(started_prompts(), std::vector<std::string>{"first"});
  EXPECT_EQ(queued_texts(*core, "c1"), (std::vector<std::string>{"second", "third"}));
  // The drain that lost must not treat the busy chat as a failed start, which would pause the
  // queue and report an error.
  EXPECT_FALSE(chat_of(*core, "c1").queue_paused);
  EXPECT_EQ(std::ranges::count(events->types(), std::string("run-error")), 0);
  runner->release();
  ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
}

TEST_F(SendAndDrainTest, APausedQueueOrAnAllowancePauseTakesNothing) {
  struct Case {
    const char* name;
    const char* member;
    const char* value;
  };
  // The two ways a chat can hold its queue, each written into the workspace before opening, so the
  // drain meets them as loaded state.
  const Case cases[] = {
      {"paused queue", "queuePaused", "true"},
      {"allowance pause", "quotaPause", R"({"contextKey":"k","windows":[],"pausedAt":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    queue_three();
    first_chat()[c.member] = parse(c.value);
    auto core = open_ready();
    events->taken();
    const bj::array before = queue_of(*core, "c1");
    run(drain.drain_prompt_queue(core, "c1"));
    EXPECT_EQ(queue_of(*core, "c1"), before);
    // A drain that is let in but finds the queue held still reports once. This differs from one
    // that finds a running turn or another drain, which stays silent.
    EXPECT_EQ(events->types(), std::vector<std::string>{"prompt-queue"});
    EXPECT_TRUE(runner->started().empty());
    EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.draining.empty(); }));
    core.reset();
  }
}

TEST_F(SendAndDrainTest, ADrainThatTakesNothingSendsTheViewOfTheEventBeforeIt) {
  struct Case {
    const char* name;
    const char* member;  ///< set on chat "c1" beside the three queued prompts; none: no queue
    const char* value;
  };
  // In none of these cases is there a prompt to take, whether for lack of a queue or because the
  // queue is held.
  const Case cases[] = {
      {"no queue", nullptr, nullptr},
      {"paused queue", "queuePaused", "true"},
      {"allowance pause", "quotaPause", R"({"contextKey":"k","windows":[],"pausedAt":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    if (c.member) {
      queue_three();
      first_chat()[c.member] = parse(c.value);
    }
    auto core = open_ready();
    // An event sent just before the drain gives the first view, the one to compare the drain's own
    // event with.
    bj::object finished;
    finished["type"] = "finished";
    emit_state_event(*core, std::move(finished));
    run(drain.drain_prompt_queue(core, "c1"));
    const auto views = events->views();
    ASSERT_EQ(views.size(), 2u);
    // Nothing changed between the two events, so the second must carry the same view as the first.
    EXPECT_EQ(views[0], views[1]);
    EXPECT_EQ(events->types().back(), "prompt-queue");
    events->release_views();
    core.reset();
  }
}

TEST_F(SendAndDrainTest, ADrainThatTakesAPromptSendsTheViewWithoutIt) {
  runner->hold = true;
  queue_three();
  auto core = open_ready();
  bj::object finished;
  finished["type"] = "finished";
  // This view is made before the take and still shows the prompt as queued; it is the one that
  // must not be used again below.
  emit_state_event(*core, std::move(finished));
  run(drain.drain_prompt_queue(core, "c1"));
  ASSERT_TRUE(wait_for([&] { return !runner->started().empty(); }));
  const auto views = events->views();
  // One view for "finished", one for the "prompt-queue" event before the turn is handed over and
  // one for the event at the end.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_NE(views[0], views[1]);
  EXPECT_NE(views[0]->find(R"("prompt":"first")"), std::string::npos);
  // The take changed the chat, so the drain needs a new view. With the earlier one, the prompt
  // would still be shown as waiting.
  EXPECT_EQ(views[1]->find(R"("prompt":"first")"), std::string::npos);
  runner->release();
  ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
}

TEST_F(SendAndDrainTest, ARefusedTurnStartPutsThePromptBackWhole) {
  queue_three();
  // Five images are one more than a turn accepts, so the prompt can be taken from the queue but
  // its turn is refused.
  first_chat()["promptQueue"].as_array()[0].as_object()["imageIds"] = parse(R"(["i1","i2","i3","i4","i5"])");
  auto core = open_ready();
  const bj::array before = queue_of(*core, "c1");
  run(drain.drain_prompt_queue(core, "c1"));

  const auto reported = events->taken();
  // The error comes first here and the queue after it, the reverse of a failed send. The drain
  // sends its "prompt-queue" event as its last step.
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(json::to_string(reported[0]),
            json::to_string(bj::object{
                {"type", "run-error"}, {"chatId", "c1"}, {"message", kTooManyImagesText}, {"kept", true}}));
  EXPECT_EQ(reported[1].at("type"), "prompt-queue");
  EXPECT_EQ(queue_of(*core, "c1"), before) << "the prompt is back at index 0 with every member";
  // A paused queue gives out nothing, so the next drain does not take the same prompt and fail on
  // it again.
  EXPECT_TRUE(chat_of(*core, "c1").queue_paused);
  EXPECT_EQ(bj::value(saved_chat("c1").at("promptQueue")), bj::value(before));
  EXPECT_EQ(saved_chat("c1").at("queuePaused"), true);
  // The refusal must come before the user message is added, or the prompt would be both in the
  // chat and back in its queue.
  EXPECT_TRUE(chat_of(*core, "c1").messages.empty());
  EXPECT_TRUE(runner->started().empty());
  EXPECT_EQ(active_work(*core), 0u);
  EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.draining.empty() && run.taken_prompts.empty(); }));
}

TEST_F(SendAndDrainTest, AChangeBetweenTakingAndStartingPutsThePromptBackQuietly) {
  struct Case {
    const char* name;
    std::function<void(AppCore&)> change;
  };
  // Each change makes the start impossible or unwanted after the prompt has already been taken.
  // The drain therefore has to look at the state again after its save and cannot rely on what it
  // saw at the take.
  const std::vector<Case> cases = {
      {"a turn registered", [](AppCore& core) { add_running_turn(core, "c1"); }},
      {"the app locked", [](AppCore& core) { set_app_locked(core, true); }},
      {"the app closing", [](AppCore& core) { with_run_state(core, [](RunState& run) { run.closing = true; }); }},
      {"the queue paused",
       [](AppCore& core) {
         with_workspace(core, [](WorkspaceState& workspace) { workspace.chats[0].queue_paused = true; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    queue_three();
    auto core = open_ready();
    const bj::array before = queue_of(*core, "c1");
    // Holding the save slot keeps the drain in its save after the take.
    run(acquire_save_slot(core));
    const std::uint64_t slot = with_persist_state(*core, [](PersistState& persist) { return persist.requested_seq; });
    run([&]() -> Task<void> {
      auto drained = co_await start_here(drain.drain_prompt_queue(core, "c1"));
      // The change must fall after the take. Made earlier, it would stop the drain from taking a
      // prompt at all, and the return would go untested.
      CO_ASSERT_TRUE(co_await eventually([&] { return queue_of(*core, "c1").size() == 2; }));
      c.change(*core);
      record_save_result(*core, slot, {});
      co_await finish(drained);
    }());
    EXPECT_EQ(queue_of(*core, "c1"), before);
    // The queue ends up paused in all four cases, although only one of the changes paused it.
    EXPECT_TRUE(chat_of(*core, "c1").queue_paused);
    // Nothing is wrong with the prompt itself, so no error is shown, in contrast to a refused
    // start.
    EXPECT_EQ(std::ranges::count(events->types(), std::string("run-error")), 0);
    EXPECT_TRUE(runner->started().empty());
    EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.draining.empty() && run.taken_prompts.empty(); }));
    // The return is saved as well, so a later opening finds the prompt in its old place.
    EXPECT_EQ(bj::value(saved_chat("c1").at("promptQueue")), bj::value(before));
    events->taken();
    core.reset();
  }
}

TEST_F(SendAndDrainTest, TheDrainAsksForTheNoteWhileItsSaveIsWrittenAndStartsTheTurnOnlyAfterIt) {
  queue_three();
  // A text unlike the default note, so the check at the end shows that the turn used the answer
  // fetched during the save.
  work_context_answer = bj::value("From the host.");
  auto core = open_ready();
  // Holding the save slot keeps the drain in its save after the take.
  run(acquire_save_slot(core));
  const std::uint64_t slot = with_persist_state(*core, [](PersistState& persist) { return persist.requested_seq; });
  run([&]() -> Task<void> {
    auto drained = co_await start_here(drain.drain_prompt_queue(core, "c1"));
    // The request arrives although the save slot is still held, so the drain does not wait for its
    // save before asking.
    CO_ASSERT_TRUE(co_await eventually([&] { return requests().size() == 1; }));
    // The note is asked for, but the save has not ended: no turn yet.
    EXPECT_FALSE(is_ready(drained));
    EXPECT_TRUE(runner->started().empty());
    // The prompt has left the queue while no turn has it yet; this is the state in which a save
    // must still write it as queued.
    EXPECT_EQ(queue_of(*core, "c1").size(), 2u);
    record_save_result(*core, slot, {});
    co_await finish(drained);
  }());
  ASSERT_EQ(runner->started().size(), 1u);
  EXPECT_EQ(runner->started()[0].prompt, "first");
  EXPECT_EQ(runner->started()[0].note, "From the host.");
  // The turn uses the note already asked for and does not send a second request when it starts.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SendAndDrainTest, TheDrainBuildsTheTurnWhileItsSaveIsWrittenAndBuildsAgainWhenTheChatChanged) {
  struct Case {
    const char* name;
    std::function<void(AppCore&)> change;  // during the save
    std::string_view assistant;            // in the started turn's instructions
    std::size_t builds;
  };
  // A turn built during the save is used as it is when nothing changed, which makes one build. The
  // renamed assistant makes the built instructions stale, so they are built again after the save,
  // which makes two.
  const std::vector<Case> cases = {
      {"nothing changed", [](AppCore&) {}, "Assistant", 1},
      {"the assistant renamed",
       [](AppCore& core) {
         with_workspace(core, [](WorkspaceState& workspace) { workspace.assistant.name = "Ada"; });
       },
       "Ada", 2},
  };
  // Counts the calls of all rounds so far, because the neighbours object is not replaced between
  // them; the rounds therefore compare with the count taken before their drain.
  const auto builds = [&] { return std::ranges::count(neighbours->calls(), std::string("base_instructions")); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    workspace["assistant"] = parse(R"({"name":"Assistant","avatar":"","bio":""})");
    queue_three();
    // A new runner starts with an empty list, so the check for exactly one started turn holds in
    // the second round too.
    runner = std::make_shared<RecordingTurnRunner>();
    work.turn_runner = runner;
    auto core = open_ready();
    const auto before = builds();
    // Holding the save slot keeps the drain in its save after the take.
    run(acquire_save_slot(core));
    const std::uint64_t slot = with_persist_state(*core, [](PersistState& persist) { return persist.requested_seq; });
    run([&]() -> Task<void> {
      auto drained = co_await start_here(drain.drain_prompt_queue(core, "c1"));
      // The instructions are built, but the save has not ended: no turn yet.
      CO_ASSERT_TRUE(co_await eventually([&] { return builds() == before + 1; }));
      EXPECT_FALSE(is_ready(drained));
      EXPECT_TRUE(runner->started().empty());
      // Made after the first build and before the save ends, the only span in which a turn built
      // ahead can become stale.
      c.change(*core);
      record_save_result(*core, slot, {});
      co_await finish(drained);
    }());
    ASSERT_EQ(runner->started().size(), 1u);
    EXPECT_EQ(runner->started()[0].prompt, "first");
    // The name is looked for between two bars, as in "|Ada|", so that the same letters elsewhere
    // in the instructions do not count.
    EXPECT_NE(runner->started()[0].system_prompt.find("|" + std::string(c.assistant) + "|"), std::string::npos)
        << runner->started()[0].system_prompt;
    // The second build must happen when the chat's set-up changed and must not happen otherwise,
    // so the exact number is checked.
    EXPECT_EQ(builds(), before + c.builds);
    events->taken();
    core.reset();
  }
}

TEST_F(SendAndDrainTest, TheWorklistNoteComesFromTheHostOrNamesTheSelectedItem) {
  struct Case {
    const char* name;
    const char* action_item_ref;  // none: no member
    std::optional<bj::value> answer;
    const char* sent_ref;
    std::string note;
  };
  // The default note with one line put in after its heading. The last part starts just behind the
  // first line break of kDefaultNote, so the shared lines are not repeated here and follow any
  // change to them.
  const std::string selected =
      std::string("Project worklist (current state, not permission to make changes):\n") +
      "Selected Action Item AI-7. Use project_work_get to read its finding and acceptance checks.\n" +
      (kDefaultNote + std::string_view(kDefaultNote).find('\n') + 1);
  // The reference goes to the host unchanged, whatever its type, but only a text is named in the
  // turn's own note: "AI-7" is, the number 42 is not. A text from the host takes the place of that
  // note. An answer that is no text, such as 7, is ignored and the default note is used.
  const std::vector<Case> cases = {
      {"no selection", nullptr, std::nullopt, "null", kDefaultNote},
      {"a text reference", R"("AI-7")", std::nullopt, R"("AI-7")", selected},
      {"a number reference", "42", std::nullopt, "42", kDefaultNote},
      {"an object reference", R"({"id":"AI-7"})", bj::value(7), R"({"id":"AI-7"})", kDefaultNote},
      {"the host's note", R"("AI-7")", bj::value("From the host."), R"("AI-7")", "From the host."},
      {"an empty note from the host", nullptr, bj::value(""), "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    if (c.action_item_ref) first_chat()["actionItemRef"] = parse(c.action_item_ref);
    work_context_answer = c.answer;
    {
      std::lock_guard lock(mutex_);
      // The list belongs to the fixture and lives through all rounds; cleared, its first entry is
      // the request of this round.
      work_context_requests.clear();
    }
    auto core = open_ready();
    // Starts the turn directly, without a send or a drain, so the note is tested apart from both.
    ASSERT_TRUE(run(start_message_turn(core, "c1", "hi", {}, {}, TurnOptions{})));
    ASSERT_EQ(runner->started().size(), 1u);
    EXPECT_EQ(runner->started()[0].note, c.note);
    EXPECT_EQ(json::to_string(requests().at(0)), std::string(R"({"projectId":"p1","actionItemRef":)") + c.sent_ref + "}");
    // The runner does not hold turns here, so the turn has run to its end and given back its unit
    // of work.
    EXPECT_EQ(active_work(*core), 0u);
    runner = std::make_shared<RecordingTurnRunner>();
    work.turn_runner = runner;
    core.reset();
  }
}

TEST_F(SendAndDrainTest, ASendRacingADrainOfTheSameChatStartsExactlyOneTurn) {
  // Which side gets the chat may differ from round to round, so the checks accept both outcomes
  // and the race is repeated.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    workspace = turn_workspace(data.path().string());
    first_chat()["promptQueue"] = parse(
        R"([{"id":"Q","prompt":"queued","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
             "at":"2026-01-01T00:00:01.000Z"}])");
    runner = std::make_shared<RecordingTurnRunner>();
    // The winner must keep the chat, or the loser could start a second turn after it and hide a
    // faulty race.
    runner->hold = true;
    work.turn_runner = runner;
    auto core = open_ready();
    events->taken();

    // The drain is started first and the send is set off before the drain is awaited, so both are
    // after the same chat.
    run([&]() -> Task<void> {
      auto drained = co_await start_here(drain.drain_prompt_queue(core, "c1"));
      sends.spawn_send_prompt(core, "c1", "sent", {}, {});
      co_await finish(drained);
    }());
    // Settled: one turn holds the chat; a losing send has ended, having reported.
    ASSERT_TRUE(wait_for([&] {
      const auto started = runner->started();
      if (started.size() != 1) return false;
      const bool send_won = started[0].prompt == "sent";
      // A winning send counts two units, its own and the turn's. When the drain wins, only the
      // turn's unit is left once the send has failed, ended and reported its error.
      return active_work(*core) == (send_won ? 2u : 1u) &&
             (send_won || std::ranges::count(events->types(), std::string("run-error")) == 1);
    }));
    const std::string winner = runner->started()[0].prompt;
    const std::string loser = winner == "sent" ? "queued" : "sent";
    // The losing prompt must not be lost. Either the drain put "queued" back or the failed send
    // was kept, and in both cases it is the only one left in the queue.
    EXPECT_EQ(queued_texts(*core, "c1"), std::vector<std::string>{loser});
    EXPECT_TRUE(chat_of(*core, "c1").queue_paused);
    runner->release();
    ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
    // The end of the winning turn must not set off the waiting prompt, since the queue is paused.
    EXPECT_EQ(runner->started().size(), 1u);
    events->taken();
    core.reset();
  }
}

}  // namespace
}  // namespace brackmoor::core
