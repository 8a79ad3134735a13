/*
 * Runs asks and the question commands end to end on a sample workspace: an ask is started, its
 * request is read from the emitted event, an answer goes through the command dispatcher, and the
 * ask's future is then awaited. The id needed for an answer comes from that event, so the event
 * has to be taken first. The fixture collects the events for all helpers, which lets a test wait
 * for one event and later check the whole sequence. Saved chats are read after the coroutine has
 * finished.
 */
#include "app-core/questions/ask_user.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/questions/native_question_commands.h"
#include "app-core/questions/question_set.h"
#include "common/text/text.h"

#include <map>
#include <stdexcept>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using testing::CoreTest;
using testing::parse;
namespace json = common::json;

using AskResult = Result<std::optional<bj::object>>;

// The set's own "title" and "allowCustom" must not reach the request. The second question has
// neither header nor options, so it exercises the defaults.
constexpr const char* kTwoQuestions =
    R"({"questions":[{"question":"Colour?","header":"Pick","options":[{"label":"Red"},{"label":"Blue",)"
    R"("description":"calm"}]},{"question":"Why?"}],"title":"ignored here","allowCustom":false})";
// Matched by position: "Blue" answers the first question, and "  fun " is trimmed to "fun" for the
// second.
constexpr const char* kTwoAnswers = R"([{"selected":["Blue"]},{"selected":[],"text":"  fun "}])";

// Puts success and failure into one string, so that a single comparison covers both and a mismatch
// prints the full outcome. The "<success" wrapping keeps a reply from looking like an error text.
std::string error_of(const Result<bj::value>& result) {
  return result ? "<success " + json::to_string(*result) + ">" : result.error().display();
}

/// The sample workspace with the question commands in place, the app ready
/// and unlocked; chat "c1" ends with a user message after its assistant
/// message "m1", which records a flow.
class AskUserTest : public CoreTest {
 protected:
  void SetUp() override {
    work.questions = std::make_shared<NativeQuestionCommands>();
    // Checks each host action as it happens. Returning an error on purpose shows that asks go on
    // even when the host action fails.
    host->actions.on_host_action = [](const std::string& method, const bj::object& args,
                                      const HostActionContext& context) -> Result<HostActionOutcome> {
      EXPECT_EQ(method, "core:shared-browser-hide");
      EXPECT_TRUE(args.empty());
      EXPECT_FALSE(context.chat_id || context.project || context.access);
      return std::unexpected(CoreError::service("ignored"));  // its outcome does not count
    };
    core = open_sample();
    with_workspace(*core, [](WorkspaceState& workspace) {
      // The blanks around the name are deliberate: the default title is expected to read "Ada
      // needs your input".
      workspace.assistant.name = "  Ada ";
      Chat* chat = find_chat(workspace, "c1");
      // With a flow present, a recorded activity has to be entered there as well, not only in the
      // activities list.
      chat->messages.front().flow.emplace();
      // This user message makes the chat's last message differ from its last assistant message, so
      // recording into the wrong one would show.
      Message prompt;
      prompt.id = "m2";
      prompt.role = "user";
      prompt.content = "go on";
      prompt.at = "2026-01-01T00:00:01.000Z";
      chat->messages.push_back(std::move(prompt));
    });
    mark_ready(*core);
    // Drops the calls made while opening, so tests can compare the list of host calls exactly.
    host->clear_calls();
  }

  /// Starts an ask on the calling coroutine's strand.
  Task<std::future<AskResult>> start_ask(std::string chat_id, std::string title, std::string details,
                                         std::string set, CancelHandle scope) {
    // Awaiting this yields the ask's future, not its result: the ask keeps waiting for the user
    // while the test goes on, and finish() collects the outcome.
    co_return co_await start_here(ask_user_questions(core, std::move(chat_id), std::move(title), std::move(details),
                                                     parse(set).as_object(), std::move(scope), true));
  }

  /// The request of the next "native-question" event.
  Task<bj::object> shown_request() {
    bj::object event = co_await next_event("native-question");
    co_return event.at("request").as_object();
  }

  /// The request id of the next "native-question" event.
  Task<std::string> shown_id() {
    bj::object request = co_await shown_request();
    co_return std::string(request.at("id").as_string());
  }

  /// The next event of this type not handed out yet; waits for it.
  Task<bj::object> next_event(std::string type) {
    // Counted per type, so waiting for one type does not use up events of another. The reference
    // is held across the wait, which is sound because inserting into a std::map leaves references
    // to its elements valid.
    std::size_t& handed = handed_[type];
    std::optional<bj::object> found;
    const bool arrived = co_await eventually([&] {
      // Collecting inside the condition picks up events that arrive during the wait.
      collect();
      std::size_t seen = 0;
      for (const bj::object& event : delivered_) {
        // `seen` grows only on a matching type, because && stops before it otherwise. With one
        // event already handed out, the first match is skipped and the second is taken.
        if (event.at("type").as_string() == type && seen++ == handed) {
          found = event;
          return true;
        }
      }
      return false;
    });
    // There is no event to return, so an exception ends the test where a mere expectation would
    // let it run on.
    if (!arrived) throw std::runtime_error("no " + type + " event");
    ++handed;
    co_return std::move(*found);
  }

  /// The "type" of every event delivered so far, in order.
  std::vector<std::string> delivered_types() {
    collect();
    std::vector<std::string> types;
    for (const bj::object& event : delivered_) types.emplace_back(event.at("type").as_string());
    return types;
  }

  // Goes through the core's dispatcher instead of calling the command object, and turns a
  // successful reply into a JSON tree that error_of can print.
  Task<Result<bj::value>> command(std::string method, std::string args) {
    auto result = co_await dispatch_core_command(core, std::move(method), parse(args));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return json::outgoing_tree(std::move(*result));
  }

  // `rest` carries its own leading comma: id "x" with `,"cancel":true` becomes
  // {"id":"x","cancel":true}. The id is held by reference, so it must live until the coroutine has
  // built this text.
  Task<Result<bj::value>> answer(const std::string& id, std::string rest) {
    co_return co_await command("native-question-answer", R"({"id":")" + id + "\"" + rest + "}");
  }

  // Counts the questions in the run state itself, independent of what the list command reports.
  std::size_t pending_count() { return with_run_state(*core, [](RunState& run) { return run.questions.size(); }); }

  std::shared_ptr<AppCore> core;

 private:
  // Appends new events to the full record, from which both next_event and delivered_types read.
  void collect() {
    for (bj::value& event : events->taken()) delivered_.push_back(std::move(event.as_object()));
  }

  // Nothing is ever removed, since the counts in handed_ refer to positions among these events.
  std::vector<bj::object> delivered_;
  // How many events of each type next_event has returned; a type asked for the first time starts
  // at 0.
  std::map<std::string, std::size_t> handed_;
};

TEST_F(AskUserTest, AnAnswerReachesTheWorkAndIsRecordedInTheLastAssistantMessage) {
  run([&]() -> Task<void> {
    auto ask = co_await start_ask("c1", "", "Because", kTwoQuestions, new_cancel_scope());
    bj::object request = co_await shown_request();
    const std::string id(request.at("id").as_string());
    // A version 4 UUID in text form has 36 characters, with the version digit after "8-4-", at
    // index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Comparing the serialised text also fixes the order of the members. "allowCustom" is true
    // although the set says false, and the missing header and options appear as "" and [].
    EXPECT_EQ(json::to_string(request),
              R"({"id":")" + id +
                  R"(","chatId":"c1","title":"Ada needs your input","details":"Because","allowCustom":true,)"
                  R"("projectName":"Site","chatName":"One","questions":[{"question":"Colour?","header":"Pick",)"
                  R"("multiSelect":false,"options":[{"label":"Red","description":""},{"label":"Blue",)"
                  R"("description":"calm"}]},{"question":"Why?","header":"","multiSelect":false,"options":[]}]})");
    // The list must hold the very request that the event carried, so a front end that missed the
    // event can still show it.
    auto listed = co_await command("native-questions", "{}");
    EXPECT_EQ(error_of(listed), "<success [" + json::to_string(request) + "]>");

    auto answered = co_await answer(id, R"(,"answers":)" + std::string(kTwoAnswers));
    EXPECT_EQ(error_of(answered), "<success true>");
    AskResult result = co_await finish(ask);
    CO_ASSERT_TRUE(result && *result);
    EXPECT_EQ(json::to_string(**result), R"({"Colour?":"Blue","Why?":"fun"})");

    // The detail puts each question above its answer, with an empty line between pairs. The
    // message is "m1", although "m2" is the chat's last.
    bj::object recorded = co_await next_event("activity");
    EXPECT_EQ(json::to_string(recorded),
              R"({"type":"activity","title":"Questions answered","detail":"Colour?\nBlue\n\nWhy?\nfun",)"
              R"("status":"completed","chatId":"c1","messageId":"m1"})");
    bj::object closed = co_await next_event("native-question-closed");
    EXPECT_EQ(json::to_string(closed), R"({"type":"native-question-closed","id":")" + id + R"(","chatId":"c1"})");
    // Exactly three events, and the recording is announced before the question closes.
    EXPECT_EQ(delivered_types(), (std::vector<std::string>{"native-question", "activity", "native-question-closed"}));
    EXPECT_EQ(error_of(co_await command("native-questions", "{}")), "<success []>");
    // The same valid answer is now refused, because the id left the pending questions with the
    // first one.
    EXPECT_EQ(error_of(co_await answer(id, R"(,"answers":)" + std::string(kTwoAnswers))), kQuestionNotWaitingText);
  }());
  EXPECT_EQ(host->calls(), std::vector<std::string>{"host_action:core:shared-browser-hide"});

  const bj::array messages = saved_chat("c1").at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  const bj::object& message = messages[0].as_object();
  EXPECT_EQ(json::to_string(message.at("questionAnswers")), R"([{"Colour?":"Blue","Why?":"fun"}])");
  // The saved activity lacks the "chatId" and "messageId" that the event adds for the front end.
  EXPECT_EQ(json::to_string(message.at("activities")),
            R"([{"type":"activity","title":"Questions answered","detail":"Colour?\nBlue\n\nWhy?\nfun",)"
            R"("status":"completed"}])");
  // The index refers to the activity's place in the activities list, here the first.
  EXPECT_EQ(json::to_string(message.at("flow")), R"([{"type":"activity","indices":[0]}])");
  EXPECT_FALSE(messages[1].as_object().contains("questionAnswers"));
}

TEST_F(AskUserTest, OnlyJsonTrueDismissesAndADismissalRecordsNothing) {
  run([&]() -> Task<void> {
    auto ask = co_await start_ask("c1", "T", "", kTwoQuestions, new_cancel_scope());
    bj::object request = co_await shown_request();
    const std::string id(request.at("id").as_string());
    // Anything but JSON true is an answer, and a faulty one leaves the question waiting.
    for (const char* cancel : {R"("true")", "1", "false", "null"}) {
      // No "answers" member is sent, so each of these values ends in the refusal for missing
      // answers and not in a dismissal.
      auto refused = co_await answer(id, std::string(R"(,"cancel":)") + cancel);
      EXPECT_EQ(error_of(refused), kAnswerEachQuestionText) << cancel;
    }
    // Both labels exist, so the refusal comes from choosing two where "multiSelect" is false.
    auto faulty = co_await answer(id, R"(,"answers":[{"selected":["Red","Blue"]},{"selected":[],"text":"x"}])");
    EXPECT_EQ(error_of(faulty), kInvalidAnswerOptionsText);
    EXPECT_EQ(error_of(co_await command("native-questions", "{}")), "<success [" + json::to_string(request) + "]>");
    EXPECT_FALSE(is_ready(ask));

    // "answers" is not even an array here; a dismissal succeeds without checking it.
    EXPECT_EQ(error_of(co_await answer(id, R"(,"cancel":true,"answers":"ignored")")), "<success true>");
    AskResult result = co_await finish(ask);
    CO_ASSERT_TRUE(result);
    // A dismissal is a success holding no answers, which the asking work can tell from an error.
    EXPECT_FALSE(result->has_value());
    co_await next_event("native-question-closed");
    EXPECT_EQ(error_of(co_await answer(id, R"(,"cancel":true)")), kQuestionNotWaitingText);
  }());
  // The missing "activity" event shows that the dismissal was not recorded in the chat.
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"native-question", "native-question-closed"}));
  const Chat chat = chat_of(*core, "c1");
  EXPECT_FALSE(chat.messages.front().extra.contains("questionAnswers"));
  EXPECT_FALSE(chat.messages.front().activities.has_value());
}

TEST_F(AskUserTest, StoppingTheWorkEndsTheWaitWithoutAnAnswer) {
  run([&]() -> Task<void> {
    // The handle is kept so that the test can stop the work while the ask is waiting.
    CancelHandle scope = new_cancel_scope();
    auto ask = co_await start_ask("c1", "", "", kTwoQuestions, scope);
    const std::string id = co_await shown_id();
    cancel_with_reason(scope, kStoppedByYouReason);
    AskResult result = co_await finish(ask);
    // Stopping during the wait gives a success without answers, whereas a scope cancelled before
    // the ask gives an error, as AnAskThatCannotBeShownShowsNothing checks.
    CO_ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    // Waiting for the closing event first makes sure the ask has cleaned up before the pending
    // questions are counted.
    bj::object closed = co_await next_event("native-question-closed");
    EXPECT_EQ(closed.at("id"), bj::value(id));
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(error_of(co_await answer(id, R"(,"answers":)" + std::string(kTwoAnswers))), kQuestionNotWaitingText);
  }());
  EXPECT_FALSE(chat_of(*core, "c1").messages.front().extra.contains("questionAnswers"));
}

TEST_F(AskUserTest, LockingAnswersEveryWaitWithNothingAndEmptiesBothMaps) {
  // An approval waits beside the questions, because locking has to end both kinds of wait.
  auto approval = add_approval(*core, "a1", "c1");
  run([&]() -> Task<void> {
    auto first = co_await start_ask("c1", "", "", kTwoQuestions, new_cancel_scope());
    auto second = co_await start_ask("c3", "", "", kTwoQuestions, new_cancel_scope());
    // Both requests are awaited before locking; otherwise an ask might not be waiting yet and
    // would meet the lock check instead.
    co_await shown_request();
    co_await shown_request();
    // As "lock-now" does: the mirror is set first, so the closing events stay in the core.
    set_app_locked(*core, true);
    cancel_pending_user_waits(*core);
    for (auto* ask : {&first, &second}) {
      AskResult result = co_await finish(*ask);
      CO_ASSERT_TRUE(result);
      EXPECT_FALSE(result->has_value());
    }
  }());
  // A waiting approval is answered with false, while a waiting question gets no answers at all.
  EXPECT_EQ(approval.try_receive(), std::optional<bool>(false));
  const auto [no_questions, no_approvals] = with_run_state(*core, [](RunState& state) {
    return std::pair{state.questions.empty(), state.approvals.empty()};
  });
  EXPECT_TRUE(no_questions);
  EXPECT_TRUE(no_approvals);
  // Two requests and no closing events: the lock held those back.
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"native-question", "native-question"}));
}

TEST_F(AskUserTest, AnAskThatCannotBeShownShowsNothing) {
  struct Refusal {
    const char* name;
    bool locked;
    // The reason the scope is cancelled with before the ask starts; without a value the scope
    // stays live.
    std::optional<std::string> cancelled;
    const char* set;
    std::string error;
  };
  // Each case has one obstacle. For stopped work, the expected error is the cancellation reason
  // itself.
  const std::vector<Refusal> cases = {
      {"the app is locked", true, std::nullopt, kTwoQuestions, "Wrenhollow is locked."},
      {"the work was stopped", false, std::string(kStoppedByYouReason), kTwoQuestions, kStoppedByYouReason},
      {"the set is faulty", false, std::nullopt, R"({"questions":[]})", kInvalidQuestionSetText},
      {"a question is repeated", false, std::nullopt, R"({"questions":[{"question":"Q"},{"question":"Q"}]})",
       kInvalidQuestionsText},
  };
  for (const Refusal& test : cases) {
    // Set in every round, so the lock of the first case does not carry over to the next.
    set_app_locked(*core, test.locked);
    CancelHandle scope = new_cancel_scope();
    if (test.cancelled) cancel_with_reason(scope, *test.cancelled);
    // Run directly instead of through start_ask, since each of these asks must end by itself
    // without any answer.
    AskResult result = run(ask_user_questions(core, "c1", "", "", parse(test.set).as_object(), scope, true));
    ASSERT_FALSE(result) << test.name;
    EXPECT_EQ(result.error().display(), test.error) << test.name;
  }
  // The refusal comes before the shared browser is hidden, so a failed ask has no visible effect.
  EXPECT_TRUE(host->calls().empty());
  EXPECT_TRUE(delivered_types().empty());
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(AskUserTest, TheRequestNamesItsChatAndFallsBackWhereNamesAreMissing) {
  struct Shown {
    const char* name;
    std::string assistant;
    std::string chat_id;
    std::string title;
    std::string details;
    std::string expected;  // title, projectName, chatName and the details' length
  };
  std::string long_details;
  // "é" takes two bytes in UTF-8, so the expected 6000 shows that details are cut by characters,
  // not bytes.
  for (int i = 0; i < 10'000; ++i) long_details += "é";
  // The cases cover a trimmed name, the fallback for a blank one, a given title that wins over
  // both, and "Project" and "Chat" for an unknown chat.
  const std::vector<Shown> cases = {
      {"the assistant's name without blanks", " Ada\n", "c3", "", "d", "Ada needs your input|Docs|Three|1"},
      {"a blank assistant name", " \t ", "c1", "", "", "Your assistant needs your input|Site|One|0"},
      {"a given title", "Ada", "c1", "Check this", "", "Check this|Site|One|0"},
      {"a chat that does not exist", "Ada", "gone", "", "", "Ada needs your input|Project|Chat|0"},
      {"long details", "Ada", "c1", "", long_details, "Ada needs your input|Site|One|6000"},
  };
  run([&]() -> Task<void> {
    for (const Shown& test : cases) {
      with_workspace(*core, [&](WorkspaceState& workspace) { workspace.assistant.name = test.assistant; });
      auto ask = co_await start_ask(test.chat_id, test.title, test.details, kTwoQuestions, new_cancel_scope());
      bj::object request = co_await shown_request();
      const std::string shown =
          std::string(request.at("title").as_string()) + "|" + std::string(request.at("projectName").as_string()) +
          "|" + std::string(request.at("chatName").as_string()) + "|" +
          std::to_string(common::text::count_scalars(request.at("details").as_string()));
      EXPECT_EQ(shown, test.expected) << test.name;
      // The id is passed on as given, even when no such chat exists.
      EXPECT_EQ(request.at("chatId"), bj::value(test.chat_id)) << test.name;
      const std::string id(request.at("id").as_string());
      // Each ask is dismissed before the next round, so just one question waits at a time.
      EXPECT_EQ(error_of(co_await answer(id, R"(,"cancel":true)")), "<success true>");
      co_await finish(ask);
    }
  }());
}

TEST_F(AskUserTest, AnAnswerForAChatThatIsGoneIsDeliveredWithoutRecordingOrSaving) {
  block_saves();  // a save would fail the answer
  run([&]() -> Task<void> {
    auto ask = co_await start_ask("gone", "", "", kTwoQuestions, new_cancel_scope());
    const std::string id = co_await shown_id();
    // Saves are blocked, so this success shows that none was attempted.
    EXPECT_EQ(error_of(co_await answer(id, R"(,"answers":)" + std::string(kTwoAnswers))), "<success true>");
    AskResult result = co_await finish(ask);
    CO_ASSERT_TRUE(result && *result);
    EXPECT_EQ(json::to_string(**result), R"({"Colour?":"Blue","Why?":"fun"})");
  }());
  // No "activity" event appears, as there is no message to record the answers in.
  EXPECT_EQ(delivered_types(), (std::vector<std::string>{"native-question", "native-question-closed"}));
  unblock_saves();
}

TEST_F(AskUserTest, ASaveThatFailsKeepsTheQuestionWaitingForAnotherTry) {
  run([&]() -> Task<void> {
    auto ask = co_await start_ask("c1", "", "", kTwoQuestions, new_cancel_scope());
    const std::string id = co_await shown_id();
    // Blocked only once the question is shown, so the failure falls on the answer and not on the
    // ask.
    block_saves();
    auto failed = co_await answer(id, R"(,"answers":)" + std::string(kTwoAnswers));
    EXPECT_FALSE(failed);
    // After the failed save the question is still listed and the ask still waits, so the user's
    // answer can be sent again.
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_FALSE(is_ready(ask));
    unblock_saves();
    // The same id is accepted again, which also shows that the failed try gave up its claim on it.
    EXPECT_EQ(error_of(co_await answer(id, R"(,"answers":)" + std::string(kTwoAnswers))), "<success true>");
    AskResult result = co_await finish(ask);
    CO_ASSERT_TRUE(result && *result);
    EXPECT_EQ(json::to_string(**result), R"({"Colour?":"Blue","Why?":"fun"})");
  }());
  EXPECT_TRUE(saved_chat("c1").at("messages").as_array()[0].as_object().contains("questionAnswers"));
}

TEST_F(AskUserTest, AnAnswerSentWhileAnotherIsBeingSavedIsNotRecordedTwice) {
  run([&]() -> Task<void> {
    auto ask = co_await start_ask("c1", "", "", kTwoQuestions, new_cancel_scope());
    const std::string id = co_await shown_id();
    const std::string answers = R"(,"answers":)" + std::string(kTwoAnswers);
    // Both run on this strand: the second starts once the first waits for its save.
    auto first = co_await start_here(answer(id, answers));
    auto second = co_await start_here(answer(id, answers));
    EXPECT_EQ(error_of(co_await finish(first)), "<success true>");
    // The question is still pending when the second answer arrives; it is refused because the
    // first one has claimed the id.
    EXPECT_EQ(error_of(co_await finish(second)), kQuestionNotWaitingText);
    AskResult result = co_await finish(ask);
    CO_ASSERT_TRUE(result && *result);
  }());
  const bj::object message = saved_chat("c1").at("messages").as_array()[0].as_object();
  // One entry in each list: neither the answers nor the activity were written twice.
  EXPECT_EQ(message.at("questionAnswers").as_array().size(), 1u);
  EXPECT_EQ(message.at("activities").as_array().size(), 1u);
}

TEST_F(AskUserTest, AnAbandonedAskLeavesNoQuestionBehind) {
  run([&]() -> Task<void> {
    // This token drops the ask's coroutine itself, unlike the cancel scope, which lets the ask end
    // with a result.
    common::async::CancellationToken caller;
    auto ask = co_await start_here(common::async::run_until_cancelled(
        caller, ask_user_questions(core, "c1", "", "", parse(kTwoQuestions).as_object(), new_cancel_scope(), true)));
    const std::string id = co_await shown_id();
    caller.cancel();
    // The outer optional is empty because the ask never returned, so its cleanup has to happen
    // while the coroutine is torn down.
    std::optional<AskResult> result = co_await finish(ask);
    EXPECT_FALSE(result.has_value());
    bj::object closed = co_await next_event("native-question-closed");
    EXPECT_EQ(closed.at("id"), bj::value(id));
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(error_of(co_await answer(id, R"(,"cancel":true)")), kQuestionNotWaitingText);
  }());
}

TEST_F(AskUserTest, AnswersToIdsThatAreNotWaitingAreRefused) {
  // With "q1" waiting, a loose match would find something: "Q1" differs only in case and must
  // still be refused.
  add_question(*core, "q1");  // another id waits meanwhile
  // The cases are a missing id, an id that is not a string, and ids that match nothing, where even
  // a dismissal is refused.
  const std::vector<const char*> cases = {"{}", R"({"id":5})", R"({"id":"Q1","cancel":true})",
                                          R"({"id":"nope","answers":[]})", R"({"id":"","cancel":true})"};
  for (const char* args : cases) {
    EXPECT_EQ(error_of(run(command("native-question-answer", args))), kQuestionNotWaitingText) << args;
  }
  // The question that really waits is untouched by the refused answers.
  EXPECT_EQ(pending_count(), 1u);
}

}  // namespace
}  // namespace brackmoor::core
