/*
 * Runs whole turns through run_codex_turn against a fake program scripted in JSON, with a scripted
 * host on the application's side. A test loads answers and steps into the fake, builds its request
 * from the fixture, then checks the outcome, the events the host saw and the lines the program
 * read. Tests that act in mid-turn start the turn as a task, wait for a visible sign such as
 * SteerReady, act, and then finish the task for its outcome. A failed outcome may still carry a
 * usage record, depending on how far the turn got.
 */
#include "providers/codex/codex_turn.h"

#include "common/async/oneshot.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "providers/codex/codex_routing.h"
#include "providers/codex/tests/support/codex_turn_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace ne = native_event;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using testing::parse_json;

// The normal end of a turn. Scripts without it rely on an exit, an error or a stop to end the
// turn.
const std::string kCompleted = R"({"notify":{"method":"turn/completed","params":{"turn":{"status":"completed"}}}})";

// params is pasted in as it stands, without quoting or escaping, so it must already be a complete
// JSON value.
std::string notify(const std::string& method, const std::string& params) {
  return R"({"notify":{"method":")" + method + R"(","params":)" + params + "}}";
}

/// A "turn/start" that answers and then runs `steps` (JSON texts).
bj::object turn_start(const std::vector<std::string>& steps, const std::string& answer = R"({"turn":{"id":"t1"}})") {
  bj::array list;
  for (const auto& step : steps) list.push_back(parse_json(step));
  bj::object method;
  // The answer is wrapped as a result, so a test that wants an error reply builds the method's
  // object itself. Passing {"turn":{}} as the answer withholds the turn id.
  method["answer"] = bj::object{{"result", parse_json(answer)}};
  method["steps"] = std::move(list);
  return bj::object{{"turn/start", std::move(method)}};
}

using SteerReply = std::expected<void, std::string>;

/// Puts one steering text into the turn's channel and waits for its answer;
/// none when the channel refused it or the slot went unanswered.
Task<std::optional<SteerReply>> steer_once(SteeringSender& sender, std::string text) {
  // A steer that the turn refuses still counts as answered: the optional is set and holds an
  // error. Callers therefore check both levels before they read the text.
  auto slot = common::async::make_oneshot<SteerReply>();
  if (sender.try_push(SteeringMessage{.text = std::move(text), .reply = std::move(slot.first)}) !=
      common::async::TryPushResult::Ok) {
    co_return std::nullopt;
  }
  co_return co_await slot.second.receive();
}

class CodexTurn : public common::async::testing::AsyncTest {
 protected:
  // A program that is gone breaks its pipe; the engine ignores that signal too.
  CodexTurn() { std::signal(SIGPIPE, SIG_IGN); }

  // estimated_input() repeats the instructions and the message set here, so a change to either
  // text must be made there too.
  CodexTurnRequest request(bool tools_offered = true, std::string purpose = "chat") {
    CodexTurnRequest request;
    request.options.executable = fake.program().string();
    request.options.codex_home = fake.scratch() / "home";
    request.config.project_folder = fake.project();
    request.config.provider_id = "p1";
    request.config.provider_name = "Codex";
    request.config.purpose = std::move(purpose);
    request.config.tools_offered = tools_offered;
    request.config.access = NativeAccess::Workspace;
    request.model_id = "gpt-test";
    request.instructions = "Be brief.";
    request.messages = {NativeMessage{.role = "user", .content = "say hi", .images = {}}};
    // The tool is listed even when tools_offered is false. The empty "tools" in the estimate thus
    // depends on the flag and not on this list.
    request.tools = {ToolDefinition{.name = "read_file", .description = "Reads.", .parameters = bj::object()}};
    // Cancelling the fixture's token after this assignment still stops the turn, as the copy
    // shares its state.
    request.cancel = cancel;
    return request;
  }

  NativeDriverOutcome run_turn(CodexTurnRequest turn) { return run(run_codex_turn(std::move(turn), host)); }

  std::vector<std::string> lines_with(std::string_view method) const {
    std::vector<std::string> found;
    for (const auto& line : fake.stdin_lines()) {
      // Searches the raw line for the key and value with no space after the colon, so it relies on
      // the compact form in which requests are written.
      if (line.find("\"method\":\"" + std::string(method) + "\"") != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The sequence tells how steering went: true then false means it was opened and closed again, a
  // lone false that the turn ended without ever opening it.
  std::vector<bool> steer_ready_events() const {
    std::vector<bool> ready;
    for (const auto& event : host->events_of<ne::SteerReady>()) ready.push_back(event.ready);
    return ready;
  }

  testing::FakeCodex fake;
  // Held by shared pointer because questions put to the host can still be waiting after the turn
  // that asked them has returned.
  std::shared_ptr<testing::ScriptedNativeHost> host = std::make_shared<testing::ScriptedNativeHost>();
  common::async::CancellationToken cancel;
};

TEST_F(CodexTurn, ACompletedTurnAnswersWithTheReportedTotal) {
  fake.control(turn_start({notify("item/agentMessage/delta", R"({"delta":"Hel"})"),
                           notify("item/agentMessage/delta", R"({"delta":"lo"})"),
                           notify("thread/tokenUsage/updated",
                                  R"({"tokenUsage":{"total":{"inputTokens":10,"outputTokens":5,"totalTokens":15},"last":{"inputTokens":1}}})"),
                           kCompleted}));
  const NativeDriverOutcome outcome = run_turn(request());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->answer, "Hello");
  ASSERT_TRUE(outcome->usage.has_value());
  const NativeUsageRecord& record = *outcome->usage;
  // The reported total wins over "last", whose inputTokens of 1 shows up nowhere. Its camelCase
  // keys are kept as sent, while an estimate uses names such as input_tokens.
  EXPECT_EQ(common::json::to_string(record.usage), R"({"inputTokens":10,"outputTokens":5,"totalTokens":15})");
  EXPECT_EQ(record.usage_kind, "cumulative");
  // A cumulative count belongs to the thread, so the thread id is its scope. The other kinds of
  // record leave the scope empty.
  EXPECT_EQ(record.scope_id, "th1");
  EXPECT_FALSE(record.estimated);
  EXPECT_FALSE(record.partial);
  EXPECT_TRUE(record.notes.empty());
  EXPECT_EQ(record.outcome, UsageOutcome::Completed);
  EXPECT_EQ(record.protocol, "codex");
  EXPECT_EQ(record.model_id, "gpt-test");
  EXPECT_EQ((std::vector<std::string>{record.provider_id, record.provider_name, record.purpose}),
            (std::vector<std::string>{"p1", "Codex", "chat"}));
  EXPECT_EQ(record.request_id.size(), 36u);
  EXPECT_EQ(steer_ready_events(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(std::filesystem::is_directory(fake.scratch() / "home"));
  ASSERT_EQ(fake.events("start").size(), 1u);
  EXPECT_EQ(fake.events("start")[0].at("codexHome").as_string(), (fake.scratch() / "home").string());
  EXPECT_TRUE(fake.events("violation").empty());
}

struct UsageCase {
  std::string name;
  std::vector<std::string> steps;
  std::string usage;
  std::string kind;
  // estimated means the counts were worked out from text; partial means they were reported but may
  // miss earlier calls. No row sets both.
  bool estimated;
  bool partial;
  std::vector<std::string> notes;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in place of its
// raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageChoice : public CodexTurn, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageChoice, TakesTheTotalElseTheLastElseAnEstimate) {
  const auto& c = GetParam();
  fake.control(turn_start(c.steps));
  // Without tools offered the estimate's "tools" stays empty.
  const NativeDriverOutcome outcome = run_turn(request(false));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_TRUE(outcome->usage.has_value());
  EXPECT_EQ(common::json::to_string(outcome->usage->usage), c.usage);
  EXPECT_EQ(outcome->usage->usage_kind, c.kind);
  EXPECT_EQ(outcome->usage->estimated, c.estimated);
  EXPECT_EQ(outcome->usage->partial, c.partial);
  EXPECT_EQ(outcome->usage->notes, c.notes);
  EXPECT_EQ(outcome->usage->scope_id, std::nullopt);
}

// The estimate's request, four characters a token.
std::uint64_t estimated_input() {
  const std::string text =
      R"({"system":"Be brief.","messages":[{"role":"user","content":"say hi"}],"tools":[],"toolResults":""})";
  return (text.size() + 3) / 4;
}

// In LastOnly the total holds just a cost and no token count, so "last" is taken and marked
// partial. In Estimated the output is four characters of answer plus four of reasoning summary,
// eight in all, which makes 2 tokens and a total of 27 with the 25 of input. In
// CountsWithoutNumbers the string "10" and the negative -1 do not count as token numbers, so the
// estimate steps in; nothing was received, which gives 0 output tokens and a total of 25.
INSTANTIATE_TEST_SUITE_P(
    Codex, UsageChoice,
    ::testing::Values(
        UsageCase{"LastOnly",
                  {notify("thread/tokenUsage/updated",
                          R"({"tokenUsage":{"total":{"cost":3},"last":{"inputTokens":4,"outputTokens":2}}})"),
                   kCompleted},
                  R"({"inputTokens":4,"outputTokens":2})", "request", false, true,
                  {"Codex returned only its last inference usage; earlier internal calls may be unreported."}},
        UsageCase{"Estimated",
                  {notify("item/agentMessage/delta", R"({"delta":"abcd"})"),
                   notify("item/reasoning/summaryTextDelta", R"({"delta":"efgh"})"), kCompleted},
                  R"({"input_tokens":)" + std::to_string(estimated_input()) + R"(,"output_tokens":2,"total_tokens":)" +
                      std::to_string(estimated_input() + 2) + "}",
                  "request", true, false,
                  {"Estimated from serialized request and received output at four characters per token; excludes "
                   "hidden reasoning and unreported internal inference."}},
        UsageCase{"CountsWithoutNumbers",
                  {notify("thread/tokenUsage/updated",
                          R"({"tokenUsage":{"total":{"inputTokens":"10"},"last":{"inputTokens":-1}}})"),
                   kCompleted},
                  R"({"input_tokens":)" + std::to_string(estimated_input()) + R"(,"output_tokens":0,"total_tokens":)" +
                      std::to_string(estimated_input()) + "}",
                  "request", true, false,
                  {"Estimated from serialized request and received output at four characters per token; excludes "
                   "hidden reasoning and unreported internal inference."}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CodexTurn, AStopBeforeTheTurnStartsNothingButTheProgram) {
  // The token is cancelled before the turn is even started. The host then sees no event at all,
  // not even the closing SteerReady of false that a later stop produces.
  cancel.cancel();
  const NativeDriverOutcome outcome = run_turn(request());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(outcome.error().message, "Stopped by you.");
  EXPECT_FALSE(outcome.error().usage.has_value());
  EXPECT_TRUE(host->events().empty());
  EXPECT_TRUE(fake.stdin_lines().empty());
}

TEST_F(CodexTurn, AStopOnceTheTurnRunsInterruptsItAndKeepsTheUsage) {
  // The script pauses until this file exists. This test never creates it, so the turn cannot go on
  // by itself and the stop is what ends it.
  const std::string go = (fake.scratch() / "go").string();
  fake.control(turn_start({notify("item/agentMessage/delta", R"({"delta":"Work"})"),
                           R"({"pauseUntil":")" + go + R"("})"}));
  // Starts the turn without waiting for its end, which lets the block below act while it is under
  // way. finish(turn) later collects the outcome.
  auto turn = run(start_here(run_codex_turn(request(), host)));
  run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await eventually([&] { return !fake.events("paused").empty(); }));
    CO_ASSERT_TRUE(co_await eventually([&] { return !host->events_of<ne::Delta>().empty(); }));
    // The delta can be shown before the turn takes its start reply; the stop
    // is meant for a turn that has taken it.
    CO_ASSERT_TRUE(co_await eventually([&] { return !host->events_of<ne::SteerReady>().empty(); }));
    cancel.cancel();
  }());
  const NativeDriverOutcome outcome = run(finish(turn));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(outcome.error().message, "Stopped by you.");
  // The script reported no token counts, so the record kept for the cancelled turn is an estimate.
  ASSERT_TRUE(outcome.error().usage.has_value());
  EXPECT_EQ(outcome.error().usage->outcome, UsageOutcome::Cancelled);
  EXPECT_TRUE(outcome.error().usage->estimated);
  const auto interrupts = lines_with("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  // Ids 2 to 4 went to the probe, the thread start and the turn start. The interrupt names both
  // the thread and the turn, so it can only be sent once the turn id is known.
  EXPECT_EQ(interrupts[0], R"({"id":5,"method":"turn/interrupt","params":{"threadId":"th1","turnId":"t1"}})");
  EXPECT_EQ(steer_ready_events(), (std::vector<bool>{true, false}));
}

TEST_F(CodexTurn, AStopWhileTheThreadStartsSendsNoInterruptAndHasNoUsage) {
  // The thread start is never answered, so there is neither a thread id nor a turn id when the
  // stop comes. That leaves nothing to interrupt and no inference to account for.
  fake.control(bj::object{{"thread/start", bj::object{{"answer", bj::object{{"never", true}}}}}});
  auto turn = run(start_here(run_codex_turn(request(), host)));
  run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await eventually([&] { return !lines_with("thread/start").empty(); }));
    cancel.cancel();
  }());
  const NativeDriverOutcome outcome = run(finish(turn));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Stopped by you.");
  EXPECT_FALSE(outcome.error().usage.has_value());
  EXPECT_TRUE(lines_with("turn/interrupt").empty());
  // The closing false is sent even though steering was never opened.
  EXPECT_EQ(steer_ready_events(), (std::vector<bool>{false}));
}

TEST_F(CodexTurn, AProgramThatExitsMidTurnFailsTheTurn) {
  // The nonJson step does not end the turn: the failure reported is the exit that comes after it.
  fake.control(turn_start({notify("item/agentMessage/delta", R"({"delta":"Par"})"), R"({"nonJson":true})",
                           R"({"exit":3})"}));
  const NativeDriverOutcome outcome = run_turn(request());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, kProviderErrorRequest);
  EXPECT_EQ(outcome.error().message, "Codex App Server exited.");
  ASSERT_TRUE(outcome.error().usage.has_value());
  EXPECT_EQ(outcome.error().usage->outcome, UsageOutcome::Failed);
}

TEST_F(CodexTurn, ATurnThatFailsCarriesItsText) {
  // An error marked willRetry does not end the turn. The next one lacks the mark and does, so the
  // message is "quota" and not "retrying".
  fake.control(turn_start({R"({"notify":{"method":"error","params":{"willRetry":true,"error":{"message":"retrying"}}}})",
                           R"({"notify":{"method":"error","params":{"error":{"message":"quota"}}}})"}));
  const NativeDriverOutcome outcome = run_turn(request());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, kProviderErrorRequest);
  EXPECT_EQ(outcome.error().message, "quota");
}

TEST_F(CodexTurn, SteeringReachesTheTurnOnceItHasItsId) {
  const std::string go = (fake.scratch() / "go").string();
  // The start answer has no turn id; t9 arrives later with turn/started. The pause between the two
  // leaves time for a steer that comes too early, and waitRequest with a count of 2 keeps the turn
  // open until both later steers have come in.
  bj::object methods = turn_start({R"({"pauseUntil":")" + go + R"("})", notify("turn/started", R"({"turn":{"id":"t9"}})"),
                                   R"({"waitRequest":"turn/steer","count":2})", kCompleted},
                                  R"({"turn":{}})");
  methods["turn/steer"] = bj::object{{"answer", bj::object{{"result", bj::object()}}}};
  fake.control(std::move(methods));
  auto queue = common::async::make_bounded_queue<SteeringMessage>(16);
  CodexTurnRequest turn_request = request();
  // The turn takes over the receiving end, while the test keeps queue.first to send with.
  turn_request.steering.emplace(std::move(queue.second));
  auto turn = run(start_here(run_codex_turn(std::move(turn_request), host)));

  run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await eventually([&] { return !fake.events("paused").empty(); }));
    // The turn runs but has no id yet. The steer is answered with an error at once instead of
    // being held until the id is there.
    const std::optional<SteerReply> early = co_await steer_once(queue.first, "too soon");
    CO_ASSERT_TRUE(early && !*early);
    EXPECT_EQ(early->error(), "Steering is not available for this turn yet.");
    // Creating the file ends the pause, after which turn/started delivers the id and SteerReady
    // follows.
    std::ofstream(go).put('\n');
    CO_ASSERT_TRUE(co_await eventually([&] { return !host->events_of<ne::SteerReady>().empty(); }));
    const std::optional<SteerReply> first = co_await steer_once(queue.first, "go left");
    CO_ASSERT_TRUE(first && first->has_value());
    const std::optional<SteerReply> second = co_await steer_once(queue.first, "go right");
    CO_ASSERT_TRUE(second && second->has_value());
  }());
  const NativeDriverOutcome outcome = run(finish(turn));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const auto steered = lines_with("turn/steer");
  ASSERT_EQ(steered.size(), 2u);
  // The comparison starts at "method" and so leaves out the request id. expectedTurnId must be t9,
  // the id from the notification.
  EXPECT_EQ(steered[0].substr(steered[0].find("\"method\"")),
            R"("method":"turn/steer","params":{"threadId":"th1","expectedTurnId":"t9","input":[{"type":"text","text":"go left"}]}})");
  EXPECT_EQ(steer_ready_events(), (std::vector<bool>{true, false}));
}

TEST_F(CodexTurn, ASteerTheProgramRefusesAnswersWithItsText) {
  bj::object methods = turn_start({R"({"waitRequest":"turn/steer"})", kCompleted});
  // The error goes back to whoever sent the steer, with the method name in front. The turn itself
  // carries on and completes, as the last line of the test checks.
  methods["turn/steer"] = parse_json(R"({"answer":{"error":{"code":-32600,"message":"no active turn"}}})");
  fake.control(std::move(methods));
  auto queue = common::async::make_bounded_queue<SteeringMessage>(16);
  CodexTurnRequest turn_request = request();
  turn_request.steering.emplace(std::move(queue.second));
  auto turn = run(start_here(run_codex_turn(std::move(turn_request), host)));
  run([&]() -> Task<void> {
    CO_ASSERT_TRUE(co_await eventually([&] { return !host->events_of<ne::SteerReady>().empty(); }));
    const std::optional<SteerReply> reply = co_await steer_once(queue.first, "go left");
    CO_ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->error(), "turn/steer: no active turn");
  }());
  EXPECT_TRUE(run(finish(turn)).has_value());
}

TEST_F(CodexTurn, OnlyChatTurnsOfferSteering) {
  fake.control(turn_start({kCompleted}));
  // Tools stay offered here, so the purpose alone keeps steering closed.
  ASSERT_TRUE(run_turn(request(true, "compaction")).has_value());
  EXPECT_EQ(steer_ready_events(), (std::vector<bool>{false}));
}

// Sixty-four questions wait on the user; the sixty-fifth request is refused
// at once, and once one is answered the next is handled again.
TEST_F(CodexTurn, AtMostSixtyFourServerRequestsRunAtOnce) {
  std::vector<std::string> steps;
  const std::string ask =
      R"({"request":{"id":%d,"method":"item/tool/requestUserInput","params":{"questions":[{"id":"q","question":"Q%d"}]}}})";
  auto request_step = [&](int id) {
    std::string text = ask;
    // Each pass replaces the first %d still in the text, so the first fills the request id and the
    // second the question number: 7 gives "id":7 and "Q7".
    for (int i = 0; i < 2; ++i) text.replace(text.find("%d"), 2, std::to_string(id));
    return text;
  };
  for (int id = 1; id <= 65; ++id) steps.push_back(request_step(id));
  // Holds the script until request 1 is answered and its place is free. Sent any earlier, request
  // 66 would be refused like 65.
  steps.push_back(R"({"waitReply":1})");
  steps.push_back(request_step(66));
  steps.push_back(R"({"waitReply":66})");
  steps.push_back(kCompleted);
  fake.control(turn_start(steps));
  // These two tokens serve as gates and stop nothing: cancel() opens a gate, and every handler
  // waiting on it goes on.
  common::async::CancellationToken release_first;
  common::async::CancellationToken release_all;
  // Q1 waits at a gate of its own, Q66 is answered at once and the others wait for release_all.
  // The gates are captured by reference, so they have to outlive every handler still waiting.
  host->set_questions([&](const std::vector<Question>& questions, common::async::CancellationToken) -> Task<QuestionOutcome> {
    // Copied before the first wait, because questions is only a reference and the text is needed
    // again for the answer.
    const std::string asked = questions[0].question;
    if (asked == "Q1") {
      co_await release_first.wait();
    } else if (asked != "Q66") {
      co_await release_all.wait();
    }
    co_return QuestionOutcome{.kind = QuestionOutcome::Kind::Answered, .answers = bj::object{{asked, "ok"}}};
  });
  auto turn = run(start_here(run_codex_turn(request(), host)));
  run([&]() -> Task<void> {
    // With the first 64 requests all held, the refusal of 65 must be the first reply.
    CO_ASSERT_TRUE(co_await eventually([&] { return !fake.events("reply").empty(); }));
    EXPECT_EQ(fake.events("reply")[0].at("line").as_string(),
              R"({"id":65,"error":{"code":-32000,"message":"Too many concurrent Codex requests."}})");
    EXPECT_EQ(host->calls_in_progress(), 64u);
    release_first.cancel();
  }());
  const NativeDriverOutcome outcome = run(finish(turn));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  std::vector<std::string> replies;
  for (const auto& reply : fake.events("reply")) replies.emplace_back(reply.at("line").as_string());
  // The order is fixed by the gates: 65 is refused while 1 is held, 1 is answered next, and 66 is
  // asked only after that. Requests 2 to 64 are still waiting, so they have no reply here.
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"id":65,"error":{"code":-32000,"message":"Too many concurrent Codex requests."}})",
                         R"({"id":1,"result":{"answers":{"q":{"answers":["ok"]}}}})",
                         R"({"id":66,"result":{"answers":{"q":{"answers":["ok"]}}}})"}));
  // The requests still waiting outlive the turn; they end once answered.
  release_all.cancel();
  // Waiting for zero also keeps the gates, which are locals of this test, alive until the last
  // handler has passed them.
  run([&]() -> Task<void> { CO_ASSERT_TRUE(co_await eventually([&] { return host->calls_in_progress() == 0; })); }());
}

}  // namespace
}  // namespace brackmoor::providers
