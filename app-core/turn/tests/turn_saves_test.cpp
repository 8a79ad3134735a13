#include "app-core/turn/turn_saves.h"

#include "app-core/turn/native_events.h"
#include "app-core/turn/tests/support/tool_call_test.h"
#include "app-core/turn/tool_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using testing::ToolCallTest;
using testing::TurnTest;

/// The content of message "a1" as the last save wrote it; empty before.
std::string saved_answer(const bj::object& chat) {
  const bj::value* messages = chat.if_contains("messages");
  if (!messages || !messages->is_array()) return {};
  for (const bj::value& message : messages->get_array()) {
    if (message.at("id") == "a1") return std::string(message.at("content").as_string());
  }
  return {};
}

class WindowEndTest : public TurnTest {
 protected:
  void SetUp() override {
    core = open_turns();
    turn = running_turn(core);
    // A fixed clock: the window's end is as near as the test puts it.
    turn->clock = [this] { return now; };
    turn->saves.lock()->asked_at = start;
  }

  void delta(const char* text) { apply_native_event(turn, bj::object{{"type", "delta"}, {"delta", text}}); }
  std::uint64_t requests() { return turn->saves.lock()->requests; }

  const std::chrono::steady_clock::time_point start{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now = start;
  std::shared_ptr<AppCore> core;
  std::shared_ptr<TurnState> turn;
};

TEST_F(WindowEndTest, AWindowWhoseEventsNoSaveWasAskedForEndsWithOneSaveOfThemAll) {
  // Events late in the window, and then none: a person deciding, a quiet command, a stalled model.
  for (const auto& [offset, text] : {std::pair{1980, "a"}, std::pair{1985, "b"}, std::pair{1990, "c"}}) {
    now = start + std::chrono::milliseconds(offset);
    delta(text);
  }
  EXPECT_EQ(requests(), 0u) << "inside the window no event asks at once";
  EXPECT_TRUE(run(eventually([&] { return saved_answer(saved_chat("c1")) == "abc"; })))
      << "the window's end saved what streamed in it";
  EXPECT_TRUE(run(eventually([&] { return !turn->saves.lock()->awaiting_end; })));
  EXPECT_EQ(requests(), 1u) << "one save for the whole window";
}

TEST_F(WindowEndTest, ARequestInsideTheWindowMovesItsEndOn) {
  now = start + std::chrono::milliseconds(1990);
  delta("a");
  // A wait asks at once; what comes after it waits for the end of the window it opened.
  save_before_wait(turn);
  EXPECT_EQ(requests(), 1u);
  now += std::chrono::milliseconds(1990);
  delta("b");
  EXPECT_TRUE(run(eventually([&] { return saved_answer(saved_chat("c1")) == "ab"; })));
  EXPECT_TRUE(run(eventually([&] { return !turn->saves.lock()->awaiting_end; })));
  EXPECT_EQ(requests(), 2u);
}

TEST_F(WindowEndTest, TheTurnsEndLetsGoOfTheWindowItWaitedFor) {
  now = start + std::chrono::milliseconds(100);
  delta("a");
  ASSERT_TRUE(turn->saves.lock()->awaiting_end);
  end_turn_saves(*turn);
  // The wait ends at once, nearly two seconds before the window would have.
  EXPECT_TRUE(run(eventually([&] { return !turn->saves.lock()->awaiting_end; })));
  EXPECT_EQ(requests(), 0u) << "the turn's own final save writes it";
  delta("b");
  EXPECT_FALSE(turn->saves.lock()->awaiting_end) << "no window is waited for after the end";
}

class WaitSaveTest : public ToolCallTest {
 protected:
  /// What the turn's saves stood at as its wait began.
  struct Seen {
    std::uint64_t requests = 0;
    bool unsaved = true;
    bool on_disk = false;
  };

  /// Notes the window now, and whether the disk holds the streamed text
  /// before the person is asked.
  Task<void> note(Seen& seen) {
    {
      auto window = turn->saves.lock();
      seen.requests = window->requests;
      seen.unsaved = window->unsaved;
    }
    seen.on_disk = saved_answer(saved_chat("c1")) == streamed;
    co_return;
  }

  std::string streamed;
};

TEST_F(WaitSaveTest, ATurnThatStartsToWaitAsksForASaveFirst) {
  struct Case {
    const char* wait;
    std::function<void(Seen&)> begin;
  };
  const Case cases[] = {
      {"an approval a provider program asks",
       [this](Seen& seen) {
         neighbours->on_approval = [this, &seen](bj::object, CancelHandle) -> Task<bool> {
           co_await note(seen);
           co_return false;
         };
         EXPECT_FALSE(run(sink->request_approval(bj::object{{"title", "Write"}}, new_cancel_scope())));
       }},
      {"an approval a tool family asks",
       [this](Seen& seen) {
         neighbours->on_approval = [this, &seen](bj::object, CancelHandle) -> Task<bool> {
           co_await note(seen);
           co_return false;
         };
         ToolCallContext context = tool_call_context(turn, new_cancel_scope(), "call-1");
         EXPECT_FALSE(run(context.request_approval->request_approval(bj::object{{"title", "Write"}}, context.cancel)));
       }},
      {"a question",
       [this](Seen& seen) {
         neighbours->on_questions = [this, &seen](std::string, std::string, bj::object, CancelHandle,
                                                  bool) -> Task<Result<std::optional<bj::object>>> {
           co_await note(seen);
           co_return std::optional<bj::object>();
         };
         (void)run(sink->ask_questions(bj::object{{"title", "Which?"}}, new_cancel_scope()));
       }},
      {"a tool call that runs on",
       [this](Seen& seen) {
         family->on_call = [this, &seen](const std::string&, const bj::value&) -> Result<ToolOutcome> {
           // The call runs until the turn counts it a wait and asks for its save.
           const auto bound = std::chrono::steady_clock::now() + common::async::testing::kWaitBound;
           while (turn->saves.lock()->requests == 0 && std::chrono::steady_clock::now() < bound) {
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
           }
           auto window = turn->saves.lock();
           seen.requests = window->requests;
           seen.unsaved = window->unsaved;
           return ToolOutcome{.result = bj::value("done"), .image = std::nullopt};
         };
         (void)call("probe", "{}");
         seen.on_disk = run(eventually([this] { return saved_answer(saved_chat("c1")) == streamed; }));
       }},
  };
  family->offered.push_back(testing::ScriptedTools::definition("probe"));
  turn->tools.push_back(testing::ScriptedTools::definition("probe"));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.wait);
    *turn->saves.lock() = TurnSaveWindow{.asked_at = turn->clock()};
    with_workspace(*core, [](WorkspaceState& workspace) { workspace.chats[0].messages.back().content.clear(); });
    // Each wait's own text: what an earlier case saved does not count.
    streamed = std::string("Streamed before ") + test.wait;
    apply_native_event(turn, bj::object{{"type", "delta"}, {"delta", streamed}});
    ASSERT_EQ(turn->saves.lock()->requests, 0u) << "the text came inside the window";
    Seen seen;
    test.begin(seen);
    EXPECT_EQ(seen.requests, 1u) << "the save was asked for before the wait began";
    EXPECT_FALSE(seen.unsaved);
    EXPECT_TRUE(seen.on_disk);
  }
  end_turn_saves(*turn);
}

}  // namespace
}  // namespace brackmoor::core
