/*
 * Follows approval requests from the moment they are shown until they end, by an answer, a
 * cancelled scope, a lock or a dropped entry. Each request runs as a coroutine on its own strand
 * and yields a future, while the test thread reads the events it sent and answers through the
 * "approval" command, using the id taken from the event. The order matters: a test waits for the
 * event before it answers or cancels, and for the future before it looks at what was left behind.
 * An answer or a cancellation sends an "approval-closed" event; a lock or a dropped entry sends
 * none.
 */
#include "app-core/core/approvals.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"

#include <future>

namespace brackmoor::core {
namespace {

using common::async::testing::eventually;
using common::async::testing::kWaitBound;
using testing::CoreTest;
using testing::parse;
namespace json = common::json;

/// The sample workspace, the app unlocked and started, and a host whose
/// browser hiding fails (its outcome must not matter).
class ApprovalTest : public CoreTest {
 protected:
  void SetUp() override {
    core = open_sample();
    mark_ready(*core);
    // Besides failing, the hook checks that the action is called with no arguments and no chat,
    // project or access.
    host->actions.on_host_action = [](const std::string&, const bj::object& args,
                                      const HostActionContext& context) -> Result<HostActionOutcome> {
      EXPECT_TRUE(args.empty());
      EXPECT_FALSE(context.chat_id || context.project || context.access);
      return std::unexpected(CoreError::service("No browser is open."));
    };
  }

  /// Starts a request on a strand of its own.
  std::future<bool> start(std::string_view request, CancelHandle scope) {
    // The future lets the test thread go on while the request waits for its answer.
    return boost::asio::co_spawn(runtime.make_strand(), request_approval(core, parse(request).as_object(), scope),
                                 boost::asio::use_future);
  }

  /// Waits until `count` events reached the window and takes them.
  std::vector<bj::value> shown(std::size_t count) {
    // Waits for the events because the request runs on another strand. Taking them empties the
    // recorder, so the next call sees only what was sent since.
    EXPECT_TRUE(run(eventually([&] { return events->types().size() >= count; })));
    return events->taken();
  }

  static bool finished(std::future<bool>& future) {
    // The wait is bounded, so a request that never ends fails the test and does not hang it.
    return future.wait_for(kWaitBound) == std::future_status::ready;
  }

  Result<bj::value> answer(const std::string& args) {
    // Goes through the command dispatcher, so the reading of the arguments is tested together with
    // the approval step.
    auto result = run(dispatch_core_command(core, "approval", parse(args)));
    if (!result) return std::unexpected(std::move(result.error()));
    return json::outgoing_tree(std::move(*result));
  }

  /// The refusal of an answer, or its success written out.
  std::string refusal_of(const std::string& args) {
    auto result = answer(args);
    // The brackets mark an unexpected success, which then shows up in the failed comparison with a
    // refusal text.
    return result ? "<success " + json::to_string(*result) + ">" : result.error().display();
  }

  std::size_t waiting_approvals() { return with_run_state(*core, [](RunState& run) { return run.approvals.size(); }); }

  std::shared_ptr<AppCore> core;
};

TEST_F(ApprovalTest, OnlyAJsonTrueAcceptsAndAnAnswerCountsOnce) {
  struct Case {
    const char* accept;  ///< the member's JSON text, or nullptr for none
    bool accepted;
  };
  // The text "true", the number 1 and a missing member all decline; none of them is converted to a
  // boolean.
  const Case cases[] = {{"true", true}, {"false", false}, {"\"true\"", false}, {"1", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "none");
    // Opening the sample workspace and the rows before this one also leave calls in the record,
    // and the check below expects exactly one.
    host->clear_calls();
    auto waiting = start(R"({"chatId":"c1","title":"Run the tests?","detail":"npm test","path":"/srv/site","id":"x"})",
                         new_cancel_scope());
    auto events_shown = shown(1);
    ASSERT_EQ(events_shown.size(), 1u);
    // The request keeps its members and their places; "id" takes the new
    // value where it stood and "type" is appended.
    const bj::object& event = events_shown[0].as_object();
    const std::string id(event.at("id").as_string());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, "x");
    EXPECT_EQ(json::to_string(event), R"({"chatId":"c1","title":"Run the tests?","detail":"npm test","path":"/srv/site",)"
                                      R"("id":")" + id + R"(","type":"approval"})");
    EXPECT_EQ(host->calls(), std::vector<std::string>{"host_action:core:shared-browser-hide"});
    EXPECT_TRUE(chat_has_pending_approval(*core, "c1"));
    // A wait of zero only looks: the failed host action must not have ended the request.
    EXPECT_FALSE(waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready);

    // Puts the literal in as raw JSON. For 1 this gives {"id":"…","accept":1}, and for nullptr
    // {"id":"…"}.
    const std::string args = R"({"id":")" + id + "\"" + (c.accept ? std::string(R"(,"accept":)") + c.accept : "") + "}";
    auto replied = answer(args);
    ASSERT_TRUE(replied) << replied.error().display();
    // The reply says that the answer was received, so it is true for a refusal too. The decision
    // itself comes out of the future.
    EXPECT_EQ(*replied, bj::value(true));
    ASSERT_TRUE(finished(waiting));
    EXPECT_EQ(waiting.get(), c.accepted);
    EXPECT_EQ(json::to_string(events->taken().at(0)), R"({"type":"approval-closed","id":")" + id + R"("})");
    EXPECT_FALSE(chat_has_pending_approval(*core, "c1"));

    // The same arguments a second time find no entry, are refused and send no further event.
    EXPECT_EQ(refusal_of(args), "This approval has expired.");
    EXPECT_TRUE(events->taken().empty());
  }
}

TEST_F(ApprovalTest, TheWaitingApprovalsAreListedAsShownUntilEachEnds) {
  auto listed = [this] {
    auto result = run(dispatch_core_command(core, "pending-approvals", bj::object()));
    return result ? json::to_string(json::outgoing_tree(std::move(*result))) : result.error().display();
  };
  EXPECT_EQ(listed(), "[]");
  // Asked one after another: the list keeps the order they were asked in,
  // each as its event showed it, with the chat and the call it is for.
  CancelHandle turn = add_running_turn(*core, "c1");
  const char* requests[] = {
      R"({"chatId":"c1","title":"Write a.txt","detail":"","path":"/srv/site","callId":"call-a"})",
      R"({"chatId":"c2","title":"Run npm test","callId":"call-b"})",
      R"({"title":"Open the preview?"})",
  };
  std::vector<std::future<bool>> waits;
  std::vector<std::string> events_shown;
  waits.push_back(start(requests[0], turn));
  // Waiting for each event before starting the next request fixes the order. The requests run on
  // separate strands and could otherwise be registered in a different one.
  events_shown.push_back(json::to_string(shown(1).at(0)));
  for (const char* request : {requests[1], requests[2]}) {
    waits.push_back(start(request, new_cancel_scope()));
    events_shown.push_back(json::to_string(shown(1).at(0)));
  }
  EXPECT_EQ(listed(), "[" + events_shown[0] + "," + events_shown[1] + "," + events_shown[2] + "]");

  // Answered, it goes from the list.
  const std::string second_id(parse(events_shown[1]).at("id").as_string());
  // Answers the middle request, so the list has to close the gap and keep the other two in order.
  ASSERT_TRUE(answer(R"({"id":")" + second_id + R"(","accept":true})"));
  ASSERT_TRUE(finished(waits[1]));
  EXPECT_EQ(listed(), "[" + events_shown[0] + "," + events_shown[2] + "]");
  // So does one whose work was stopped.
  cancel_with_reason(turn, kStoppedByYouReason);
  ASSERT_TRUE(finished(waits[0]));
  EXPECT_EQ(listed(), "[" + events_shown[2] + "]");
  // And every one the lock declined.
  cancel_pending_user_waits(*core);
  ASSERT_TRUE(finished(waits[2]));
  EXPECT_EQ(listed(), "[]");
}

TEST_F(ApprovalTest, CancellingTheWorkClosesTheApproval) {
  CancelHandle turn = add_running_turn(*core, "c1");
  auto waiting = start(R"({"chatId":"c1","title":"Open the preview?"})", turn);
  const std::string id(shown(1).at(0).at("id").as_string());
  cancel_with_reason(turn, kStoppedByYouReason);
  ASSERT_TRUE(finished(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(waiting_approvals(), 0u);
  auto closed = events->taken();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(json::to_string(closed[0]), R"({"type":"approval-closed","id":")" + id + R"("})");
  // A late answer finds nothing waiting.
  EXPECT_EQ(refusal_of(R"({"id":")" + id + R"(","accept":true})"), "This approval has expired.");
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(ApprovalTest, LockingAnswersEveryWaitAtOnceWithoutClosingEvents) {
  auto first = start(R"({"chatId":"c1"})", new_cancel_scope());
  auto second = start(R"({"chatId":"c2"})", new_cancel_scope());
  auto question = add_question(*core, "q1");
  // Takes both opening events, so the check for an empty recorder at the end concerns only what
  // the lock itself sent.
  ASSERT_EQ(shown(2).size(), 2u);
  EXPECT_EQ(waiting_approvals(), 2u);

  cancel_pending_user_waits(*core);
  ASSERT_TRUE(finished(first));
  ASSERT_TRUE(finished(second));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // A question is released with an empty answer: the outer optional is filled, the inner one is
  // not.
  auto no_answer = question.try_receive();
  ASSERT_TRUE(no_answer.has_value());
  EXPECT_FALSE(no_answer->has_value());
  with_run_state(*core, [](RunState& run_state) {
    EXPECT_TRUE(run_state.approvals.empty());
    EXPECT_TRUE(run_state.questions.empty());
  });
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(ApprovalTest, AnEntryDroppedUnansweredDeclinesQuietly) {
  auto waiting = start(R"({"title":"x"})", new_cancel_scope());
  ASSERT_EQ(shown(1).size(), 1u);
  // Clearing the map destroys the entries without answering them. The waiting request must treat
  // that as a refusal and not wait on.
  with_run_state(*core, [](RunState& run_state) { run_state.approvals.clear(); });
  ASSERT_TRUE(finished(waiting));
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(ApprovalTest, NothingIsShownWhenLockedOrAlreadyCancelled) {
  // Removes the calls made while the sample was opened, so the empty record below shows that
  // neither request reached the host.
  host->clear_calls();
  set_app_locked(*core, true);
  // Run to its end directly, without start(), because a request that is turned away here has no
  // answer to wait for.
  EXPECT_FALSE(run(request_approval(core, bj::object{{"chatId", "c1"}}, new_cancel_scope())));
  set_app_locked(*core, false);
  CancelHandle stopped = new_cancel_scope();
  // Cancelled before the request begins, unlike the tests that stop a request already on show.
  cancel_with_reason(stopped, kStoppedByYouReason);
  EXPECT_FALSE(run(request_approval(core, bj::object{{"chatId", "c1"}}, stopped)));

  EXPECT_TRUE(host->calls().empty());
  EXPECT_TRUE(events->taken().empty());
  EXPECT_EQ(waiting_approvals(), 0u);
}

TEST_F(ApprovalTest, ASessionGateSpeaksForItsChat) {
  auto gate = std::make_unique<SessionApprovalGate>("c3", core);
  // The gate need not outlive its request.
  auto waiting = boost::asio::co_spawn(runtime.make_strand(),
                                       gate->request_approval(bj::object{{"chatId", 5}, {"title", "t"}}, new_cancel_scope()),
                                       boost::asio::use_future);
  gate.reset();
  const bj::object event = shown(1).at(0).as_object();
  EXPECT_EQ(event.at("chatId"), bj::value("c3"));
  EXPECT_TRUE(chat_has_pending_approval(*core, "c3"));
  ASSERT_TRUE(answer(R"({"id":")" + std::string(event.at("id").as_string()) + R"(","accept":true})"));
  ASSERT_TRUE(finished(waiting));
  EXPECT_TRUE(waiting.get());
  // types() looks without emptying the recorder, so the event is taken separately before the next
  // request is counted.
  EXPECT_EQ(events->types(), std::vector<std::string>{"approval-closed"});
  events->taken();

  // A request without a text chat id is shown and answered, and names no chat.
  auto plain = start(R"({"chatId":null,"title":"t"})", new_cancel_scope());
  const bj::object unnamed = shown(1).at(0).as_object();
  // The null chatId must not match the empty id, nor a chat that had an approval earlier.
  for (const char* chat : {"", "c1", "c3"}) EXPECT_FALSE(chat_has_pending_approval(*core, chat));
  ASSERT_TRUE(answer(R"({"id":")" + std::string(unnamed.at("id").as_string()) + R"(","accept":false})"));
  ASSERT_TRUE(finished(plain));
  EXPECT_FALSE(plain.get());
}

TEST_F(ApprovalTest, AGateWhoseCoreIsGoneDeclines) {
  SessionApprovalGate gate("c1", std::weak_ptr<AppCore>());
  // With no core to register with, the gate declines at once and nothing has to answer it.
  EXPECT_FALSE(run(gate.request_approval(bj::object(), new_cancel_scope())));
}

}  // namespace
}  // namespace brackmoor::core
