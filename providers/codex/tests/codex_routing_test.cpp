/*
 * Runs the event pump against a scripted Codex process and checks the queued outcomes, the
 * gathered text, the reply written back and the host's events. The script is set before the
 * session is opened; then the session's events are taken out of it and moved into the pump, which
 * shares the session, host and state with the test. The outcome queue is drained once the pump has
 * returned, and the session is closed last.
 */
#include "providers/codex/codex_routing.h"

#include "common/async/tests/support/async_test_support.h"
#include "providers/codex/codex_session.h"
#include "providers/codex/tests/support/codex_turn_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::async::Task;
using testing::parse_json;

class CodexPump : public common::async::testing::AsyncTest {
 protected:
  // A write to a program that has exited raises SIGPIPE, whose default action would end the whole
  // test process.
  CodexPump() { std::signal(SIGPIPE, SIG_IGN); }
  testing::FakeCodex fake;
};

// Events are routed in arrival order; a final outcome does not stop the
// pump, later notifications still count, and the connection's end is the
// last outcome.
TEST_F(CodexPump, RoutesUntilTheConnectionEnds) {
  // waitReply stands before exit so that the decline can arrive while the program still runs.
  fake.control(bj::object{{"initialize", parse_json(R"({"steps":[
      {"notify":{"method":"item/agentMessage/delta","params":{"delta":"a"}}},
      {"notify":{"method":"turn/completed","params":{"turn":{"status":"completed"}}}},
      {"notify":{"method":"item/agentMessage/delta","params":{"delta":"b"}}},
      {"request":{"id":"r1","method":"item/fileChange/requestApproval"}},
      {"waitReply":"r1"},
      {"exit":0}]})")}});
  CodexServerOptions options;
  options.executable = fake.program().string();
  auto host = std::make_shared<testing::ScriptedNativeHost>();
  auto state = std::make_shared<CodexTurnStateCell>();
  // The lambda's captures live in the temporary closure, which lasts until run() has returned, so
  // the coroutine may use them after it suspends.
  const std::vector<TurnNotificationOutcome> outcomes = run([&]() -> Task<std::vector<TurnNotificationOutcome>> {
    auto opened = co_await open_codex_app_server(options, common::async::CancellationToken());
    // GoogleTest's ASSERT macros use a plain return, which a coroutine does not allow, so these
    // steps throw.
    if (!opened) throw std::runtime_error(opened.error().message);
    std::optional<CodexEvents> events = take_codex_events(**opened);
    if (!events) throw std::runtime_error("no events");
    // A second consumer gets nothing: one pump per session.
    EXPECT_FALSE(take_codex_events(**opened).has_value());
    // Nobody reads the queue while the pump runs, so it needs room for both outcomes.
    auto queue = common::async::make_bounded_queue<TurnNotificationOutcome>(kCodexOutcomeRoom);
    CodexRequestContext context{.host = host,
                                .state = state,
                                .tools = std::make_shared<const std::vector<ToolDefinition>>(),
                                .cancel = {}};
    co_await pump_codex_turn_events(std::move(*events), *opened, std::move(context), std::move(queue.first));
    std::vector<TurnNotificationOutcome> seen;
    while (auto outcome = queue.second.try_pop()) seen.push_back(std::move(*outcome));
    co_await close_codex_app_server(*opened);
    co_return seen;
  }());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, TurnNotificationOutcome::Kind::Completed);
  // The end of the connection is a failure even after a completed turn.
  EXPECT_EQ(outcomes[1].kind, TurnNotificationOutcome::Kind::Failed);
  EXPECT_EQ(outcomes[1].message, "Codex App Server exited.");
  // "b" was sent after turn/completed.
  EXPECT_EQ(state->lock()->agent_text, "ab");
  const auto replies = fake.events("reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("line").as_string(), R"({"id":"r1","result":{"decision":"decline"}})");
  EXPECT_EQ(testing::events_text(*host),
            "{\"type\":\"delta\",\"delta\":\"a\"}\n{\"type\":\"delta\",\"delta\":\"b\"}\n"
            "{\"type\":\"activity\",\"title\":\"Codex approval declined\",\"detail\":\"item/fileChange/requestApproval: "
            "Wrenhollow's current access policy applies; use the supplied host tools.\",\"status\":\"failed\"}\n");
}

}  // namespace
}  // namespace brackmoor::providers
