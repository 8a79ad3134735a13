// Whole Devin rounds over real pipes with the fake Devin program (on the ACP
// SDK's agent side): the lines written, the answer and its usage, every
// misbehaviour with its text, cancellation, deadlines, the plan mode, the
// effort option, permissions, the MCP servers and the stop of the program.
#include "providers/devin/devin_prompt.h"
#include "providers/devin/devin_round.h"
#include "providers/devin/devin_turn.h"
#include "providers/devin/tests/support/devin_test_support.h"
#include "providers/stream/usage_estimate.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/child.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <regex>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::Task;
using Approval = testing::RecordingNativeHost::Approval;

// Compared as whole text, so member order and spacing count as well as the values. Request ids are
// strings numbered in sending order: this is "wrenhollow-1", and session/new follows as
// "wrenhollow-2".
constexpr std::string_view kInitializeLine =
    R"({"jsonrpc":"2.0","id":"wrenhollow-1","method":"initialize","params":{"protocolVersion":1,)"
    R"("clientInfo":{"name":"Wrenhollow","version":"0.9.2"},"clientCapabilities":{"fs":{"readTextFile":false,)"
    R"("writeTextFile":false},"terminal":false}}})";

// Bad text fails the test without ending it: the caller gets an empty object and goes on. EXPECT
// is needed here because ASSERT cannot be used in a function that returns a value.
bj::object json_object(std::string_view text) {
  auto value = common::json::parse(text);
  EXPECT_TRUE(value && value->is_object()) << text;
  return value && value->is_object() ? std::move(value->get_object()) : bj::object();
}

std::string json_text(const bj::value& value) { return common::json::to_string(value); }

class DevinRoundTest : public common::async::testing::AsyncTest {
 protected:
  // As the engine does: a program killed while its input was being written
  // is a failed write, not the end of this process.
  DevinRoundTest() { std::signal(SIGPIPE, SIG_IGN); }

  // Builds a plain round with no effort, no bridge configuration and the default deadlines; tests
  // change the fields they are about before running it. Passing false for `tools_offered` also
  // turns the purpose into "compaction".
  DevinRoundInput input(NativeAccess access = NativeAccess::Workspace, bool tools_offered = true) {
    DevinRoundInput round;
    round.context.project_id = "project-1";
    round.context.project_folder = fake.project();
    round.context.provider_id = "devin-1";
    round.context.provider_name = "Devin";
    round.context.model_id = "swe-1";
    round.context.purpose = tools_offered ? "chat" : "compaction";
    round.context.chat_id = "chat-1";
    round.context.tools_offered = tools_offered;
    round.context.access = access;
    round.instructions = "Be careful.";
    round.messages = {{"user", "Fix the bug", {}}};
    round.command = fake.program().string();
    // The round gets its own copy of the fixture's token, and cancelled_round relies on the two
    // being linked: it cancels the fixture's one to stop the round.
    round.cancel = cancel;
    return round;
  }

  // Reads `host` when it is called, so a test that wants another approval behaviour must replace
  // `host` before this call.
  NativeDriverOutcome round(DevinRoundInput round_input) { return run(run_devin_round(std::move(round_input), host)); }

  // Runs the round, cancels it once `ready` holds for the fake's log.
  template <class Ready>
  NativeDriverOutcome cancelled_round(DevinRoundInput round_input, Ready ready) {
    // The lambda is a coroutine that captures by reference. Its closure is a temporary that lives
    // until run returns, so the captures stay valid for the whole wait; storing the task and
    // running it in a later statement would leave them dangling.
    return run([&]() -> Task<NativeDriverOutcome> {
      // Starts the round without waiting for its end, so that the polling below can go on beside
      // it.
      auto future = co_await common::async::testing::start_here(run_devin_round(std::move(round_input), host));
      const bool seen = co_await common::async::testing::eventually([&] { return ready(); });
      // A condition that is never met is reported but not fatal: the cancel below must still
      // happen, or the wait for the round could last as long as the script does. ASSERT would not
      // compile here either, as it uses a plain return.
      EXPECT_TRUE(seen) << "the fake never got there";
      cancel.cancel();
      co_return co_await common::async::testing::finish(future);
    }());
  }

  // The project path is put between the quotes without JSON escaping, which holds while the path
  // has no quote or backslash. `servers` is the ready JSON text of an array.
  std::string session_line(std::string_view servers = "[]") const {
    return R"({"jsonrpc":"2.0","id":"wrenhollow-2","method":"session/new","params":{"cwd":")" +
           fake.project().string() + R"(","mcpServers":)" + std::string(servers) + "}}";
  }

  testing::FakeDevin fake;
  std::shared_ptr<testing::RecordingNativeHost> host = std::make_shared<testing::RecordingNativeHost>();
  common::async::CancellationToken cancel;
};

// The ASSERT leaves this helper and not the calling test. A caller that must not go on after an
// unexpected success has to check the outcome itself, as EndsTheRoundWithItsText does.
void expect_failure(const NativeDriverOutcome& outcome, std::uint8_t kind, std::string_view text) {
  ASSERT_FALSE(outcome) << "the round succeeded with " << outcome->answer;
  EXPECT_EQ(outcome.error().kind, kind);
  EXPECT_EQ(outcome.error().message, text);
}

TEST_F(DevinRoundTest, AnswersWithTheStreamedTextAndAnEstimatedUsage) {
  // The steps are played in order before the answer. They mix text, thought, a tool call, a file
  // write and a usage update, so that the checks below can show which part of the outcome each one
  // ends up in.
  fake.control(json_object(R"({"methods":{"session/prompt":{"steps":[
      {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Thinking."}}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello "}}},
      {"update":{"sessionUpdate":"tool_call","toolCallId":"call-1","title":"Edit notes.txt","kind":"edit","status":"pending"}},
      {"writeFile":{"path":"notes.txt","text":"from devin"}},
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"wörld"}}},
      {"update":{"sessionUpdate":"usage_update","used":1200,"size":200000,"cost":{"amount":0.42,"currency":"USD"}}}
    ],"answer":{"result":{"stopReason":"end_turn"}}}}})"));
  const NativeDriverOutcome outcome = round(input());
  ASSERT_TRUE(outcome) << outcome.error().message;

  // The two message chunks are joined without a separator, although a tool call and a file write
  // came between them; the thought is kept apart from the answer.
  EXPECT_EQ(outcome->answer, "Hello wörld");
  EXPECT_EQ(outcome->thinking, "Thinking.");
  EXPECT_EQ(json_text(outcome->message), R"({"role":"assistant","content":"Hello wörld"})");
  ASSERT_TRUE(outcome->context_usage);
  // `used` and `size` come from the usage_update step. The cost in that same step does not show
  // here but in `usage.monetary` below.
  EXPECT_EQ(json_text(*outcome->context_usage), R"({"used":1200,"size":200000,"source":"ACP context occupancy"})");
  EXPECT_TRUE(outcome->earlier_usage.empty());

  ASSERT_TRUE(outcome->usage);
  const NativeUsageRecord& usage = *outcome->usage;
  // The pattern is a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b. The value differs on each run, so its form is checked here and its equality with
  // the outcome's id next.
  EXPECT_TRUE(std::regex_match(usage.request_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(usage.request_id, outcome->request_id);
  EXPECT_EQ(usage.provider_id, "devin-1");
  EXPECT_EQ(usage.provider_name, "Devin");
  EXPECT_EQ(usage.protocol, "devin-acp");
  EXPECT_EQ(usage.model_id, "swe-1");
  EXPECT_EQ(usage.purpose, "chat");
  EXPECT_TRUE(usage.estimated);
  EXPECT_EQ(usage.usage_kind, "request");
  EXPECT_EQ(usage.outcome, UsageOutcome::Completed);
  EXPECT_FALSE(usage.scope_id);
  EXPECT_FALSE(usage.partial);
  // Output: "Hello wörld" and "Thinking." are 11 and 9 UTF-16 units.
  const UsageEstimate expected =
      estimate_usage(bj::value(build_devin_prompt("Be careful.", {{"user", "Fix the bug", {}}})), 20);
  // The 20 given to the estimate is 11 + 9. The "ö" is one UTF-16 unit but two UTF-8 bytes, so
  // counting bytes would give 21. The input side is estimated from the same built prompt that the
  // round sends.
  EXPECT_EQ(usage.usage, bj::value(expected.usage));
  EXPECT_EQ(usage.notes, expected.notes);
  ASSERT_TRUE(usage.monetary);
  // The token counts are an estimate while the cost is the amount the program reported, so
  // `estimated` is true on the record and false in here.
  EXPECT_EQ(json_text(*usage.monetary),
            R"({"amountUsd":0.42,"currency":"USD","estimated":false,"source":"Devin ACP session cost"})");

  const auto lines = fake.stdin_lines();
  // Exactly three lines also means that Workspace access without an effort sends neither a mode
  // nor an option request. The ASSERT guards the indexing below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kInitializeLine);
  EXPECT_EQ(lines[1], session_line());
  // The instructions travel as a text block of their own, ahead of the conversation, and each
  // block starts with a heading line: the application's name for the instructions, the role for
  // the message.
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":"wrenhollow-3","method":"session/prompt","params":{"sessionId":"fake-session-1",)"
            R"("prompt":[{"type":"text","text":"Wrenhollow application instructions:\nBe careful."},)"
            R"({"type":"text","text":"user:\nFix the bug"}]}})");
  const auto start = fake.events("start");
  ASSERT_EQ(start.size(), 1u);
  // The model is chosen on the command line; none of the three protocol lines above carries it.
  EXPECT_EQ(json_text(start[0].at("argv")), R"(["acp","--model","swe-1"])");
  // The program is started in the same folder that session/new names as "cwd", which is why the
  // relative path of the writeFile step lands in the project.
  EXPECT_EQ(start[0].at("cwd").as_string(), fake.project().string());
  EXPECT_TRUE(fs::exists(fake.project() / "notes.txt"));

  // Four events come from six steps: the file write and the usage update reach the host as no
  // event of their own. The order is that of the script.
  std::vector<std::string> events;
  for (const auto& event : host->events()) events.push_back(json_text(bj::value(native_event_json(event))));
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"type":"thinking","delta":"Thinking."})",
          R"({"type":"delta","delta":"Hello "})",
          R"({"type":"activity","title":"Edit notes.txt","detail":"call-1","status":"pending","callId":"call-1"})",
          R"({"type":"delta","delta":"wörld"})",
      }));
}

// One way for the program to go wrong and the failure that must come of it. `name` becomes part of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct Misbehaviour {
  std::string name;
  // The fake's script. A "raw" answer is written as given, with {id} replaced by the request's id;
  // it serves for replies that a normal result could not express, such as a missing result or a
  // version written as 1.0.
  std::string control;
  std::uint8_t kind;
  std::string text;
  std::optional<UsageOutcome> usage;  // attached once the prompt was sent
};

// Must stay above the table: both are initialised at run time, in the order they are defined, and
// the table's rows copy this string.
const std::string kStopped(kDevinStoppedText);

// Rows that fail before session/prompt is sent carry no usage; from then on usage is attached,
// even when the program just exits. The version must be the integer 1, so 1.0, "1" and 2 are all
// refused. Terminal colour codes are removed from an error's message. OverLongLine is 8388609, one
// more than the 8388608 (8 MiB) that AFloodOfOutputAndALineAtTheLimitAreRead accepts.
const Misbehaviour kMisbehaviours[] = {
    {"Version1Point0", R"({"methods":{"initialize":{"answer":{"raw":"{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"protocolVersion\":1.0}}"}}}})",
     kProviderErrorProtocol, "This Devin CLI does not support ACP v1.", std::nullopt},
    {"VersionText", R"({"methods":{"initialize":{"answer":{"result":{"protocolVersion":"1"}}}}})", kProviderErrorProtocol,
     "This Devin CLI does not support ACP v1.", std::nullopt},
    {"Version2", R"({"methods":{"initialize":{"answer":{"result":{"protocolVersion":2}}}}})", kProviderErrorProtocol,
     "This Devin CLI does not support ACP v1.", std::nullopt},
    {"NoResult", R"({"methods":{"initialize":{"answer":{"raw":"{\"jsonrpc\":\"2.0\",\"id\":{id}}"}}}})",
     kProviderErrorProtocol, "Devin returned no protocol result.", std::nullopt},
    {"Error", R"({"methods":{"initialize":{"answer":{"error":{"code":-32000,"message":"\u001b[1mAuthentication required\u001b[0m"}}}}})",
     kProviderErrorRequest, "Authentication required", std::nullopt},
    {"ErrorWithoutMessage", R"({"methods":{"initialize":{"answer":{"raw":"{\"jsonrpc\":\"2.0\",\"id\":{id},\"error\":{\"code\":1}}"}}}})",
     kProviderErrorRequest, "Devin rejected this request.", std::nullopt},
    {"EmptySessionId", R"({"methods":{"session/new":{"answer":{"raw":"{\"jsonrpc\":\"2.0\",\"id\":{id},\"result\":{\"sessionId\":\"\"}}"}}}})",
     kProviderErrorProtocol, "Devin did not return a session ID.", std::nullopt},
    {"EarlyExit", R"({"startup":[{"exit":3}]})", kProviderErrorEnded, kStopped, std::nullopt},
    {"NonJsonLine", R"({"methods":{"session/prompt":{"steps":[{"nonJson":true}],"answer":{"never":true}}}})",
     kProviderErrorEnded, kStopped, UsageOutcome::Failed},
    {"OverLongLine", R"({"methods":{"session/prompt":{"steps":[{"longLine":8388609}],"answer":{"never":true}}}})",
     kProviderErrorEnded, kStopped, UsageOutcome::Failed},
    {"ExitDuringPrompt", R"({"methods":{"session/prompt":{"answer":{"exit":0}}}})", kProviderErrorEnded, kStopped,
     UsageOutcome::Failed},
    {"PromptRefused", R"({"methods":{"session/prompt":{"answer":{"error":{"code":-32603,"message":"Quota exceeded"}}}}})",
     kProviderErrorRequest, "Quota exceeded", UsageOutcome::Failed},
    {"CancelledByDevin", R"({"methods":{"session/prompt":{"answer":{"result":{"stopReason":"cancelled"}}}}})",
     kProviderErrorCancelled, "Devin cancelled this turn.", UsageOutcome::Cancelled},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const Misbehaviour& misbehaviour, std::ostream* out) { *out << misbehaviour.name; }

class DevinMisbehaviourTest : public DevinRoundTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(DevinMisbehaviourTest, EndsTheRoundWithItsText) {
  const Misbehaviour& c = GetParam();
  fake.control(json_object(c.control));
  const NativeDriverOutcome outcome = round(input());
  expect_failure(outcome, c.kind, c.text);
  // expect_failure cannot end this test, and a round that succeeded has no error to look into.
  if (outcome) return;
  // Compares presence in both directions: usage on a round that never sent its prompt is as wrong
  // as usage missing after it.
  ASSERT_EQ(outcome.error().usage.has_value(), c.usage.has_value());
  if (c.usage) {
    EXPECT_EQ(outcome.error().usage->outcome, *c.usage);
    EXPECT_EQ(outcome.error().usage->protocol, "devin-acp");
  }
}

INSTANTIATE_TEST_SUITE_P(Devin, DevinMisbehaviourTest, ::testing::ValuesIn(kMisbehaviours),
                         [](const auto& info) { return info.param.name; });

// Of the stop reasons tried in this file, "cancelled" fails the round (the CancelledByDevin case).
// Running out of tokens, or giving no reason at all, counts as a completed turn.
TEST_F(DevinRoundTest, OtherStopReasonsComplete) {
  // Taking each element as std::string makes the joining with + below possible; the list itself
  // holds plain character pointers.
  for (const std::string answer : {R"({"result":{"stopReason":"max_tokens"}})", R"({"result":{}})"}) {
    fake.control(json_object(R"({"methods":{"session/prompt":{"answer":)" + answer + "}}}"));
    const NativeDriverOutcome outcome = round(input());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->usage->outcome, UsageOutcome::Completed);
  }
}

// Waiting for the fake's "request" event makes sure that initialize has arrived before the stop.
// No session exists at that point, so there is no id to cancel: the initialize line stays the only
// one, and no usage is attached.
TEST_F(DevinRoundTest, CancelDuringInitializeSendsNoSessionCancel) {
  fake.control(json_object(R"({"methods":{"initialize":{"answer":{"never":true}}}})"));
  const NativeDriverOutcome outcome =
      cancelled_round(input(), [&] { return !fake.events("request").empty(); });
  expect_failure(outcome, kProviderErrorCancelled, "Stopped by you.");
  EXPECT_FALSE(outcome.error().usage);
  EXPECT_EQ(fake.stdin_lines(), std::vector<std::string>{std::string(kInitializeLine)});
}

TEST_F(DevinRoundTest, CancelDuringThePromptSendsSessionCancel) {
  // This file is never created, so the prompt stays open until the round is stopped.
  const fs::path never = fake.scratch() / "never";
  fake.control(json_object(R"({"methods":{"session/prompt":{"steps":[
      {"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Partial"}}},
      {"pauseUntil":")" + never.string() + R"("}]}}})"));
  // "paused" is logged after the text update was sent, so the stop falls in the middle of an
  // answer that has begun.
  const NativeDriverOutcome outcome = cancelled_round(input(), [&] { return !fake.events("paused").empty(); });
  expect_failure(outcome, kProviderErrorCancelled, "Stopped by you.");
  ASSERT_TRUE(outcome.error().usage);
  EXPECT_EQ(outcome.error().usage->outcome, UsageOutcome::Cancelled);
  const auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 4u);
  // The cancel is a notification: it has no id, takes no number from the request sequence and
  // expects no reply.
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"fake-session-1"}})");
  const auto cancels = fake.events("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(json_text(cancels[0].at("params")), R"({"sessionId":"fake-session-1"})");
}

TEST_F(DevinRoundTest, CancelWhileTheUserDecides) {
  // This host leaves the approval open until the round is cancelled. It is replaced before the
  // round starts because the round is handed whatever `host` holds then.
  host = std::make_shared<testing::RecordingNativeHost>(Approval::WaitForCancel);
  fake.control(json_object(R"({"methods":{"session/prompt":{"steps":[
      {"permission":{"toolCall":{"toolCallId":"t1","title":"Run tests","kind":"execute"},
        "options":[{"optionId":"ok","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}},
      {"pauseUntil":"/nonexistent/never"}]}}})"));
  const NativeDriverOutcome outcome = cancelled_round(input(NativeAccess::Ask), [&] { return !host->approvals().empty(); });
  expect_failure(outcome, kProviderErrorCancelled, "Stopped by you.");
  const auto replies = fake.events("permission-reply");
  ASSERT_EQ(replies.size(), 1u);
  // A stop while the question is open still answers the program, by selecting the reject option
  // "no". The session/cancel goes out as well, as the last check shows.
  EXPECT_EQ(json_text(replies[0].at("result")), R"({"outcome":{"outcome":"selected","optionId":"no"}})");
  EXPECT_EQ(fake.events("cancel").size(), 1u);
}

// A program that never stops writing cannot hold off a stop or the
// deadline: both are looked at before each line it sent, not only when its
// output runs dry.
constexpr std::string_view kEndlessFlood =
    R"({"methods":{"session/prompt":{"steps":[{"flood":{"count":100000000,"text":"x"}}],"answer":{"never":true}}}})";

TEST_F(DevinRoundTest, AProgramThatNeverStopsWritingIsStillStopped) {
  fake.control(json_object(kEndlessFlood));
  // More than 1000 delivered events show that the flood is well under way when the stop comes. The
  // script's answer never arrives, so the round cannot end by itself with this text.
  const NativeDriverOutcome outcome = cancelled_round(input(), [&] { return host->events().size() > 1000; });
  expect_failure(outcome, kProviderErrorCancelled, "Stopped by you.");
}

TEST_F(DevinRoundTest, AProgramThatNeverStopsWritingStillRunsIntoItsDeadline) {
  fake.control(json_object(kEndlessFlood));
  DevinRoundInput round_input = input();
  // Shortens the prompt's deadline alone; starting the program and opening the session keep their
  // usual time. The flood must end with the same text as a silent program.
  round_input.deadlines.prompt = std::chrono::seconds(1);
  expect_failure(round(std::move(round_input)), kProviderErrorProtocol,
                 "Devin did not finish the protocol request in time.");
}

// A program that stops reading its input while it keeps sending requests
// fills the input queue with refusals: they are dropped, not waited for,
// so a stop still ends the round.
TEST_F(DevinRoundTest, AProgramThatStopsReadingCannotHoldOffAStop) {
  // A program of its own takes the fake's place, so the fake's log stays empty and the test has to
  // follow the round through the host's events.
  const fs::path program = fake.scratch() / "deaf" / "devin";
  fs::create_directories(program.parent_path());
  // The script answers two requests, reads the prompt line and then never reads again, while its
  // 3000 requests each call for a refusal. It flushes each line because Python buffers output to a
  // pipe. The stream is a temporary, closed at the end of this statement, so the file is complete
  // before it is run.
  std::ofstream(program) << R"(#!/usr/bin/env python3
import json, sys, time
def answer(result):
    request = json.loads(sys.stdin.readline())
    print(json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}), flush=True)
answer({"protocolVersion": 1, "agentCapabilities": {"mcpCapabilities": {"http": True}}})
answer({"sessionId": "deaf-session"})
sys.stdin.readline()
for i in range(3000):
    print(json.dumps({"jsonrpc": "2.0", "id": i, "method": "fs/read_text_file", "params": {}}), flush=True)
print(json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "deaf-session",
      "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "sent"}}}}), flush=True)
time.sleep(600)
)";
  // A file made by std::ofstream has no execute permission, and the program could not be started
  // without it.
  fs::permissions(program, fs::perms::owner_all);
  DevinRoundInput round_input = input(NativeAccess::Workspace, false);
  round_input.command = program.string();
  // The text "sent" is written after the 3000 requests, and output is read in order. Once the host
  // sees it, the round has gone through all of them and the stop meets a full queue.
  const NativeDriverOutcome outcome = cancelled_round(std::move(round_input), [&] {
    for (const auto& event : host->events()) {
      const auto* delta = std::get_if<providers::native_event::Delta>(&event);
      if (delta && delta->delta == "sent") return true;
    }
    return false;
  });
  expect_failure(outcome, kProviderErrorCancelled, "Stopped by you.");
}

// Node and the SDK take a good half second to start, and CI runs many
// tests at once: the requests' deadline leaves room for that.
constexpr auto kShortDeadline = std::chrono::seconds(4);

// `succeeds` tells whether the round outlives the shortened request deadline; a case that does not
// must fail with the one deadline text.
struct DeadlineCase {
  std::string name;
  std::string control;
  bool succeeds;
};

const DeadlineCase kDeadlineCases[] = {
    {"InitializeUnanswered", R"({"methods":{"initialize":{"answer":{"never":true}}}})", false},
    // A numeric id is not the request's: the request runs into its deadline.
    {"NumericId", R"({"methods":{"initialize":{"answer":{"raw":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}"}}}})",
     false},
    // Updates do not extend a deadline.
    {"BusyButUnanswered", R"({"methods":{"session/new":{"steps":[
        {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"."}}},{"sleep":1500},
        {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"."}}},{"sleep":1500},
        {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"."}}},{"sleep":1500},
        {"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"."}}},{"sleep":1500}],
        "answer":{"never":true}}}})", false},
    // The prompt has a deadline of its own, far beyond the others'.
    {"SlowPrompt", R"({"methods":{"session/prompt":{"steps":[{"sleep":5000}]}}})", true},
};

void PrintTo(const DeadlineCase& deadline, std::ostream* out) { *out << deadline.name; }

class DevinDeadlineTest : public DevinRoundTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DevinDeadlineTest, RunsFromTheRequestAndIsNotExtended) {
  fake.control(json_object(GetParam().control));
  DevinRoundInput round_input = input();
  // Covers the requests before the prompt. `deadlines.prompt` keeps its default, which is what
  // lets SlowPrompt pass.
  round_input.deadlines.request = kShortDeadline;
  const NativeDriverOutcome outcome = round(std::move(round_input));
  if (GetParam().succeeds) {
    EXPECT_TRUE(outcome) << outcome.error().message;
  } else {
    expect_failure(outcome, kProviderErrorProtocol, "Devin did not finish the protocol request in time.");
  }
}

INSTANTIATE_TEST_SUITE_P(Devin, DevinDeadlineTest, ::testing::ValuesIn(kDeadlineCases),
                         [](const auto& info) { return info.param.name; });

// The 300 milliseconds apply to the prompt alone, so the slow start of the program does not use
// them up. Since the prompt was sent, the failure carries usage, marked Failed and not Cancelled.
TEST_F(DevinRoundTest, APromptPastItsDeadlineFailsWithItsUsage) {
  fake.control(json_object(R"({"methods":{"session/prompt":{"answer":{"never":true}}}})"));
  DevinRoundInput round_input = input();
  round_input.deadlines.prompt = std::chrono::milliseconds(300);
  const NativeDriverOutcome outcome = round(std::move(round_input));
  expect_failure(outcome, kProviderErrorProtocol, "Devin did not finish the protocol request in time.");
  ASSERT_TRUE(outcome.error().usage);
  EXPECT_EQ(outcome.error().usage->outcome, UsageOutcome::Failed);
}

// A member without surrounding braces, to be put after "sessionId" in a session/new result.
constexpr std::string_view kModes =
    R"("modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"plan","name":"Plan"}]})";

// The mode is switched after session/new, which lists the modes and gives the session id, and
// before the prompt, so that no work starts in the default mode. The extra request moves the
// prompt from id 3 to id 4.
TEST_F(DevinRoundTest, ReadAccessSwitchesToThePlanMode) {
  fake.control(json_object(R"({"methods":{"session/new":{"answer":{"result":{"sessionId":"s-9",)" +
                           std::string(kModes) + "}}}}}"));
  ASSERT_TRUE(round(input(NativeAccess::Read)));
  auto lines = fake.stdin_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":"wrenhollow-3","method":"session/set_mode","params":{"sessionId":"s-9","modeId":"plan"}})");
  EXPECT_TRUE(lines[3].starts_with(R"({"jsonrpc":"2.0","id":"wrenhollow-4","method":"session/prompt",)"));

  // The plan mode is on offer here too, yet nothing is sent for it: the three lines are
  // initialize, session/new and the prompt.
  for (const NativeAccess access : {NativeAccess::Ask, NativeAccess::Workspace, NativeAccess::Full}) {
    fake.control(json_object(R"({"methods":{"session/new":{"answer":{"result":{"sessionId":"s-9",)" +
                             std::string(kModes) + "}}}}}"));
    ASSERT_TRUE(round(input(access)));
    lines = fake.stdin_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[2].starts_with(R"({"jsonrpc":"2.0","id":"wrenhollow-3","method":"session/prompt",)"));
  }

  // Without a plan mode a Read round fails instead of running in the default mode. It stops after
  // session/new: two lines, no prompt and therefore no usage.
  fake.control(json_object(R"({"methods":{"session/new":{"answer":{"result":{"sessionId":"s-9","modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"}]}}}}}})"));
  const NativeDriverOutcome outcome = round(input(NativeAccess::Read));
  expect_failure(outcome, kProviderErrorInvalid,
                 "This Devin CLI does not advertise a read-only plan mode. Use Ask before changes or Full access.");
  EXPECT_FALSE(outcome.error().usage);
  EXPECT_EQ(fake.stdin_lines().size(), 2u);
}

TEST_F(DevinRoundTest, TheEffortIsSetWhenTheFirstEffortOptionOffersIt) {
  // The first option offers "high" but is the model choice and must be passed over. The second is
  // the effort option that counts. The third also concerns effort, but comes later and must not be
  // consulted.
  const std::string options = R"("configOptions":[
      {"id":"model","name":"Model","type":"select","currentValue":"swe-1","options":[{"value":"high","name":"Not effort"}]},
      {"id":"effort-x","name":"Effort","category":"thought_level","type":"select","currentValue":"low",
       "options":[{"value":"low","name":"Low"},{"value":"high","name":"High"}]},
      {"id":"reasoning_effort","name":"Reasoning","type":"select","currentValue":"max","options":[{"value":"max","name":"Max"}]}])";
  struct Case {
    std::optional<std::string> effort;
    std::string set_line;  // empty: none sent
  };
  // "high" is offered by effort-x and is set there. "max" is offered only by the later
  // reasoning_effort option, so nothing is sent and the round goes on without it. No effort asks
  // for nothing.
  const Case cases[] = {
      {"high",
       R"({"jsonrpc":"2.0","id":"wrenhollow-3","method":"session/set_config_option","params":{"sessionId":"fake-session-1","configId":"effort-x","value":"high"}})"},
      {"max", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effort.value_or("none"));
    fake.control(json_object(R"({"methods":{"session/new":{"answer":{"result":{"sessionId":"fake-session-1",)" +
                             options + "}}}}}"));
    DevinRoundInput round_input = input();
    round_input.effort = c.effort;
    ASSERT_TRUE(round(std::move(round_input)));
    const auto lines = fake.stdin_lines();
    // Three lines are initialize, session/new and the prompt. A set line makes it four and stands
    // at index 2, before the prompt, so that it applies to this turn.
    ASSERT_EQ(lines.size(), c.set_line.empty() ? 3u : 4u);
    if (!c.set_line.empty()) {
      EXPECT_EQ(lines[2], c.set_line);
    }
  }
}

// The second step asks to read a file, which the initialize line declared unsupported
// ("readTextFile":false). It must be refused with -32601, JSON-RPC's "method not found", without
// failing the round.
TEST_F(DevinRoundTest, PermissionsAndOtherRequestsThroughTheSdk) {
  const std::string control = R"({"methods":{"session/prompt":{"steps":[
      {"permission":{"toolCall":{"toolCallId":"t1","title":"Edit main.c","kind":"edit"},
        "options":[{"optionId":"ok","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}},
      {"request":{"method":"fs/read_text_file","params":{"sessionId":"fake-session-1","path":"/etc/hostname"}}}]}}})";
  struct Case {
    Approval approval;
    bool tools_offered;
    std::string option;
    std::size_t asked;
  };
  // A round without tools (a compaction) rejects every permission unasked.
  const Case cases[] = {{Approval::Approve, true, "ok", 1}, {Approval::Decline, true, "no", 1},
                        {Approval::Approve, false, "no", 0}};
  for (const Case& c : cases) {
    // A new host for each case, so that the count of approvals belongs to this round alone.
    host = std::make_shared<testing::RecordingNativeHost>(c.approval);
    fake.control(json_object(control));
    ASSERT_TRUE(round(input(NativeAccess::Workspace, c.tools_offered)));
    EXPECT_EQ(host->approvals().size(), c.asked);
    const auto permission = fake.events("permission-reply");
    ASSERT_EQ(permission.size(), 1u);
    EXPECT_EQ(json_text(permission[0].at("result")),
              R"({"outcome":{"outcome":"selected","optionId":")" + c.option + "\"}}");
    // Checks the reply as it was written and not just its parsed result: the program's id 0 must
    // come back as the number 0, neither quoted nor taken for a missing id.
    EXPECT_EQ(std::string_view(permission[0].at("line").as_string()),
              R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":")" + c.option + "\"}}}");
    const auto refused = fake.events("request-reply");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(json_text(refused[0].at("error")), R"({"code":-32601,"message":"Client capability not advertised"})");
  }
}

// Each key under "mcpServers" becomes a server's name, and its headers object becomes a list of
// name and value pairs in the file's order. "second" has neither a type nor headers and comes out
// as "http" with an empty list.
TEST_F(DevinRoundTest, TheBridgeConfigurationBecomesTheMcpServers) {
  const fs::path config = fake.scratch() / "bridge.json";
  testing::write_file(config, R"({"mcpServers":{
      "brackmoor-project-work":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer abc","X-Two":"2"}},
      "second":{"url":"http://127.0.0.1:9/other"}}})");
  // An empty script leaves the fake to its default answers, which include the HTTP MCP support
  // that a round with a bridge requires.
  fake.control({});
  DevinRoundInput round_input = input();
  round_input.mcp_config_path = config;
  ASSERT_TRUE(round(std::move(round_input)));
  EXPECT_EQ(fake.stdin_lines().at(1),
            session_line(R"([{"type":"http","name":"brackmoor-project-work","url":"http://127.0.0.1:9/mcp",)"
                         R"("headers":[{"name":"Authorization","value":"Bearer abc"},{"name":"X-Two","value":"2"}]},)"
                         R"({"type":"http","name":"second","url":"http://127.0.0.1:9/other","headers":[]}])"));

  struct Case {
    std::string name;
    std::string control;
    fs::path config;
    std::uint8_t kind;
    std::string text;
  };
  testing::write_file(fake.scratch() / "broken.json", R"({"mcpServers":)");
  // The first two cases use the valid configuration, so the missing capability alone can fail
  // them. In all three the text must match exactly.
  const Case cases[] = {
      {"no http support",
       R"({"methods":{"initialize":{"answer":{"result":{"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":false}}}}}}})",
       config, kProviderErrorProtocol, "Update Devin CLI to a version with ACP HTTP MCP support to use Wrenhollow tools."},
      {"no capabilities", R"({"methods":{"initialize":{"answer":{"result":{"protocolVersion":1}}}}})", config,
       kProviderErrorProtocol, "Update Devin CLI to a version with ACP HTTP MCP support to use Wrenhollow tools."},
      {"missing file", "{}", fake.scratch() / "missing.json", kProviderErrorInvalid,
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.control(json_object(c.control));
    round_input = input();
    round_input.mcp_config_path = c.config;
    expect_failure(round(std::move(round_input)), c.kind, c.text);
    // The one line is initialize: the failure comes before a session is opened, whether the cause
    // is the program's capabilities or the file.
    EXPECT_EQ(fake.stdin_lines().size(), 1u);
  }
  fake.control({});
  round_input = input();
  round_input.mcp_config_path = fake.scratch() / "broken.json";
  const NativeDriverOutcome broken = round(std::move(round_input));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, kProviderErrorInvalid);
  // For malformed JSON the kind is fixed but the wording is not, so the test asks for no more than
  // some message.
  EXPECT_FALSE(broken.error().message.empty());

  // Without a bridge the capability is not looked at.
  fake.control(json_object(R"({"methods":{"initialize":{"answer":{"result":{"protocolVersion":1}}}}})"));
  EXPECT_TRUE(round(input()));
}

// Looks the process up in Linux's /proc. No stat file means it has ended and been collected; state
// Z is a zombie, which has ended but not been collected by its parent, and counts as gone too.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program's name stands in parentheses and may itself hold spaces or a ")", so the last one
  // is searched for. In "123 (a) b) Z 1" it is at index 9, and the state letter is at 9 + 2 = 11.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The round itself succeeds here: the whole process group must be stopped after a normal answer
// too, not just after a cancel or a failure.
TEST_F(DevinRoundTest, TheProgramsGroupIsStoppedWithAGrandchildThatIgnoresSigterm) {
  fake.control(json_object(R"({"methods":{"session/prompt":{"steps":[{"grandchild":{"holdOutput":true}}]}}})"));
  ASSERT_TRUE(round(input()));
  const auto grandchild = fake.events("grandchild");
  ASSERT_EQ(grandchild.size(), 1u);
  const int pid = static_cast<int>(grandchild[0].at("pid").to_number<std::int64_t>());
  // Polls with a time bound, because the grandchild's end may show in /proc a little after the
  // round has returned.
  const bool gone = run([&]() -> Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return process_gone(pid); });
  }());
  EXPECT_TRUE(gone) << "grandchild " << pid << " outlived the round";
  // Cleans up after a failed check, so that a process which ignores SIGTERM does not stay behind
  // on the machine.
  if (!gone) ::kill(pid, SIGKILL);
}

// The 20000 updates must arrive one by one, neither merged nor dropped, hence as many events as
// letters. The line of exactly 8388608 is accepted and adds nothing to the answer or the events.
TEST_F(DevinRoundTest, AFloodOfOutputAndALineAtTheLimitAreRead) {
  fake.control(json_object(
      R"({"methods":{"session/prompt":{"steps":[{"flood":{"count":20000,"text":"x"}},{"longLine":8388608}]}}})"));
  const NativeDriverOutcome outcome = round(input());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->answer, std::string(20000, 'x'));
  EXPECT_EQ(host->events().size(), 20000u);
}

TEST_F(DevinRoundTest, LaunchFailuresAttachNoUsage) {
  const fs::path bad = fake.scratch() / "bad" / "devin";
  fs::create_directories(bad.parent_path());
  // Starts like an ELF file but is not one, so the system refuses to run it with error 8. The
  // literal is split because the E would otherwise be read as a further hex digit of \x7f. The
  // explicit length, 1 + 14 = 15, is that of the joined text.
  testing::write_file(bad, std::string("\x7f" "ELF not really", 15), fs::perms::owner_all);
  struct Case {
    std::string command;
    std::uint8_t kind;
    std::string text;
  };
  // A relative command is an invalid setting and is refused as such; the two absolute paths fail
  // as launches, one because the file cannot be run and one because it does not exist.
  const Case cases[] = {
      {bad.string(), kProviderErrorLaunch, "Could not start Devin: Exec format error (os error 8)"},
      {"bin/devin", kProviderErrorInvalid, "Choose the absolute path to your installed official devin executable."},
      {(fake.scratch() / "none" / "devin").string(), kProviderErrorLaunch,
       "Devin CLI was not found. Install the official CLI, run devin auth login, then discover models."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    DevinRoundInput round_input = input();
    round_input.command = c.command;
    const NativeDriverOutcome outcome = round(std::move(round_input));
    expect_failure(outcome, c.kind, c.text);
    if (!outcome) {
      EXPECT_FALSE(outcome.error().usage);
    }
  }
  // The session's "cwd" is text: a folder that is not UTF-8 starts nothing.
  DevinRoundInput round_input = input();
  // The byte 0xFF cannot occur in UTF-8. The failure must name the path's text and not a missing
  // folder, although this folder was never created.
  round_input.context.project_folder = fake.scratch() / "\xff";
  expect_failure(round(std::move(round_input)), kProviderErrorInvalid,
                 "The project folder's path is not valid UTF-8 text.");
  // The command is the working fake again, so an empty "start" log shows that the check comes
  // before the program is launched.
  EXPECT_TRUE(fake.events("start").empty());
}

// A round abandoned at its await point (its caller lost a race) is never
// stopped by itself: dropping it must still end the program.
TEST_F(DevinRoundTest, AnAbandonedRoundKillsTheProgram) {
  fake.control(json_object(R"({"methods":{"session/prompt":{"steps":[{"pauseUntil":"/nonexistent/never"}]}}})"));
  // A token apart from the fixture's `cancel`: the round is not told to stop, and
  // run_until_cancelled merely drops it. This leaves the ending of the program to the destruction
  // of the round.
  common::async::CancellationToken abandon;
  const std::optional<NativeDriverOutcome> outcome = run([&]() -> Task<std::optional<NativeDriverOutcome>> {
    auto future = co_await common::async::testing::start_here(
        common::async::run_until_cancelled(abandon, run_devin_round(input(), host)));
    const bool paused = co_await common::async::testing::eventually([&] { return !fake.events("paused").empty(); });
    EXPECT_TRUE(paused);
    abandon.cancel();
    co_return co_await common::async::testing::finish(future);
  }());
  // Empty because the wrapper was cancelled before the round had a result. An outcome here would
  // mean that the round had ended in the ordinary way.
  EXPECT_FALSE(outcome);
  const auto start = fake.events("start");
  ASSERT_EQ(start.size(), 1u);
  const int pid = static_cast<int>(start[0].at("pid").to_number<std::int64_t>());
  // The round no longer exists at this point, so the loop is run again just to poll for the end of
  // the program.
  const bool gone = run([&]() -> Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return process_gone(pid); });
  }());
  EXPECT_TRUE(gone) << "the fake Devin outlived its abandoned round";
}


// server-everything over streamable HTTP on a loopback port, standing in
// for the project MCP bridge that the fake's MCP calls reach; its group is
// killed with the Child. Its output stays open: it writes there again.
struct EverythingServer {
  std::optional<common::os::Child> child;
  std::optional<common::os::Child::Pipe> output;
};

// Returns the server's URL, or an empty string if node could not be started. `server` is held by
// reference and must outlive this coroutine. The child is stored there before the wait, so a start
// that is cut off by a timeout still leaves it with an owner.
Task<std::string> start_everything_server(EverythingServer& server) {
  const fs::path peers = fs::absolute(common::testing::source_file("tests/peers"));
  common::os::SpawnOptions options;
  options.program = "node";
  options.args = {"--import", "./loopback_listen.mjs",
                  "node_modules/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"};
  options.stdout_mode = common::os::Stdio::Pipe;
  // Port 0 lets the system pick a free port, so tests that run at the same time do not collide.
  // The real number is then known only from the server's output.
  options.set_environment = {{"PORT", "0"}};
  // The relative paths in `args` are resolved from this folder.
  options.working_directory = peers;
  auto child = common::os::Child::spawn(co_await boost::asio::this_coro::executor, options);
  if (!child) co_return std::string();
  server.output = child->take_stdout();
  server.child.emplace(std::move(*child));
  // The preload announces "PORT <n> PID <p>" once the server listens.
  std::string text;
  char buffer[512];
  // Ends with the announced port or, if the output closes first, with the exception that Asio
  // throws from an awaited read.
  for (;;) {
    const auto port = text.find("PORT ");
    // A read may end in the middle of the number, so the line break is awaited as well. After
    // "PORT 43" the loop reads on; with "21 PID 7" and a line break added, the port is 4321.
    if (port != std::string::npos && text.find('\n', port) != std::string::npos) {
      // The 5 skips "PORT " and std::stoi stops at the space before "PID".
      co_return "http://127.0.0.1:" + std::to_string(std::stoi(text.substr(port + 5))) + "/mcp";
    }
    text.append(buffer, co_await server.output->async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable));
  }
}

TEST_F(DevinRoundTest, TheFakeCallsTheMcpServerOfItsSession) {
  // Declared ahead of the round and kept to the end of the test, as the fake calls this server
  // while the prompt is being played.
  EverythingServer server;
  // A timeout gives an empty optional, which value_or turns into the same empty text as a failed
  // start; the check below covers both.
  const std::string url = run(common::async::with_timeout(start_everything_server(server),
                                                          common::async::testing::kWaitBound))
                              .value_or("");
  ASSERT_FALSE(url.empty()) << "server-everything did not listen";
  const fs::path config = fake.scratch() / "bridge.json";
  testing::write_file(config, R"({"mcpServers":{"brackmoor-project-work":{"type":"http","url":")" + url +
                                  R"(","headers":{"Authorization":"Bearer token-1"}}}})");
  fake.control(json_object(R"({"methods":{"session/prompt":{"steps":[{"mcp":[
      {"method":"tools/list"},
      {"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}},
      {"method":"prompts/get","params":{"name":"simple-prompt"}}]}]}}})"));
  DevinRoundInput round_input = input();
  round_input.mcp_config_path = config;
  ASSERT_TRUE(round(std::move(round_input)));

  const auto initialized = fake.events("mcp-initialized");
  ASSERT_EQ(initialized.size(), 1u);
  // This is the version agreed between the fake's MCP client and server-everything, not one the
  // round chooses. It has to be adjusted when the two settle on another.
  EXPECT_EQ(initialized[0].at("protocolVersion"), "2025-11-25");
  const auto results = fake.events("mcp-result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("method"), "tools/list");
  EXPECT_TRUE(results[0].at("result").at("tools").is_array());
  EXPECT_EQ(json_text(results[1].at("result")), R"({"content":[{"type":"text","text":"Echo: hi"}]})");
  EXPECT_EQ(results[2].at("method"), "prompts/get");
  // The prompt's content belongs to the server; what matters here is that the call was answered
  // with a result.
  EXPECT_TRUE(results[2].contains("result"));
}

}  // namespace
}  // namespace brackmoor::providers
