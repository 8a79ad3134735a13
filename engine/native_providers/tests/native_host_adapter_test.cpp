// The adapter between a provider program's round and the running turn: its
// guard once the round is closed, each call's own scope, the translated
// events and live steering.
#include "engine/native_providers/native_host_adapter.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/testing/json_text.h"
#include "engine/native_providers/tests/support/recording_turn_sink.h"

#include <gtest/gtest.h>

namespace brackmoor::engine::native_providers_unit {
namespace {

namespace bj = boost::json;
namespace ne = providers::native_event;
using common::async::Task;
using common::testing::parse;
using testing::RecordingTurnSink;
using testing::TestNativeEnvironment;

// Tests may replace the sink, the turn's scope or the environment's lock state, and must do so
// before they call adapter(), which hands the sink and scope of that moment to the new object.
class NativeHostAdapterTest : public common::async::testing::AsyncTest {
 protected:
  std::shared_ptr<RecordingTurnSink> sink = std::make_shared<RecordingTurnSink>();
  std::shared_ptr<TestNativeEnvironment> environment = std::make_shared<TestNativeEnvironment>();
  core::CancelHandle turn = core::new_cancel_scope();

  // Without a sender the adapter has no way to steer, whatever the driver reports.
  std::shared_ptr<NativeHostAdapter> adapter(std::optional<SteeringSender> steering = {}) {
    return std::make_shared<NativeHostAdapter>(sink, turn, environment, std::move(steering));
  }
};

// The two cases close the round in different ways, one with the workspace locked and the turn
// running, the other the reverse. Each is enough by itself to refuse.
TEST_F(NativeHostAdapterTest, AClosedRoundRefusesWithoutAskingTheTurn) {
  struct Case {
    const char* name;
    bool unlocked;
    bool stopped;
  };
  const std::vector<Case> cases = {{"locked", false, false}, {"stopped", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingTurnSink>();
    turn = core::new_cancel_scope();
    environment->unlocked = c.unlocked;
    if (c.stopped) core::cancel_with_reason(turn, "Stopped by you.");
    auto host = adapter();
    // The sink would say yes to both if it were asked. A refusal below can therefore come from
    // nowhere but the adapter's own check.
    sink->approve = true;
    sink->answers = bj::object{{"Q?", "yes"}};
    EXPECT_FALSE(host->tool_allowed());
    run([&]() -> Task<void> {
      auto tool = co_await host->call_tool("read_file", bj::object{}, {});
      // A refused tool call is an error with a text for the program, while a refused approval is
      // plain false and refused questions count as skipped.
      EXPECT_EQ(tool, std::unexpected(std::string("The workspace is locked or this turn has stopped.")));
      auto direct = co_await host->call_host_tool("read_file", bj::object{}, {}, "");
      EXPECT_FALSE(direct);
      EXPECT_FALSE(co_await host->request_approval(testing::approval("t"), {}));
      std::vector<providers::Question> questions{testing::question("Q?")};
      auto asked = co_await host->ask_questions(std::move(questions), {});
      EXPECT_EQ(asked.kind, providers::QuestionOutcome::Kind::Skipped);
    }());
    // The answers alone would not show whether the turn was bothered, so the sink's records are
    // checked as well.
    EXPECT_TRUE(sink->tool_calls().empty());
    EXPECT_TRUE(sink->approvals().empty());
    EXPECT_TRUE(sink->questions().empty());
  }
}

// Covers three ways for a call to be cancelled: before it starts, by its caller while it runs, and
// by the turn while it runs.
TEST_F(NativeHostAdapterTest, EachCallRunsInAScopeOfItsOwn) {
  auto host = adapter();
  common::async::CancellationToken abandoned;
  abandoned.cancel();
  // The lambda is a temporary whose captures the coroutine keeps using. That holds because run()
  // finishes the task before the full expression ends.
  run([&]() -> Task<void> {
    // An already abandoned call still reaches the turn, its scope born
    // cancelled with the call's own reason.
    auto first = co_await host->call_tool("read_file", parse(R"({"path":"a"})"), abandoned);
    // The call itself succeeds; the cancellation is visible in its scope, and it is left to the
    // tool to act on it.
    EXPECT_TRUE(first);
  }());
  auto calls = sink->tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, parse(R"({"path":"a"})"));
  EXPECT_EQ(calls[0].call_id, "") << "the bridge's calls come without the program's id";
  ASSERT_TRUE(calls[0].scope);
  EXPECT_EQ(core::cancel_reason(*calls[0].scope), "Native tool request cancelled.");
  // Cancellation passes from the turn down to the call and not back up, so one abandoned call
  // leaves the turn running.
  EXPECT_FALSE(core::is_cancelled(turn));

  // A caller that gives up during the call, and a turn that stops during
  // one, each cancel the running call's scope with their own reason.
  const std::vector<bool> who_gives_up = {true, false};
  for (const bool caller_gives_up : who_gives_up) {
    SCOPED_TRACE(caller_gives_up ? "caller" : "turn");
    // The scope is replaced because the case in which the turn stops leaves it cancelled, and a
    // cancelled turn would refuse later calls before they reached the sink.
    sink = std::make_shared<RecordingTurnSink>();
    turn = core::new_cancel_scope();
    auto running = adapter();
    common::async::CancellationToken caller;
    std::optional<std::string> seen;
    // Plays a tool that is running when the cancellation comes: it triggers the cancellation
    // itself, waits for its own scope to notice, and notes the reason. If the adapter did not link
    // the scopes, the wait would not end.
    sink->on_tool = [&](const testing::RecordedToolCall& call) -> Task<bj::value> {
      if (caller_gives_up) {
        caller.cancel();
      } else {
        core::cancel_with_reason(turn, "Stopped by you.");
      }
      co_await call.scope->wait();
      seen = core::cancel_reason(*call.scope);
      co_return bj::object{{"error", "cancelled"}};
    };
    auto result = run(running->call_tool("run_command", bj::object{}, caller));
    ASSERT_TRUE(result);
    // What the tool returned after the cancellation is still the call's result; the adapter does
    // not replace it with an error.
    EXPECT_EQ(*result, parse(R"({"error":"cancelled"})"));
    // The reason tells the two apart: the caller's token carries no text, so the adapter supplies
    // one, while the turn's own reason is passed on as given.
    EXPECT_EQ(seen, caller_gives_up ? "Native tool request cancelled." : "Stopped by you.");
  }
}

// The id takes two roads: as an argument for a host tool call, and as a member of the request for
// an approval.
TEST_F(NativeHostAdapterTest, TheProgramsIdOfACallReachesTheTurnWithIt) {
  auto host = adapter();
  sink->approve = true;
  auto request = testing::approval("Claude Code \u00b7 Write", "{}", "/p");
  request.call_id = "toolu_7";
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await host->call_host_tool("read_file", parse(R"({"path":"a"})"), {}, "call_7"));
    EXPECT_TRUE(co_await host->request_approval(std::move(request), {}));
  }());
  ASSERT_EQ(sink->tool_calls().size(), 1u);
  EXPECT_EQ(sink->tool_calls()[0].call_id, "call_7");
  ASSERT_EQ(sink->approvals().size(), 1u);
  // Compared as text, so the order of the keys counts as well: callId comes last, and chatId is
  // written as null.
  EXPECT_EQ(common::json::to_string(sink->approvals()[0]),
            "{\"chatId\":null,\"title\":\"Claude Code \u00b7 "
            "Write\",\"detail\":\"{}\",\"path\":\"/p\",\"callId\":\"toolu_7\"}");
}

// Checks the written form of both requests and how the answers come back. The sink's object, keyed
// by the question's text, is passed through unchanged.
TEST_F(NativeHostAdapterTest, ApprovalsAndQuestionsTakeTheirJsonForms) {
  auto host = adapter();
  sink->approve = true;
  sink->answers = bj::object{{"Which?", "A"}};
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await host->request_approval(
        testing::approval("Devin permission", "{}", "/p"), {}));
    providers::Question which = testing::question("Which?", "q1");
    which.header = "H";
    which.options = {providers::QuestionOption{"A", ""}};
    std::vector<providers::Question> questions{which};
    auto answered = co_await host->ask_questions(std::move(questions), {});
    EXPECT_EQ(answered.kind, providers::QuestionOutcome::Kind::Answered);
    EXPECT_EQ(answered.answers, parse(R"({"Which?":"A"})"));
  }());
  ASSERT_EQ(sink->approvals().size(), 1u);
  // The request has no call id here, and the callId key is left out, not written as null or as an
  // empty text.
  EXPECT_EQ(common::json::to_string(sink->approvals()[0]),
            R"({"chatId":null,"title":"Devin permission","detail":"{}","path":"/p"})");
  ASSERT_EQ(sink->questions().size(), 1u);
  // Members that were not set on the question or its option are still written: multiSelect as
  // false and the description as an empty text.
  EXPECT_EQ(common::json::to_string(sink->questions()[0]),
            R"({"questions":[{"question":"Which?","header":"H","multiSelect":false,)"
            R"("options":[{"label":"A","description":""}],"id":"q1"}]})");
  // Answers that are no object count as skipped: the turn's sink gives an
  // object or nothing, so only nothing is left to try.
  sink->answers.reset();
  auto skipped = run(host->ask_questions({testing::question("Which?")}, {}));
  EXPECT_EQ(skipped.kind, providers::QuestionOutcome::Kind::Skipped);
}

// Six events go in and the same number come out, in order. Some are rewritten for the turn, and
// the rest keep their members.
TEST_F(NativeHostAdapterTest, EventsReachTheTurnTranslatedOrAsWritten) {
  auto host = adapter();
  // Within a list, a step's "inProgress" becomes "in_progress". Another status such as "done"
  // stays, and so does an entry that is no object, here the 3. A missing explanation is written as
  // null.
  host->emit_event(ne::Plan{std::nullopt, parse(R"([{"step":"a","status":"inProgress"},{"step":"b","status":"done"},3])")});
  // Steps that are no list are passed on as they came, so an odd plan from a program is neither
  // dropped nor an error.
  host->emit_event(ne::Plan{"why", parse(R"({"not":"a list"})")});
  // A file change reaches the turn as an activity. The list of changes is written as JSON text
  // into detail, which is why its quotes appear escaped below, and the item's id becomes
  // nativeItemId.
  host->emit_event(ne::FileChange{"item-1", "completed", parse(R"([{"path":"a"}])")});
  host->emit_event(ne::Delta{"Hel", std::nullopt});
  // The two members left empty give no keys at all, unlike the plan's explanation.
  host->emit_event(ne::Activity{"Devin tool", "call-1", std::nullopt, std::nullopt});
  host->emit_event(ne::AccountLimitsChanged{});
  std::vector<std::string> written;
  for (const auto& event : sink->events()) written.push_back(common::json::to_string(event));
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"type":"plan","explanation":null,"steps":[{"step":"a","status":"in_progress"},)"
                         R"({"step":"b","status":"done"},3]})",
                         R"({"type":"plan","explanation":"why","steps":{"not":"a list"}})",
                         R"({"type":"activity","title":"Native file changes","detail":"[{\"path\":\"a\"}]",)"
                         R"("status":"completed","nativeItemId":"item-1"})",
                         R"({"type":"delta","delta":"Hel"})",
                         R"({"type":"activity","title":"Devin tool","detail":"call-1"})",
                         R"({"type":"account-limits-changed"})",
                     }));
}

// Text deltas can come in by two roads, the direct call and the event. Each pair below sends the
// same delta both ways and must give the same event, with the leading line breaks kept and blockId
// present just when a block was named.
TEST_F(NativeHostAdapterTest, ATextDeltaReachesTheTurnAsTheEventOfItsDelta) {
  auto host = adapter();
  host->emit_text_delta("\n\nHel", "m1:1");
  host->emit_event(ne::Delta{"\n\nHel", "m1:1"});
  host->emit_text_delta("lo", std::nullopt);
  host->emit_event(ne::Delta{"lo", std::nullopt});
  std::vector<std::string> written;
  for (const auto& event : sink->events()) written.push_back(common::json::to_string(event));
  EXPECT_EQ(written, (std::vector<std::string>{
                         R"({"type":"delta","delta":"\n\nHel","blockId":"m1:1"})",
                         R"({"type":"delta","delta":"\n\nHel","blockId":"m1:1"})",
                         R"({"type":"delta","delta":"lo"})",
                         R"({"type":"delta","delta":"lo"})",
                     }));
}

// The handle's life for a round without steering and one with it, then two texts through the
// channel, and last a text after the driver has gone.
TEST_F(NativeHostAdapterTest, SteeringIsRegisteredOnlyWithASender) {
  // A round without steering withdraws the handle whatever it is told.
  auto plain = adapter();
  // Even "ready" registers a null handle here, because there is no queue behind it. The signal
  // goes to the turn's steering slot and is not reported as an event.
  plain->emit_event(ne::SteerReady{true});
  ASSERT_EQ(sink->steer_handles().size(), 1u);
  EXPECT_EQ(sink->steer_handles()[0], nullptr);
  EXPECT_TRUE(sink->events().empty());

  auto queue = common::async::make_bounded_queue<SteeringMessage>(kSteeringQueueRoom);
  SteeringReceiver& receiver = queue.second;
  // The sender is copied into the adapter, so the queue stays open through the pair's own copy as
  // well, and the receiver's end alone decides when steering stops.
  auto steered = adapter(queue.first);
  steered->emit_event(ne::SteerReady{true});
  steered->emit_event(ne::SteerReady{false});
  auto handles = sink->steer_handles();
  // The sink is shared by both adapters: the first handle is the null from the round above, the
  // second the channel, the third its withdrawal.
  ASSERT_EQ(handles.size(), 3u);
  // The test keeps this channel after its withdrawal. Withdrawing changes what the turn is offered
  // and does not close the queue, so the texts below still arrive.
  auto channel = std::dynamic_pointer_cast<NativeSteeringChannel>(handles[1]);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(handles[2], nullptr);

  // The driver answers each text through its reply slot.
  run([&]() -> Task<void> {
    // The lambda has a name so that it outlives the coroutine, which reads the receiver through
    // its captures. Called as a temporary, it would be gone after the first suspension.
    auto driver = [&]() -> Task<void> {
      auto delivered = co_await receiver.pop();
      CO_ASSERT_TRUE(delivered.has_value());
      delivered->reply.send({});
      auto refused = co_await receiver.pop();
      CO_ASSERT_TRUE(refused.has_value());
      refused->reply.send(std::unexpected(std::string("Codex refused.")));
    };
    // The answering side must already be running, since steer() does not return until its reply
    // slot is filled. Awaiting the driver first would leave both sides waiting.
    auto answering = co_await common::async::testing::start_here(driver());
    EXPECT_TRUE(co_await channel->steer("go left"));
    auto refused = co_await channel->steer("go right");
    // The text sent through the reply slot comes back as a Service error with the same wording.
    EXPECT_EQ(refused, std::unexpected(common::CoreError::service("Codex refused.")));
    co_await common::async::testing::finish(answering);
  }());
  // Once the driver's receiver is gone the turn no longer runs.
  { auto gone = std::move(receiver); }
  // There is nobody left to fill the reply slot, so the channel reports an error at once and does
  // not wait for an answer.
  EXPECT_EQ(run(channel->steer("late")),
            std::unexpected(common::CoreError::service("The turn is no longer running.")));
}

}  // namespace
}  // namespace brackmoor::engine::native_providers_unit
