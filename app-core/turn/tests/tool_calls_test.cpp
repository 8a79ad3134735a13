/*
 * Drives tool calls through a turn's sink and checks what can hold one back: a locked app, a
 * cancelled scope, the budget of calls between visible updates, and the loop review. The loop
 * tests work in two steps: recording a finished call may leave a pending verdict in the guard, and
 * the next call finds it, asks through the neighbours' question hook and then goes on or stops the
 * turn. Tests script the neighbours' hooks first, then make calls, then read back activities,
 * stored results, the neighbours' call log and the turn's cancel state. Later tests add suspended
 * calls and real threads, to show that waiting calls and arriving events lose nothing.
 */
#include "app-core/turn/tool_calls.h"

#include "app-core/core/locked_steps.h"
#include "app-core/loop_guard/loop_guard.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/tests/support/tool_call_test.h"
#include "common/async/oneshot.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::parse;
using testing::ScriptedTools;
using testing::ToolCallTest;
namespace json = common::json;

// The guard's message from find_loop_after, "Same call four times.", followed by the fixed
// question sentence. Answers are looked up by this exact text, so a change to either part must be
// made in both places or the answer will not be found.
constexpr const char* kQuestion = "Same call four times. Is this a loop that should be stopped?";

// Scripts both halves of a loop review: the verdict left after a recording and the answer given
// when the next call asks. Install the hooks before the call that needs them, and again after a
// new SetUp.
class GuardTest : public ToolCallTest {
 protected:
  /// The guard gives a verdict on the call after `calls` recorded calls.
  void find_loop_after(std::uint64_t calls) {
    neighbours->on_check_tool_loop = [calls](LoopGuardState& guard, std::string_view, const bj::value&,
                                             const bj::value&) {
      ++guard.calls;
      // Both bounds must be met. The second is what makes a continue quiet: with `calls` at 2 and
      // `review_at` moved to 14, counts 3 to 13 give no verdict although they pass the first
      // bound.
      if (guard.calls >= calls && guard.calls >= guard.review_at) {
        guard.pending = LoopVerdict{.message = "Same call four times.", .evidence = parse(R"([{"name":"x"}])")};
      }
    };
  }
  /// The question set asks answered with `answer` (none: dismissed).
  void answer_reviews_with(std::optional<std::string> answer) {
    neighbours->on_questions = [this, answer](std::string title, std::string details, bj::object request, CancelHandle,
                                              bool) -> Task<Result<std::optional<bj::object>>> {
      ++questions;
      last_request = request;
      last_title = title;
      last_details = details;
      // An empty optional is a successful reply without an answer, which is how a dismissal looks.
      // It differs from an error result, which fails the turn.
      if (!answer) co_return std::optional<bj::object>();
      co_return std::optional<bj::object>(bj::object{{kQuestion, *answer}});
    };
  }

  /// Holds each review question open until the returned sender fires, then
  /// answers "No, continue working".
  common::async::OneShotSender<bool> continue_when_answered() {
    auto [sender, answer] = common::async::make_oneshot<bool>();
    // Shared ownership keeps the receiver alive for as long as the hook holds it, and lets the
    // lambda be copied without copying the receiver itself.
    auto receiver = std::make_shared<common::async::OneShotReceiver<bool>>(std::move(answer));
    // This coroutine suspends while waiting and reaches its captures through the lambda object, so
    // the hook must not be replaced while a review is open.
    neighbours->on_questions = [this, receiver](std::string, std::string, bj::object, CancelHandle,
                                                bool) -> Task<Result<std::optional<bj::object>>> {
      ++questions;
      (void)co_await receiver->receive();
      co_return std::optional<bj::object>(bj::object{{kQuestion, kContinueWorkingLabel}});
    };
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(sender);
  }

  // Goes up when a question set arrives, before it is answered, so a test can wait for 1 and know
  // that a review is open.
  int questions = 0;
  bj::object last_request;
  std::string last_title;
  std::string last_details;
};

TEST_F(GuardTest, TheGuardsComeInOrderAndRefuseBeforeAnythingIsRecorded) {
  set_app_locked(*core, true);
  EXPECT_EQ(call("list_file_changes", "{}"), R"({"error":"Wrenhollow is locked."})");
  set_app_locked(*core, false);

  cancel_with_reason(turn->cancel, "Stopped by you.");
  EXPECT_EQ(call("list_file_changes", "{}"), R"({"error":"Stopped by you."})");
  EXPECT_TRUE(activities().empty());
  EXPECT_FALSE(turn_failure(*turn)) << "a stop is no failure of the turn";
  // The emptiness check must come first, because `back()` on an empty log is undefined.
  // `rfind("loop:", 0)` gives 0 just when the entry starts with that prefix, so this says the
  // refused call was not recorded with the guard.
  EXPECT_TRUE(neighbours->calls().empty() || neighbours->calls().back().rfind("loop:", 0) != 0);
}

TEST_F(GuardTest, ACallerScopeStopsOnlyItsOwnCall) {
  CancelHandle caller = new_cancel_scope();
  cancel_with_reason(caller, "Caller gone.");
  // The third argument is the caller's own cancel scope. Its reason becomes the reply, while the
  // turn's scope stays open for other calls.
  const auto reply = run(sink->call_host_tool("list_file_changes", std::string("{}"), caller, ""));
  EXPECT_EQ(json::to_string(reply), R"({"error":"Caller gone."})");
  EXPECT_FALSE(is_cancelled(turn->cancel));
}

TEST_F(GuardTest, TheBudgetRefusesTheCallAfterTheLimitUntilAVisibleUpdate) {
  turn->max_tool_calls_between_updates = 2;
  call("list_file_changes", "{}");
  call("list_file_changes", "{}");
  // Two calls use up the limit of 2, so this third one is refused. Its different arguments make it
  // recognisable in the log below, where the refusal is still shown as a failed activity and
  // recorded with the guard.
  const std::string budget = call("list_file_changes", R"({"path":"x"})");
  EXPECT_EQ(budget,
            "{\"error\":\"Reached 2 tool calls without a visible assistant update. Provide the user a visible "
            "progress update, then continue the existing task without replaying completed tools; the blocked tool did "
            "not run. To reduce future interruptions, you can increase Configuration \u2192 Execution \u2192 Tool "
            "calls between updates.\",\"recoverable\":true,\"code\":\"tool_budget_exceeded\",\"limit\":2}");
  EXPECT_EQ(activities().back(), "list_file_changes:failed");
  EXPECT_EQ(neighbours->calls().back().substr(0, 27), R"(loop:list_file_changes:{"pa)");
  EXPECT_EQ(stored_tools().size(), 2u);
  apply_native_event(turn, parse(R"({"type":"delta","delta":"Progress."})").as_object());
  // The delta is a visible update and opens the budget again. The id is r3 because the refused
  // call stored nothing and used up no id.
  EXPECT_EQ(json::parse(call("list_file_changes", "{}"))->at("savedResult").at("id"), bj::value("r3"));
}

TEST_F(GuardTest, AFailingToolAnswersTheModelAndTheTurnGoesOn) {
  family->offered.push_back(ScriptedTools::definition("probe"));
  turn->tools.push_back(ScriptedTools::definition("probe"));
  family->on_call = [](const std::string&, const bj::value&) -> Result<ToolOutcome> {
    return std::unexpected(CoreError::service("Disk full."));
  };
  EXPECT_EQ(call("probe", "not json at all"),
            R"({"error":"Invalid arguments for probe: expected a valid JSON object. No tool was executed. Correct the )"
            R"(arguments using the tool schema and call it again; continue the current task without repeating )"
            R"(completed work."})");
  // Text that does not parse is recorded as a JSON string, since there is no object to record. The
  // guard can therefore still compare repeated malformed calls.
  EXPECT_EQ(neighbours->calls().back(),
            R"(loop:probe:"not json at all":{"error":"Invalid arguments for probe: expected a valid JSON object. No )"
            R"(tool was executed. Correct the arguments using the tool schema and call it again; continue the current )"
            R"(task without repeating completed work."})");
  EXPECT_EQ(call("probe", "{}"), R"({"error":"Disk full."})");
  // The malformed call leaves a lone "failed", because it never started. The call that reached the
  // tool leaves "running" and then "failed".
  EXPECT_EQ(activities(), (std::vector<std::string>{"probe:failed", "probe:running", "probe:failed"}));
  EXPECT_FALSE(turn_failure(*turn));
  EXPECT_FALSE(is_cancelled(turn->cancel));
}

TEST_F(GuardTest, WithLoopDetectionOffNothingIsRecordedOrReviewed) {
  turn->detect_loops = false;
  // With a threshold of 0 the first recording would already give a verdict, so a missing "loop:"
  // entry is due to the switch. One call is refused as unavailable and the other succeeds,
  // covering both ways out.
  find_loop_after(0);
  call("write_file", "{}");
  call("list_file_changes", "{}");
  for (const auto& entry : neighbours->calls()) EXPECT_NE(entry.rfind("loop:", 0), 0u) << entry;
}

TEST_F(GuardTest, ContinuingAfterALoopReviewGrantsTwelveQuietCalls) {
  find_loop_after(2);
  answer_reviews_with(std::string(kContinueWorkingLabel));
  call("list_file_changes", "{}");
  call("list_file_changes", "{}");
  // The second recording set the verdict, but no question has been asked yet. The third call is
  // the one that meets it.
  ASSERT_TRUE(turn->loop_guard.lock()->pending);
  call("list_file_changes", "{}");
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(last_title, "Possible tool loop");
  EXPECT_EQ(last_details, "[\n  {\n    \"name\": \"x\"\n  }\n]");
  EXPECT_EQ(json::to_string(last_request),
            R"({"title":"Possible tool loop","questions":[{"header":"Repeated activity","question":"Same call four )"
            R"(times. Is this a loop that should be stopped?","options":[{"label":"Yes, stop this task","description":)"
            R"("Stop further tool calls and keep all completed work."},{"label":"No, continue working","description":)"
            "\"Continue this task. We\u2019ll allow 12 more calls before checking for another repeated pattern.\"}]}]}");
  {
    auto guard = turn->loop_guard.lock();
    EXPECT_FALSE(guard->pending);
    // Clearing the history keeps the calls from before the answer from counting towards the next
    // verdict.
    EXPECT_TRUE(guard->history.empty());
    EXPECT_EQ(guard->review_at, 14u) << "the grace counts from the calls recorded at the answer";
  }
  const auto all = activities();
  EXPECT_NE(std::find(all.begin(), all.end(), "Possible tool loop:waiting"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "Loop review \u00b7 continue:complete"), all.end());
  // The answer came at count 2, so `review_at` is 2 + 12 = 14. The third call was recorded as 3,
  // and these eleven bring the count to 14. The last one may leave a new verdict, but asking would
  // take one more call.
  for (int i = 0; i < 11; ++i) call("list_file_changes", "{}");
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(neighbours->calls().back().rfind("questions", 0), std::string::npos);
}

TEST_F(GuardTest, TheGuardAsksAfterFourEqualCallsAndAgainOnlyTwelveRecordingsAfterAContinue) {
  // Passes the recording on to the real `check_tool_loop`, so here the thresholds and the wording
  // come from the guard itself and not from find_loop_after.
  neighbours->on_check_tool_loop = [](LoopGuardState& guard, std::string_view tool, const bj::value& arguments,
                                      const bj::value& outcome) { check_tool_loop(guard, tool, arguments, outcome); };
  neighbours->on_questions = [this](std::string, std::string details, bj::object request, CancelHandle,
                                    bool) -> Task<Result<std::optional<bj::object>>> {
    ++questions;
    last_details = details;
    // The question is read from the request because the real guard words it differently from
    // kQuestion, and the answer must be keyed by the text that was asked.
    const std::string question(request.at("questions").at(0).at("question").as_string());
    last_request = bj::object{{"question", question}};
    co_return std::optional<bj::object>(bj::object{{question, kContinueWorkingLabel}});
  };
  for (int i = 0; i < 4; ++i) call("list_file_changes", "{}");
  EXPECT_EQ(questions, 0) << "the verdict waits for the next call";
  call("list_file_changes", "{}");
  ASSERT_EQ(questions, 1);
  EXPECT_EQ(last_request.at("question"),
            bj::value("The same tool call returned the same result four times. Is this a loop that should be stopped?"));
  const bj::value evidence = parse(last_details);
  ASSERT_EQ(evidence.as_array().size(), 4u);
  EXPECT_EQ(evidence.as_array()[0].at("name"), bj::value("list_file_changes"));

  // The continue came at the fourth recording: the fifth to fifteenth give
  // no verdict, the sixteenth is judged against the calls since.
  for (int call_number = 6; call_number <= 16; ++call_number) call("list_file_changes", "{}");
  // Four recordings plus twelve give 16, so the sixteenth call leaves a verdict without asking.
  // The seventeenth call, below, asks the second question.
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(turn->loop_guard.lock()->pending);
  call("list_file_changes", "{}");
  EXPECT_EQ(questions, 2);
}

TEST_F(GuardTest, AnyOtherAnswerOrADismissalStopsTheTurnWithItsReason) {
  struct Case {
    std::optional<std::string> answer;
    const char* reason;
  };
  const Case cases[] = {{std::string(kStopTaskLabel), "Stopped after you confirmed a possible tool loop."},
                        {std::nullopt, "Stopped when the loop review was dismissed."}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.reason);
    // The previous case left its turn cancelled, which would refuse each later call. Each case
    // therefore starts from a new fixture, and the hooks are installed after that.
    TearDown();
    SetUp();
    find_loop_after(1);
    answer_reviews_with(test.answer);
    call("list_file_changes", "{}");
    EXPECT_EQ(call("list_file_changes", "{}"), json::to_string(bj::object{{"error", test.reason}}));
    EXPECT_EQ(cancel_reason(turn->cancel), std::optional<std::string>(test.reason));
    EXPECT_EQ(message_of(*core, "a1").extra.at("stopReason"), bj::value(test.reason));
    EXPECT_FALSE(turn_failure(*turn));
    EXPECT_TRUE(turn->loop_guard.lock()->pending) << "the verdict stays";
  }
}

TEST_F(GuardTest, AReviewThatCannotBeAskedFailsTheWholeTurn) {
  find_loop_after(1);
  neighbours->on_questions = [](std::string, std::string, bj::object, CancelHandle,
                                bool) -> Task<Result<std::optional<bj::object>>> {
    // An error means the question could not be put at all. Unlike a dismissal, it is kept as the
    // turn's failure as well as its cancel reason.
    co_return std::unexpected(CoreError::service("The window is gone."));
  };
  call("list_file_changes", "{}");
  EXPECT_EQ(call("list_file_changes", "{}"), R"({"error":"The window is gone."})");
  EXPECT_EQ(turn_failure(*turn), std::optional<std::string>("The window is gone."));
  EXPECT_EQ(cancel_reason(turn->cancel), std::optional<std::string>("The window is gone."));
}

TEST_F(GuardTest, ACallArrivingDuringAReviewWaitsAndThenFindsNothingToReview) {
  find_loop_after(1);
  auto answer_sender = continue_when_answered();
  call("list_file_changes", "{}");
  run([&]() -> Task<void> {
    auto first = co_await start_here(sink->call_host_tool("list_file_changes", std::string("{}"), std::nullopt, ""));
    // The first call must be inside its review before the second starts, or the second could
    // become the one that asks.
    EXPECT_TRUE(co_await eventually([&] { return questions == 1; }));
    auto second = co_await start_here(sink->call_host_tool("list_file_changes", std::string("{}"), std::nullopt, ""));
    // Waits until the second call is queued on the review lock. Once the answer clears the verdict
    // and moves `review_at` to 13, that call looks again, finds nothing pending and runs, which
    // makes three stored results.
    EXPECT_TRUE(co_await eventually([&] { return turn->review_lock.waiting() == 1; }));
    answer_sender.send(true);
    (void)co_await finish(first);
    (void)co_await finish(second);
  }());
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(stored_tools().size(), 3u);
}

TEST_F(GuardTest, ConcurrentCallsPassTheBudgetExactlyUpToItsLimit) {
  turn->max_tool_calls_between_updates = 10;
  // The calls are all equal, so loop detection is switched off to leave the budget as the gate
  // under test.
  turn->detect_loops = false;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 25; ++i) {
    threads.emplace_back([&] {
      const auto reply =
          runtime.block_on(sink->call_host_tool("list_file_changes", std::string("{}"), std::nullopt, ""));
      // The budget refusal carries a "code" member, which a successful reply lacks. Of 25 calls 10
      // pass and 15 are refused, however the threads interleave.
      if (reply.as_object().contains("code")) ++refused;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 15);
  EXPECT_EQ(stored_tools().size(), 10u);
}

TEST_F(GuardTest, TheSinksApprovalsQuestionsAndSteeringHandle) {
  neighbours->on_approval = [](bj::object request, CancelHandle) -> Task<bool> {
    co_return request.at("chatId") == bj::value("c1");
  };
  // The request names chat c7, but the sink overwrites it with the turn's own chat, so a tool
  // cannot ask in the name of another chat.
  EXPECT_TRUE(run(sink->request_approval(parse(R"({"title":"Write","chatId":"c7"})").as_object(), new_cancel_scope())));
  EXPECT_EQ(neighbours->calls().back(), R"(approval:{"title":"Write","chatId":"c1"})");

  neighbours->on_questions = [](std::string, std::string, bj::object, CancelHandle,
                                bool) -> Task<Result<std::optional<bj::object>>> {
    co_return std::unexpected(CoreError::service("no window"));
  };
  struct Case {
    const char* request;
    const char* call;
  };
  // Just the boolean false turns custom answers off: the string "false" and a missing member both
  // leave them on. A missing title is passed on as empty text.
  const Case cases[] = {
      {R"({"questions":[],"title":"T","allowCustom":false})", "questions:c1:T:fixed"},
      {R"({"questions":[],"allowCustom":"false"})", "questions:c1::custom"},
      {R"({"questions":[]})", "questions:c1::custom"},
  };
  for (const Case& test : cases) {
    // The hook's error reaches the caller as no answer, the same as a dismissal.
    EXPECT_FALSE(run(sink->ask_questions(parse(test.request).as_object(), new_cancel_scope())));
    EXPECT_EQ(neighbours->calls().back(), test.call);
  }

  struct Handle final : SteeringHandle {
    Task<Status> steer(std::string) override { co_return Status{}; }
  };
  auto handle = std::make_shared<Handle>();
  sink->set_steer_handle(handle);
  EXPECT_EQ(with_run_state(*core, [](RunState& run) { return run.running.at("c1").steering_handle; }), handle);
  sink->set_steer_handle(nullptr);
  EXPECT_FALSE(with_run_state(*core, [](RunState& run) { return run.running.at("c1").steering_handle; }));
  // Removing the running entry stands for a turn that has finished. The sink then has nowhere to
  // put the handle and must not keep it, so the local pointer is the sole owner left.
  with_run_state(*core, [](RunState& run) { run.running.clear(); });
  sink->set_steer_handle(handle);
  EXPECT_EQ(handle.use_count(), 1) << "a handle for a finished turn is let go";
}

TEST_F(GuardTest, EventsFromSeveralTasksMeetAToolCallAndALoopReviewWithoutLoss) {
  find_loop_after(1);
  auto answer_sender = continue_when_answered();
  call("list_file_changes", "{}");
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  run([&]() -> Task<void> {
    auto reviewed = co_await start_here(sink->call_host_tool("list_file_changes", std::string("{}"), std::nullopt, ""));
    EXPECT_TRUE(co_await eventually([&] { return questions == 1; }));
    auto waiting = co_await start_here(sink->call_host_tool("list_tool_results", std::string("{}"), std::nullopt, ""));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each thread writes its own letter, so the counts below show whose text was lost or
          // doubled. The usage events, four per thread, add no text.
          sink->emit_event(bj::object{{"type", "delta"}, {"delta", std::string(1, static_cast<char>('a' + t))}});
          if (i % 50 == 0) sink->emit_event(bj::object{{"type", "usage"}, {"usage", bj::object{{"n", i}}}});
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Sent after the join, so the deltas all arrive while the review is still open. The message
    // must then hold 4 × 200 = 800 characters.
    answer_sender.send(true);
    (void)co_await finish(reviewed);
    (void)co_await finish(waiting);
  }());
  const Message message = message_of(*core, "a1");
  EXPECT_EQ(message.content.size(), static_cast<std::size_t>(kThreads * kEach));
  for (char c : std::string("abcd")) EXPECT_EQ(std::count(message.content.begin(), message.content.end(), c), kEach);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(stored_tools().size(), 3u);
}

}  // namespace
}  // namespace brackmoor::core
