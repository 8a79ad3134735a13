// "steer-prompt" on a running turn: the order of its checks, the Claude Code
// redirect through the queue's front and live delivery into a Codex turn
// through its steering handle, with what each leaves in the chat.
#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/queue_drain.h"
#include "app-core/core/saving.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/prompt_queue/prompt_queue_runner.h"
#include "app-core/prompt_queue/queue_events.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "app-core/prompt_queue/steering.h"
#include "common/async/oneshot.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::CoreTest;
using testing::parse;
namespace json = common::json;

/// A steering handle that notes the texts and answers from a script; a held
/// answer waits until released.
class ScriptedSteering final : public SteeringHandle {
 public:
  Task<Status> steer(std::string text) override {
    // Noted before the wait below, so a test that polls for one entry in texts knows the delivery
    // has begun and is still unanswered.
    texts.push_back(std::move(text));
    // The received value is dropped, as only its arrival matters. The receiver is one-shot, so
    // each held delivery in these tests gets a fresh handle.
    if (hold) (void)co_await hold->receive();
    if (refusal) co_return std::unexpected(CoreError::invalid(*refusal));
    co_return Status{};
  }
  std::vector<std::string> texts;
  std::optional<std::string> refusal;
  std::optional<common::async::OneShotReceiver<bool>> hold;
};

// The steering flag starts false, so a true one seen later was set by the command under test.
bj::object queued(std::string id, std::string prompt, bj::array images = {}) {
  return bj::object{{"id", std::move(id)},          {"prompt", std::move(prompt)}, {"imageIds", std::move(images)},
                    {"fileIds", bj::array()},       {"attachmentNames", bj::array()}, {"steering", false},
                    {"at", "2026-01-01T00:00:00.000Z"}};
}

/// Chats on a Claude Code, a Codex, an Ollama and a Devin provider; "claude"
/// and "codex" hold a running answer "a1" with a flow list and a queue.
bj::value steering_workspace() {
  // The chat list starts empty and is filled by the loop below, which refers to these provider
  // ids.
  bj::value workspace = parse(R"({"setupComplete":true,
    "projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],
    "providers":[
      {"id":"cc","kind":"claude-code","protocol":"claude-native","name":"Claude","models":[{"id":"sonnet"}]},
      {"id":"cx","kind":"codex","protocol":"codex","name":"Codex","models":[{"id":"gpt"}]},
      {"id":"ol","kind":"ollama","protocol":"ollama","name":"Local","url":"http://127.0.0.1:1","models":[{"id":"m"}]},
      {"id":"dv","kind":"devin","protocol":"devin-acp","name":"Devin","models":[{"id":"d"}]}],
    "chats":[]})");
  bj::array& chats = workspace.at("chats").get_array();
  const std::pair<const char*, const char*> chat_models[] = {
      {"claude", "cc"}, {"codex", "cx"}, {"local", "ol"}, {"devin", "dv"}};
  for (const auto& [id, provider] : chat_models) {
    // The selected model has to be one that the provider lists above, so it is picked by provider
    // id; "dv" falls through to "d".
    const char* model = std::string_view(provider) == "cc" ? "sonnet"
                        : std::string_view(provider) == "cx" ? "gpt"
                        : std::string_view(provider) == "ol" ? "m"
                                                             : "d";
    // All four chats get the same messages and queue, so they differ only in id, title and
    // selection. The queue starts paused so that a redirect can be seen to resume it, "B" is
    // padded to show trimming, and "I" carries an image to trigger the text-only refusal.
    bj::object chat{{"id", id},
                    {"projectId", "p1"},
                    {"title", id},
                    {"selection", bj::object{{"providerId", provider}, {"modelId", model}}},
                    {"messages", bj::array{bj::object{{"id", "u1"}, {"role", "user"}, {"content", "go"},
                                                      {"at", "2026-01-01T00:00:00.000Z"}},
                                           bj::object{{"id", "a1"}, {"role", "assistant"}, {"content", ""},
                                                      {"flow", bj::array()}, {"at", "2026-01-01T00:00:00.000Z"}}}},
                    {"createdAt", "2026-01-01T00:00:00.000Z"},
                    {"queuePaused", true},
                    {"promptQueue", bj::array{queued("A", "first"), queued("B", "  turn left  "),
                                              queued("I", "with image", bj::array{"i1"})}}};
    chats.push_back(std::move(chat));
  }
  return workspace;
}

/// A drain that only counts the spawns asked of it.
class CountedDrain final : public QueueDrain {
 public:
  // Nothing is started here, so the queue stays as the command left it and a test can check which
  // chats were asked for and how often.
  void spawn_queue_drain(std::shared_ptr<AppCore>, std::string chat_id) override { spawned.push_back(chat_id); }
  Task<void> drain_prompt_queue(std::shared_ptr<AppCore>, std::string) override { co_return; }
  std::vector<std::string> spawned;
};

class SteeringTest : public CoreTest {
 protected:
  // The body can use drain although it is declared further down, because default member
  // initializers run before the constructor body. The workspace is written here so that it is in
  // place when SetUp opens the core.
  SteeringTest() {
    work.prompt_queue = std::make_shared<PromptQueueRunner>();
    work.drain = drain;
    write_workspace(steering_workspace());
  }

  void SetUp() override {
    core = open();
    mark_ready(*core);
  }

  /// A running chat turn on the chat's answer "a1".
  CancelHandle running(const std::string& chat_id, std::shared_ptr<SteeringHandle> handle = nullptr,
                       bool prepared = true) {
    // The helper adds a plain turn, and the fields that steering looks at are then set under the
    // run state. A null handle makes a Codex turn not ready for steering, and prepared = false
    // gives the preparing refusal. The returned handle lets a test see whether the turn was
    // cancelled.
    CancelHandle scope = add_running_turn(*core, chat_id);
    with_run_state(*core, [&](RunState& run) {
      RunningTurn& turn = run.running[chat_id];
      turn.prepared = prepared;
      turn.message_id = "a1";
      turn.steering_handle = std::move(handle);
    });
    return scope;
  }

  // Runs the command to its end before returning, so it cannot serve a held delivery: nobody could
  // release the handle meanwhile. Those tests start the command inside a coroutine instead.
  Result<bj::value> steer(std::string_view args) {
    auto result = run(dispatch_core_command(core, "steer-prompt", parse(args)));
    if (!result) return std::unexpected(std::move(result.error()));
    // Turned into a plain JSON value so that tests can compare it with the state view or print it
    // as text.
    return json::outgoing_tree(std::move(*result));
  }

  std::vector<std::string> queue_ids(std::string_view chat_id) {
    std::vector<std::string> ids;
    // value_or yields a vector of its own, which the loop keeps alive, and a chat without a queue
    // gives an empty list.
    for (const QueuedPrompt& prompt : chat_of(*core, chat_id).prompt_queue.value_or(std::vector<QueuedPrompt>{})) {
      // A star marks a prompt flagged as steering, so one comparison covers both order and flag:
      // "B*", "A", "I" means B leads and is the only one flagged.
      ids.push_back(prompt.id + (prompt.steering ? "*" : ""));
    }
    return ids;
  }

  /// A handle whose delivery waits until the sender answered is told.
  static std::pair<std::shared_ptr<ScriptedSteering>, common::async::OneShotSender<bool>> held_channel() {
    // The receiver goes into the handle and the sender to the caller, who must keep it until the
    // delivery may go on.
    auto channel = std::make_shared<ScriptedSteering>();
    auto [release, held] = common::async::make_oneshot<bool>();
    channel->hold = std::move(held);
    return {std::move(channel), std::move(release)};
  }

  std::shared_ptr<CountedDrain> drain = std::make_shared<CountedDrain>();
  std::shared_ptr<AppCore> core;
};

/// The ids a saved chat queues, and its user messages as "text|steeringStatus".
struct SavedTexts {
  std::vector<std::string> queued;
  std::vector<std::string> users;
  friend bool operator==(const SavedTexts&, const SavedTexts&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the same namespace as SavedTexts.
void PrintTo(const SavedTexts& texts, std::ostream* out) {
  *out << "queued:";
  for (const std::string& id : texts.queued) *out << " " << id;
  *out << "; users:";
  for (const std::string& user : texts.users) *out << " [" << user << "]";
}

// Reads the saved JSON rather than the chat in memory, because the two differ on purpose while a
// queued prompt is being delivered.
SavedTexts saved_texts(const bj::object& chat) {
  SavedTexts found;
  for (const bj::value& prompt : chat.at("promptQueue").as_array()) {
    found.queued.emplace_back(prompt.at("id").as_string());
  }
  for (const bj::value& message : chat.at("messages").as_array()) {
    if (message.at("role") != "user") continue;
    // A message without a status ends in a bare bar: the first user message reads "go|", a
    // delivered one "turn left|accepted".
    const bj::value* status = message.as_object().if_contains("steeringStatus");
    found.users.push_back(std::string(message.at("content").as_string()) + "|" +
                          (status ? std::string(status->as_string()) : std::string()));
  }
  return found;
}

// Turns run on all four chats, so no case ends early with the finished-turn refusal.
TEST_F(SteeringTest, RefusalsComeInTheirOrderAndChangeNothing) {
  running("claude");
  running("codex");
  running("local");
  running("devin");
  running("preparing-less");
  struct Case {
    const char* args;
    const char* refusal;
  };
  // The rows show the order of the checks. On "local" a blank prompt is refused for its text,
  // while "p" gets as far as the unsupported provider, so the text is checked first. On "claude",
  // "Z" is not in the queue, whereas "I" is found and then refused for its image. The "codex" turn
  // was started without a handle, hence not ready.
  const Case cases[] = {
      {R"({"chatId":"nobody","prompt":"p"})", kQueueProjectChatText},
      {R"({"chatId":"local","prompt":"   "})", "Steering message is required (maximum 100000 characters)."},
      {R"({"chatId":"local","prompt":"p"})", kSteerUnsupportedText},
      {R"({"chatId":"devin","prompt":"p"})", kSteerUnsupportedText},
      {R"({"chatId":"claude","queueId":"Z"})", kSteerNotQueuedText},
      {R"({"chatId":"claude","queueId":"I"})", kSteerTextOnlyText},
      {R"({"chatId":"claude","prompt":"p","fileIds":["f1"]})", kSteerTextOnlyText},
      {R"({"chatId":"codex","prompt":"p"})", kSteerCodexNotReadyText},
  };
  const bj::value before = workspace_state_view(*core);
  for (const Case& c : cases) {
    auto answer = steer(c.args);
    ASSERT_FALSE(answer) << c.args;
    EXPECT_EQ(answer.error().text(), c.refusal) << c.args;
  }
  // Compared once after the loop, so a change left behind by any one of the refused cases would
  // show here.
  EXPECT_EQ(workspace_state_view(*core), before);
}

TEST_F(SteeringTest, ANumericQueueIdIsNoQueueIdAndAFinishedOrPreparingTurnRefusesFirst) {
  running("local");
  // The number 5 is not taken as a queue id, so the command falls back to the prompt, which is
  // blank and refused as such.
  auto answer = steer(R"({"chatId":"local","queueId":5,"prompt":" "})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Steering message is required (maximum 100000 characters).");

  // No turn has been started on "claude" yet, so even a prompt that is in the queue is refused.
  answer = steer(R"({"chatId":"claude","queueId":"A"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kSteerTurnFinishedText);

  // The same chat now has a turn, but one that is not prepared, which gets a refusal of its own.
  running("claude", nullptr, false);
  answer = steer(R"({"chatId":"claude","prompt":"p"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kSteerPreparingText);
}

TEST_F(SteeringTest, AClaudeCodeTurnIsRedirectedToTheQueuesFront) {
  CancelHandle turn = running("claude");
  auto answer = steer(R"({"chatId":"claude","queueId":"B"})");
  ASSERT_TRUE(answer) << answer.error().display();
  // A redirect answers with the whole state view, unlike a live delivery, which answers with a
  // short object.
  EXPECT_EQ(*answer, workspace_state_view(*core));
  // B moves from second place to the front and is flagged; it is not copied, so the queue still
  // holds three prompts.
  EXPECT_EQ(queue_ids("claude"), (std::vector<std::string>{"B*", "A", "I"}));
  // The fixture paused this queue. The redirect lifts the pause as well as cancelling the turn,
  // since a paused queue would hold back the prompt just put in front.
  EXPECT_FALSE(chat_of(*core, "claude").queue_paused);
  EXPECT_TRUE(is_cancelled(turn));
  EXPECT_EQ(cancel_reason(turn), "Redirected by you.");
  EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.running.at("claude").redirect; }));
  EXPECT_EQ(events->types(), std::vector<std::string>{"prompt-queue"});
  // The test makes no save of its own, so the flagged front prompt reached the disk through the
  // command.
  EXPECT_EQ(saved_chat("claude").at("promptQueue").as_array().front().at("steering"), true);
}

TEST_F(SteeringTest, ARedirectWithNewTextNeedsRoomInTheQueue) {
  CancelHandle turn = running("claude");
  auto answer = steer(R"({"chatId":"claude","prompt":"  go right  "})");
  ASSERT_TRUE(answer) << answer.error().display();
  const Chat chat = chat_of(*core, "claude");
  // Three prompts from the fixture plus the new one, which goes to the front with its surrounding
  // spaces removed.
  ASSERT_EQ(chat.prompt_queue->size(), 4u);
  EXPECT_EQ(chat.prompt_queue->front().prompt, "go right");
  EXPECT_TRUE(chat.prompt_queue->front().steering);

  // Copies of the last prompt bring the queue from 4 to 20 entries, the size at which new text is
  // refused.
  with_workspace(*core, [](WorkspaceState& workspace) {
    for (Chat& each : workspace.chats) {
      if (each.id != "claude") continue;
      while (each.prompt_queue->size() < 20) each.prompt_queue->push_back(each.prompt_queue->back());
    }
  });
  // The first turn was already cancelled by the redirect, so a fresh one is needed to show that a
  // full queue is noticed before anything is cancelled.
  CancelHandle second = running("claude");
  answer = steer(R"({"chatId":"claude","prompt":"again"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kQueueFullText);
  EXPECT_FALSE(is_cancelled(second));
}

TEST_F(SteeringTest, ACodexTurnTakesTheTextLiveAndTheChatKeepsItAccepted) {
  auto channel = std::make_shared<ScriptedSteering>();
  running("codex", channel);
  auto answer = steer(R"({"chatId":"codex","queueId":"B"})");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(json::to_string(*answer), R"({"steered":true})");
  // The queued text was "  turn left  "; the handle receives it trimmed, and the chat message
  // below holds the same trimmed text.
  EXPECT_EQ(channel->texts, std::vector<std::string>{"turn left"});

  const Chat chat = chat_of(*core, "codex");
  const Message& steering = chat.messages.back();
  EXPECT_EQ((steering.role + "|" + steering.content), "user|turn left");
  EXPECT_TRUE(steering.steering);
  EXPECT_EQ(steering.extra.at("steeringStatus"), "accepted");
  // Index 1 is the answer "a1" that the turn is writing. Its flow list started empty, so the
  // single block is the one steering added, and it carries the same message id and status as the
  // chat's own copy.
  const bj::array& flow = *chat.messages[1].flow;
  ASSERT_EQ(flow.size(), 1u);
  EXPECT_EQ(flow[0].at("type"), "steering");
  EXPECT_EQ(flow[0].at("message").at("id"), bj::value(steering.id));
  EXPECT_EQ(flow[0].at("message").at("steeringStatus"), "accepted");
  EXPECT_EQ(queue_ids("codex"), (std::vector<std::string>{"A", "I"}));
  EXPECT_FALSE(with_run_state(*core, [](RunState& run) { return run.running.at("codex").steering_in_flight; }));

  // Two events are expected, in this order: the message while it is still sending, then the
  // outcome. The second names the queue id because the prompt has left the queue.
  auto seen = events->taken();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::to_string(seen[0].at("type")), R"("steering-pending")");
  EXPECT_EQ(seen[0].at("message").at("steeringStatus"), "sending");
  EXPECT_EQ(seen[0].at("message").at("steering"), true);
  EXPECT_EQ(json::to_string(seen[1]), R"({"type":"steering-result","chatId":"codex","messageId":"a1","steeringId":")" +
                                          steering.id + R"(","queueId":"B","accepted":true})");
  // The saved chat holds the user message, the answer and the accepted steering message.
  EXPECT_EQ(saved_chat("codex").at("messages").as_array().size(), 3u);
}

TEST_F(SteeringTest, ARefusedDeliveryLeavesNoTraceAndKeepsTheQueuedPrompt) {
  auto channel = std::make_shared<ScriptedSteering>();
  channel->refusal = "turn/steer: busy";
  running("codex", channel);
  // Taken before the command, because the message added for the delivery has to be gone again
  // after the refusal.
  const Chat before = chat_of(*core, "codex");
  auto answer = steer(R"({"chatId":"codex","queueId":"A"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "turn/steer: busy");
  const Chat after = chat_of(*core, "codex");
  EXPECT_EQ(after.messages, before.messages);
  EXPECT_EQ(queue_ids("codex"), (std::vector<std::string>{"A", "B", "I"}));
  auto seen = events->taken();
  // The pending event has gone out by the time the refusal is known, so a result event must follow
  // to take it back. It carries no queue id, since the prompt stays queued.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].at("accepted"), false);
  EXPECT_FALSE(seen[1].as_object().contains("queueId"));
  EXPECT_EQ(saved_chat("codex").at("messages").as_array().size(), 2u);
}

TEST_F(SteeringTest, AQueuedPromptUnderDeliveryIsSavedOnlyAsItsMessageUntilTheDeliverySettles) {
  // Run in order on one chat: each case starts from what the one before it left.
  struct Case {
    const char* name;
    const char* args;
    std::optional<std::string> refusal;
    SavedTexts during;
    SavedTexts after;
  };
  const Case cases[] = {
      {"accepted", R"({"chatId":"codex","queueId":"B"})", std::nullopt,
       {{"A", "I"}, {"go|", "turn left|sending"}},
       {{"A", "I"}, {"go|", "turn left|accepted"}}},
      {"refused", R"({"chatId":"codex","queueId":"A"})", "turn/steer: busy",
       {{"I"}, {"go|", "turn left|accepted", "first|sending"}},
       {{"A", "I"}, {"go|", "turn left|accepted"}}},
      {"a new text", R"({"chatId":"codex","prompt":"go right"})", std::nullopt,
       {{"A", "I"}, {"go|", "turn left|accepted", "go right|sending"}},
       {{"A", "I"}, {"go|", "turn left|accepted", "go right|accepted"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [channel, release] = held_channel();
    channel->refusal = c.refusal;
    // Each case sets the turn up again with its own handle, as the previous handle's hold is used
    // up.
    running("codex", channel);
    const std::vector<std::string> queued = queue_ids("codex");
    // The lambda is a temporary and the coroutine reads its captures, which works because run()
    // finishes the task within this same expression.
    run([&]() -> Task<void> {
      auto steering = co_await start_here(dispatch_core_command(core, "steer-prompt", parse(c.args)));
      // The plain ASSERT macros contain a return statement, which a coroutine does not allow,
      // hence the CO_ variant.
      CO_ASSERT_TRUE(co_await eventually([&] { return channel->texts.size() == 1; }));
      // The chat keeps the prompt queued while its message is sending; a
      // save (the turn's own, another command's) writes the text once.
      EXPECT_EQ(queue_ids("codex"), queued);
      // Saved explicitly in mid-delivery, so that the file checked next reflects this moment.
      CO_ASSERT_TRUE((co_await save_workspace(core)).has_value());
      EXPECT_EQ(saved_texts(saved_chat("codex")), c.during);
      release.send(true);
      auto answer = co_await finish(steering);
      // The command succeeds exactly when the case has no refusal.
      EXPECT_EQ(answer.has_value(), !c.refusal);
    }());
    // No save is made by the test after the release, so the settled state must have been written
    // by the command itself.
    EXPECT_EQ(saved_texts(saved_chat("codex")), c.after);
    EXPECT_TRUE(with_run_state(*core, [](RunState& run) {
      return run.steered_prompts.empty() && !run.running.at("codex").steering_in_flight;
    }));
  }
}

TEST_F(SteeringTest, AnAbandonedDeliveryLeavesThePromptQueuedAndNoMessage) {
  auto [channel, release] = held_channel();
  running("codex", channel);
  const Chat before = chat_of(*core, "codex");
  run([&]() -> Task<void> {
    // Stands for the request that asked for the steering. Cancelling it drops the command while
    // the handle is still waiting, and release is never told.
    common::async::CancellationToken caller;
    auto steering = co_await start_here(common::async::run_until_cancelled(
        caller, dispatch_core_command(core, "steer-prompt", parse(R"({"chatId":"codex","queueId":"B"})"))));
    CO_ASSERT_TRUE(co_await eventually([&] { return channel->texts.size() == 1; }));
    caller.cancel();
    EXPECT_FALSE((co_await finish(steering)).has_value());
  }());
  EXPECT_EQ(chat_of(*core, "codex").messages, before.messages);
  EXPECT_EQ(queue_ids("codex"), (std::vector<std::string>{"A", "B", "I"}));
  // The bookkeeping has to be cleared even though the command never reached its answer. Otherwise
  // the chat would count as having a delivery under way.
  EXPECT_TRUE(with_run_state(*core, [](RunState& run) {
    return run.steered_prompts.empty() && !run.running.at("codex").steering_in_flight;
  }));
  // The test saves by itself here, to show that the prompt is written as queued again and that no
  // sending message comes with it.
  ASSERT_TRUE(run(save_workspace(core)));
  EXPECT_EQ(saved_texts(saved_chat("codex")), (SavedTexts{{"A", "B", "I"}, {"go|"}}));
  // Quietly: the request that would report it is gone.
  EXPECT_EQ(events->types(), std::vector<std::string>{"steering-pending"});
}

// A turn that ends while its queued prompt is delivered as steering leaves
// the prompt to the delivery: the drain that follows takes nothing, so the
// text never becomes a second user message, and the queue goes on once the
// delivery settled, accepted or refused.
TEST_F(SteeringTest, ADrainDuringADeliveryPassesItsPromptByAndTheQueueGoesOnAfter) {
  for (const std::optional<std::string>& refusal : {std::optional<std::string>(), std::optional<std::string>("busy")}) {
    SCOPED_TRACE(refusal ? "refused" : "accepted");
    // The fixture's drain is shared by both rounds, so the earlier spawn is cleared before the
    // next count.
    drain->spawned.clear();
    auto [channel, release] = held_channel();
    channel->refusal = refusal;
    running("codex", channel);
    // Read anew in each round: the accepted one takes A out of the queue, so the refused one
    // starts with B in front.
    const std::string head = queue_ids("codex").front();
    const std::string text = chat_of(*core, "codex").prompt_queue->front().prompt;
    run([&]() -> Task<void> {
      auto steering = co_await start_here(
          dispatch_core_command(core, "steer-prompt", parse(R"({"chatId":"codex","queueId":")" + head + R"("})")));
      CO_ASSERT_TRUE(co_await eventually([&] { return channel->texts.size() == 1; }));
      // The turn ends, and its queue would go on.
      with_run_state(*core, [](RunState& run) { run.running.erase("codex"); });
      // The pause is lifted so that it cannot be the reason why the take below comes back empty.
      with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "codex")->queue_paused = false; });
      EXPECT_FALSE(take_queued_prompt(*core, "codex").has_value());
      EXPECT_EQ(queue_ids("codex").front(), head);
      release.send(true);
      (void)co_await finish(steering);
    }());
    // One spawn for the chat in either outcome, coming from the settled delivery, as the turn had
    // already ended.
    EXPECT_EQ(drain->spawned, std::vector<std::string>{"codex"});
    const Chat chat = chat_of(*core, "codex");
    EXPECT_EQ(std::ranges::count_if(chat.messages,
                                    [&](const Message& message) { return message.role == "user" && message.content == text; }),
              refusal ? 0 : 1);
    // An accepted prompt is gone from the front, while a refused one is still there.
    EXPECT_EQ(queue_ids("codex").front() == head, refusal.has_value());
  }
}

TEST_F(SteeringTest, OneMessageAtATimeAndAnAnswerWithoutFlowBlocksNothing) {
  auto channel = std::make_shared<ScriptedSteering>();
  auto [release, held] = common::async::make_oneshot<bool>();
  channel->hold = std::move(held);
  running("codex", channel);
  run([&]() -> Task<void> {
    auto first = co_await start_here(
        dispatch_core_command(core, "steer-prompt", parse(R"({"chatId":"codex","prompt":"one"})")));
    CO_ASSERT_TRUE(co_await eventually([&] { return channel->texts.size() == 1; }));
    // Awaited directly, because this one is refused before it reaches the held handle and so
    // cannot block the test.
    auto second = co_await dispatch_core_command(core, "steer-prompt", parse(R"({"chatId":"codex","prompt":"two"})"));
    CO_ASSERT_TRUE(!second.has_value());
    EXPECT_EQ(second.error().text(), kSteerInFlightText);
    release.send(true);
    auto reply = co_await finish(first);
    EXPECT_TRUE(reply.has_value());
  }());

  // The turn is still running and has its handle, but its answer now has no flow list to take a
  // steering block.
  with_workspace(*core, [](WorkspaceState& workspace) {
    for (Chat& chat : workspace.chats) {
      if (chat.id == "codex") chat.messages[1].flow.reset();
    }
  });
  const std::size_t messages = chat_of(*core, "codex").messages.size();
  // The refusal comes before a message is added, as the count shows, and the in-flight flag is not
  // left set, so a later attempt would not be turned away for that.
  auto no_flow = steer(R"({"chatId":"codex","prompt":"three"})");
  ASSERT_FALSE(no_flow);
  EXPECT_EQ(no_flow.error().text(), kSteerNotReadyText);
  EXPECT_EQ(chat_of(*core, "codex").messages.size(), messages);
  EXPECT_FALSE(with_run_state(*core, [](RunState& run) { return run.running.at("codex").steering_in_flight; }));
}

}  // namespace
}  // namespace brackmoor::core
