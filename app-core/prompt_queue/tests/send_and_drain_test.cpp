#include "app-core/core/chat_turn_runner.h"
#include "app-core/core/saving.h"
#include "app-core/prompt_queue/queue_drain_runner.h"
#include "app-core/prompt_queue/send_task.h"
#include "app-core/turn/prepare_turn.h"
#include "app-core/turn/turn_start.h"
#include "app-core/turn/tests/support/turn_test.h"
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

/// A turn runner that notes each turn it is handed and, while `hold` is
/// set, keeps it running until released; its end frees the chat and ends
/// the turn's unit of active work, as the turn's run does.
class RecordingTurnRunner final : public ChatTurnRunner {
 public:
  struct Started {
    std::string chat_id;
    std::string prompt;
    std::string note;
    std::string user_message_id;
  };

  std::atomic<bool> hold{false};

  std::vector<Started> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  /// Lets every held turn end.
  void release() {
    std::vector<common::async::OneShotSender<bool>> senders;
    {
      std::lock_guard lock(mutex_);
      senders.swap(senders_);
    }
    for (auto& sender : senders) sender.send(true);
  }

  Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> turn) override {
    const std::string chat_id = turn->turn->chat_id;
    {
      auto run = core->run.lock();
      EXPECT_TRUE(run->running.contains(chat_id)) << "a turn handed over without its running entry";
      EXPECT_GE(run->active_work, 1u) << "a turn handed over without its unit of active work";
    }
    std::optional<common::async::OneShotReceiver<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      started_.push_back({chat_id, turn->prompt_text, turn->worklist_note, turn->user_message_id});
      if (hold) {
        auto [sender, receiver] = common::async::make_oneshot<bool>();
        senders_.push_back(std::move(sender));
        gate.emplace(std::move(receiver));
      }
    }
    if (gate) (void)co_await gate->receive();
    core->run.lock()->running.erase(chat_id);
    end_active_work(*core);
  }

 private:
  std::mutex mutex_;
  std::vector<Started> started_;
  std::vector<common::async::OneShotSender<bool>> senders_;
};

constexpr const char* kDefaultNote =
    "Project worklist (current state, not permission to make changes):\n"
    "Use project_work_get/list to recover reports and exact acceptance criteria. For an authorized fix, move the "
    "item to in_progress, make the change, run relevant checks, then mark fixed with resolution and fresh successful "
    "saved evidence references. Do not close an item merely because a file was edited. If the user's reference to "
    "'this' is ambiguous, resolve it before changing files.";

class SendAndDrainTest : public TurnTest {
 protected:
  SendAndDrainTest() { work.turn_runner = runner; }

  /// Queues prompts A, B and C ("first", "second", "third") on chat "c1".
  void queue_three() {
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
    host->clear_calls();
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

  static std::uint64_t active_work(AppCore& core) { return core.run.lock()->active_work; }

  /// The chat's queue as the workspace would save it.
  static bj::array queue_of(AppCore& core, std::string_view chat_id) {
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
  std::optional<bj::value> work_context_answer;
  std::mutex mutex_;
  std::vector<bj::object> work_context_requests;
};

TEST_F(SendAndDrainTest, ASentMessageRunsItsTurnAndCountsAsWorkUntilTheTurnEnds) {
  runner->hold = true;
  auto core = open_ready();
  sends.spawn_send_prompt(core, "c1", "  hello  ", {}, {});
  ASSERT_TRUE(wait_for([&] { return runner->started().size() == 1; }));
  // The send's own unit and the prepared turn's.
  EXPECT_EQ(active_work(*core), 2u);
  const auto turn = runner->started()[0];
  EXPECT_EQ(turn.chat_id, "c1");
  EXPECT_EQ(turn.prompt, "hello");
  EXPECT_EQ(turn.note, kDefaultNote);
  EXPECT_EQ(json::to_string(requests().at(0)), R"({"projectId":"p1","actionItemRef":null})");
  EXPECT_EQ(host->calls(), std::vector<std::string>{"host_action:core:project-work-context"});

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
  const std::vector<Case> cases = {
      {"no model",
       [this] {
         first_chat()["selection"] = parse(R"({"providerId":"prov","modelId":"gone","effort":""})");
       },
       nullptr, kConfigureModelFirstText},
      {"not started", nullptr, [](AppCore& core) { core.run.lock()->ready = false; }, kNotStartedForChatText},
      {"locked", nullptr, [](AppCore& core) { core.run.lock()->locked = true; }, "Wrenhollow is locked."},
      {"already working", nullptr, [](AppCore& core) { add_running_turn(core, "c1"); }, kChatAlreadyWorkingText},
      {"no turn runner", [this] { work.turn_runner = nullptr; }, nullptr,
       kActionUnavailableText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace = turn_workspace(data.path().string());
    work.turn_runner = runner;
    first_chat()["promptQueue"] = parse(
        R"([{"id":"Q","prompt":"queued","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,
             "at":"2026-01-01T00:00:01.000Z"}])");
    if (c.before_open) c.before_open();
    auto core = open_ready();
    if (c.after_open) c.after_open(*core);
    events->taken();
    const std::size_t messages = chat_of(*core, "c1").messages.size();

    sends.spawn_send_prompt(core, "c1", "sent text", {"i1"}, {"f1", "f2"});
    // The send's unit of active work ends last, after the report.
    ASSERT_TRUE(wait_for([&] { return active_work(*core) == 0; }));
    const auto reported = events->taken();
    if (std::string_view(c.name) == "locked") {
      EXPECT_TRUE(reported.empty()) << "a locked app shows no events";
    } else {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(json::to_string(reported[0]),
                json::to_string(bj::object{{"type", "run-error"}, {"chatId", "c1"}, {"message", c.message}}));
    }
    const Chat chat = chat_of(*core, "c1");
    EXPECT_TRUE(chat.queue_paused);
    ASSERT_EQ(queued_texts(*core, "c1"), (std::vector<std::string>{"sent text", "queued"}));
    const QueuedPrompt& head = chat.prompt_queue->front();
    EXPECT_EQ(head.image_ids, std::vector<std::string>{"i1"});
    EXPECT_EQ(head.file_ids, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_FALSE(head.id.empty());
    EXPECT_FALSE(head.at.empty());
    EXPECT_EQ(chat.messages.size(), messages) << "no message was added";
    // Saved before the report.
    const bj::object saved = saved_chat("c1");
    EXPECT_EQ(saved.at("promptQueue").as_array().size(), 2u);
    EXPECT_EQ(saved.at("promptQueue").at(0).at("prompt"), "sent text");
    EXPECT_EQ(saved.at("queuePaused"), true);
    EXPECT_TRUE(runner->started().empty());
    core.reset();
  }
}

}  // namespace
}  // namespace brackmoor::core
