/*
 * Checks what happens to a tool call once it is dispatched: its arguments are validated, it goes
 * to a built-in tool or to the registry's scripted family, and its result is recorded and shaped
 * into the reply. An ordinary success is stored under an id, shown as a running and a completed
 * activity, passed to the loop guard and wrapped with its `savedResult`. Refusals, pages of saved
 * results, known failing commands, clipped replies and captured images leave that path at
 * different points. Tests add a tool to the turn, and to the family when it must really run, then
 * script the hooks, call, and compare the reply with the message and the logs.
 */
#include "app-core/turn/tool_calls.h"

#include "app-core/core/locked_steps.h"
#include "app-core/tools/builtin_tools.h"
#include "app-core/turn/tests/support/tool_call_test.h"
#include "common/async/oneshot.h"
#include "common/json/json.h"
#include "common/text/ids.h"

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

class DispatchTest : public ToolCallTest {};

TEST_F(DispatchTest, BadCallsAreRefusedWithTheirTextsBeforeAnythingRuns) {
  // Offered on the turn but not by the family, because the refusal under test comes before any
  // dispatch.
  turn->tools.push_back(ScriptedTools::definition("run_command"));
  turn->tools.push_back(bj::object{{"name", "no_schema"}, {"description", "x"}});
  struct Case {
    const char* name;
    const char* arguments;
    const char* error;
  };
  // Blank arguments count as an empty object, so "   " is refused for the missing `resultId` and
  // not as bad JSON. The command text is trimmed before it is compared with tool names. The
  // thirteen plan steps fit the schema and are refused by the tool's own limit of twelve, while
  // the status "done" already fails the schema.
  const Case cases[] = {
      {"list_file_changes", "{",
       "Invalid arguments for list_file_changes: expected a valid JSON object. No tool was executed. Correct the "
       "arguments using the tool schema and call it again; continue the current task without repeating completed "
       "work."},
      {"list_file_changes", "[1]",
       "Invalid arguments for list_file_changes: expected a JSON object, not null, an array, or a primitive. No tool "
       "was executed. Correct the arguments using the tool schema and call it again."},
      {"list_file_changes", "null",
       "Invalid arguments for list_file_changes: expected a JSON object, not null, an array, or a primitive. No tool "
       "was executed. Correct the arguments using the tool schema and call it again."},
      {"list_file_changes", R"({"path":5})",
       "Invalid arguments for list_file_changes: arguments.path must match type \"string\". No tool was executed. "
       "Correct the arguments using the tool schema and call it again."},
      {"list_file_changes", R"({"extra":1})",
       "Invalid arguments for list_file_changes: arguments.extra is not allowed. No tool was executed. Correct the "
       "arguments using the tool schema and call it again."},
      {"read_tool_result", "   ",
       "Invalid arguments for read_tool_result: arguments.resultId is required. No tool was executed. Correct the "
       "arguments using the tool schema and call it again."},
      {"no_schema", "{}",
       "Invalid arguments for no_schema: arguments has no valid tool schema. No tool was executed. Correct the "
       "arguments using the tool schema and call it again."},
      {"write_file", "{}", "This tool is not available in the current project and access mode."},
      {"run_command", R"({"command":"  list_file_changes "})",
       "That is a tool name, not a shell command. Invoke the named tool directly."},
      {"update_plan", R"({"steps":[)"
                      R"({"step":"a","status":"pending"},{"step":"a","status":"pending"},{"step":"a","status":"pending"},)"
                      R"({"step":"a","status":"pending"},{"step":"a","status":"pending"},{"step":"a","status":"pending"},)"
                      R"({"step":"a","status":"pending"},{"step":"a","status":"pending"},{"step":"a","status":"pending"},)"
                      R"({"step":"a","status":"pending"},{"step":"a","status":"pending"},{"step":"a","status":"pending"},)"
                      R"({"step":"a","status":"pending"}]})",
       "Supply up to 12 valid plan steps."},
      {"update_plan", R"({"steps":[{"step":"a","status":"done"}]})",
       "Invalid arguments for update_plan: arguments.steps[0].status must be one of "
       "[\"pending\",\"in_progress\",\"completed\"]. No tool was executed. Correct the arguments using the tool "
       "schema and call it again."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.name) + " " + test.arguments);
    EXPECT_EQ(call(test.name, test.arguments), json::to_string(bj::object{{"error", test.error}}));
  }
  // Neither a family call nor a stored result may exist after the whole table, so a refusal that
  // came too late would show here.
  EXPECT_TRUE(family->calls().empty());
  EXPECT_TRUE(stored_tools().empty());
}

TEST_F(DispatchTest, ToolsNoRowServesGoToTheRegistry) {
  // Without the subagents unit nothing in the core serves the agent tools:
  // their calls reach the registry like any family's.
  turn->subagents_enabled = true;
  // Uses the real catalogue, filtered with subagents enabled, so that the agent tools are on the
  // turn. Otherwise the calls would be refused as unavailable and never reach the registry.
  turn->tools = filter_turn_tools(build_builtin_tool_catalog(),
                                  TurnToolFilter{.subagents_enabled = true, .access = "workspace"});
  family->on_call = [](const std::string& name, const bj::value&) -> Result<ToolOutcome> {
    // The error repeats the tool's name, so the reply proves both that the registry was reached
    // and that it got the right name.
    return std::unexpected(CoreError::invalid("registry: " + name));
  };
  const std::pair<const char*, const char*> calls[] = {{"agent_list", "{}"}, {"agent_stop", R"({"id":"j"})"}};
  for (const auto& [name, arguments] : calls) {
    EXPECT_EQ(call(name, arguments), R"({"error":"registry: )" + std::string(name) + R"("})") << name;
  }
  ASSERT_EQ(family->calls().size(), 2u);
  EXPECT_EQ(family->calls()[1].name, "agent_stop");
}

TEST_F(DispatchTest, AStoredResultIsWrappedRecordedAndShown) {
  const std::string reply = call("list_file_changes", "{}");
  // The 14 characters are the length of `{"changes":[]}`, the bare output, not of the wrapped
  // reply.
  EXPECT_EQ(reply, R"({"savedResult":{"id":"r1","characters":14,"truncated":false},"output":{"changes":[]}})");
  EXPECT_EQ(activities(), (std::vector<std::string>{"list_file_changes:running", "list_file_changes:completed"}));
  const Message message = message_of(*core, "a1");
  // The second activity is the completed one and carries the result id. The first, the running
  // one, carries the arguments as its detail.
  EXPECT_EQ((*message.activities)[1].at("resultId"), bj::value("r1"));
  EXPECT_EQ((*message.activities)[0].at("detail"), bj::value("{}"));
  ASSERT_TRUE(message.tool_results);
  EXPECT_EQ((*message.tool_results)[0].at("id"), bj::value("r1"));
  const auto calls = neighbours->calls();
  // The guard is given the bare result without the `savedResult` wrapper. The wrapper's id changes
  // from call to call, so with it two equal results would never compare as equal.
  EXPECT_NE(std::find(calls.begin(), calls.end(), R"(loop:list_file_changes:{}:{"changes":[]})"), calls.end());
}

TEST_F(DispatchTest, APageOfASavedResultIsNeitherStoredNorWrapped) {
  // Echoes what it was given, so the reply shows that the chat id came from the turn and the
  // offset from the model's arguments.
  host->tool_results.on_read_tool_result = [](const std::string& id, const std::string& chat_id,
                                              const bj::object& args) -> Result<bj::value> {
    return bj::value(bj::object{{"id", id}, {"chat", chat_id}, {"offset", args.at("offset")}, {"content", "abc"}});
  };
  EXPECT_EQ(call("read_tool_result", R"({"resultId":"r9","offset":3})"),
            R"({"id":"r9","chat":"c1","offset":3,"content":"abc"})");
  // A page is already part of a stored result. Storing it again would give each read a new id and
  // fill the list with copies. The activities are still shown, but without a reference on the
  // message.
  EXPECT_TRUE(stored_tools().empty());
  EXPECT_EQ(activities(), (std::vector<std::string>{"read_tool_result:running", "read_tool_result:completed"}));
  EXPECT_FALSE(message_of(*core, "a1").tool_results);
}

TEST_F(DispatchTest, UpdatePlanKeepsTwelveStepsOnTheMessage) {
  std::string steps;
  // Twelve steps is the largest plan accepted; thirteen are refused in the table of bad calls. The
  // comma goes before each step but the first.
  for (int i = 0; i < 12; ++i) steps += std::string(i ? "," : "") + R"({"step":"s","status":"pending"})";
  const std::string reply = call("update_plan", R"({"steps":[)" + steps + "]}");
  EXPECT_EQ(json::parse(reply)->at("output"), parse(R"({"saved":true})"));
  EXPECT_EQ(message_of(*core, "a1").extra.at("plan").as_array().size(), 12u);
}

TEST_F(DispatchTest, FamilyCallsGetTheTurnsContextAndTheirStatusFromTheResult) {
  family->offered.push_back(ScriptedTools::definition("probe"));
  turn->tools.push_back(ScriptedTools::definition("probe"));
  // The setting is written before the first call, because the context checked below is the one
  // handed to that call.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings["git"] = parse(R"({"enabled":true})"); });
  bj::value next;
  // Captures `next` by reference, so each case changes the result by assigning to it, without a
  // new hook.
  family->on_call = [&](const std::string&, const bj::value&) -> Result<ToolOutcome> {
    return ToolOutcome{.result = next, .image = std::nullopt};
  };
  struct Case {
    const char* result;
    const char* status;
  };
  // An empty string or false under "error" counts as no error, but the number 0 counts as one.
  // Status names are matched with their case: "running" keeps the activity running, while
  // "Running" is an unknown status and ends as completed. A result that is no object has nothing
  // to inspect and is completed too.
  const Case cases[] = {
      {R"({"error":""})", "completed"},          {R"({"error":false})", "completed"},
      {R"({"error":0})", "failed"},              {R"({"isError":true})", "failed"},
      {R"({"status":"timed-out"})", "failed"},   {R"({"status":"stopped"})", "failed"},
      {R"({"status":"running"})", "running"},    {R"({"status":"Running"})", "completed"},
      {R"("plain text")", "completed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.result);
    next = parse(test.result);
    call("probe", R"({"a":1})");
    EXPECT_EQ(activities().back(), std::string("probe:") + test.status);
  }
  const auto calls = family->calls();
  ASSERT_FALSE(calls.empty());
  const ToolCallContext& context = calls[0].context;
  EXPECT_EQ(calls[0].arguments, parse(R"({"a":1})"));
  EXPECT_EQ(context.scope.chat_id, "c1");
  EXPECT_EQ(context.scope.project_path, data.path().string());
  EXPECT_EQ(context.scope.access, "workspace");
  EXPECT_TRUE(context.scope.git_enabled);
  EXPECT_EQ(context.message_id, "a1");
  EXPECT_EQ(context.model.model.id, "m1");
  // The context was captured during a call that has long ended. Its cancel handle still belongs to
  // the turn's scope, so a tool that works on in the background learns of a later stop.
  cancel_with_reason(turn->cancel, "stop");
  EXPECT_TRUE(is_cancelled(context.cancel));
}

TEST_F(DispatchTest, AFamilysEventsAndApprovalsReachTheTurn) {
  family->offered.push_back(ScriptedTools::definition("probe"));
  turn->tools.push_back(ScriptedTools::definition("probe"));
  family->on_call = [](const std::string&, const bj::value&) -> Result<ToolOutcome> {
    return ToolOutcome{.result = bj::object(), .image = std::nullopt};
  };
  call("probe", "{}");
  // A copy of the context, used after the call has returned: its event and approval channels must
  // still reach the turn.
  const ToolCallContext context = family->calls()[0].context;
  context.emit_event->emit_event(parse(R"({"type":"delta","delta":"from a tool"})"));
  EXPECT_EQ(message_of(*core, "a1").content, "from a tool");
  neighbours->on_approval = [](bj::object request, CancelHandle) -> Task<bool> {
    co_return request.at("chatId") == bj::value("c1");
  };
  // The family asks with chat c9 and the hook approves just c1, so the approval succeeds because
  // the turn put its own chat id into the request.
  EXPECT_TRUE(run(context.request_approval->request_approval(parse(R"({"title":"t","chatId":"c9"})").as_object(),
                                                             new_cancel_scope())));
}

TEST_F(DispatchTest, EveryRecordOfACallNamesItSoCallsEndingInReverseOrderStayApart) {
  family->offered.push_back(ScriptedTools::definition("read_file"));
  turn->tools.push_back(ScriptedTools::definition("read_file"));
  // The call for a.txt asks for an approval and is held open until b.txt's ends.
  auto channel = common::async::make_oneshot<bool>();
  // Runs inside the call before its answer. The captured channel is used after a suspension, so it
  // must outlive the call, which is why both calls are finished before the test goes on.
  family->before_answer = [&channel](const bj::value& args, const ToolCallContext& context) -> Task<void> {
    // Calls for other paths return at once, which lets b.txt finish while a.txt is held.
    if (args.at("path") != bj::value("a.txt")) co_return;
    // Named first: g++ 12 cannot take a braced list of literals inside a coroutine.
    bj::object request;
    request["title"] = "Read a.txt";
    (void)co_await context.request_approval->request_approval(std::move(request), context.cancel);
    (void)co_await channel.second.receive();
  };
  family->on_call = [](const std::string&, const bj::value& args) -> Result<ToolOutcome> {
    return ToolOutcome{.result = bj::object{{"content", args.at("path")}}, .image = std::nullopt};
  };
  std::vector<bj::object> approvals;
  neighbours->on_approval = [&approvals](bj::object request, CancelHandle) -> Task<bool> {
    approvals.push_back(request);
    co_return true;
  };
  run([&]() -> Task<void> {
    auto first = co_await start_here(
        sink->call_host_tool("read_file", std::string(R"({"path":"a.txt"})"), std::nullopt, "toolu_a"));
    // The recorded approval proves that the first call is inside the hook, so its start is on
    // record before the second call begins. That fixes the order of the first two activities.
    EXPECT_TRUE(co_await eventually([&] { return approvals.size() == 1; }));
    // A call the provider names no id for gets one of its own.
    auto second =
        co_await start_here(sink->call_host_tool("read_file", std::string(R"({"path":"b.txt"})"), std::nullopt, ""));
    (void)co_await finish(second);
    // Released after the second call has ended, which forces the reverse order of endings.
    channel.first.send(true);
    (void)co_await finish(first);
  }());

  const Message message = message_of(*core, "a1");
  ASSERT_TRUE(message.activities);
  ASSERT_EQ(message.activities->size(), 4u);
  const auto member = [](const bj::value& record, const char* name) {
    const bj::value* found = record.as_object().if_contains(name);
    return found && found->is_string() ? std::string(found->get_string()) : std::string("<none>");
  };
  // The second activity is the start of b.txt. Its id is generated, so it is read here and then
  // expected again in that call's other records.
  const std::string other = member(message.activities->at(1), "callId");
  EXPECT_TRUE(common::text::is_hyphenated_uuid(other)) << other;
  // Started a, b; ended b, then a: each end names the start it belongs to.
  std::vector<std::string> seen;
  for (const bj::value& activity : *message.activities) {
    seen.push_back(member(activity, "status") + " " + member(activity, "callId") + " " + member(activity, "resultId") +
                   " " + member(activity, "detail"));
  }
  // Result ids follow the order of endings and not of starts: b.txt ends first and gets r1, a.txt
  // gets r2. Matching by position would swap the two, and the call id is what prevents it.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(running toolu_a <none> {"path":"a.txt"})",
                      "running " + other + R"( <none> {"path":"b.txt"})",
                      "completed " + other + R"( r1 {"content":"b.txt"})",
                      R"(completed toolu_a r2 {"content":"a.txt"})",
                  }));
  // The stored results and the approval name their calls too.
  ASSERT_TRUE(message.tool_results);
  ASSERT_EQ(message.tool_results->size(), 2u);
  EXPECT_EQ(member(message.tool_results->at(0), "id") + " " + member(message.tool_results->at(0), "callId"),
            "r1 " + other);
  EXPECT_EQ(member(message.tool_results->at(1), "id") + " " + member(message.tool_results->at(1), "callId"),
            "r2 toolu_a");
  ASSERT_EQ(approvals.size(), 1u);
  // The tool set just the title. The call id and the chat id were added on the way to the approval
  // hook.
  EXPECT_EQ(json::to_string(approvals[0]), R"({"title":"Read a.txt","callId":"toolu_a","chatId":"c1"})");
}

TEST_F(DispatchTest, AKnownFailingCommandIsAnsweredWithoutRunning) {
  turn->tools.push_back(ScriptedTools::definition("run_command"));
  // Answers for any command, so the call must end before dispatch. Nothing is shown or stored, and
  // the extra flag tells the model that the command did not run this time.
  environment->on_known_failure = [](std::string_view) {
    return std::optional<std::string>("This exact command already failed");
  };
  EXPECT_EQ(call("run_command", R"({"command":"make"})"),
            R"({"error":"This exact command already failed","avoidedKnownFailure":true})");
  EXPECT_TRUE(activities().empty());
  EXPECT_TRUE(stored_tools().empty());
}

TEST_F(DispatchTest, CommandResultsAreOfferedToTheEnvironmentRecord) {
  family->offered.push_back(ScriptedTools::definition("run_command"));
  turn->tools.push_back(ScriptedTools::definition("run_command"));
  family->on_call = [](const std::string&, const bj::value&) -> Result<ToolOutcome> {
    // The call itself succeeds and the failure is stated inside the result. That is why it is
    // stored as r1 and can be offered together with that id, while its activity still ends as
    // failed.
    return ToolOutcome{.result = parse(R"({"status":"failed","stdout":"cargo: not found"})"), .image = std::nullopt};
  };
  call("run_command", R"({"command":"cargo build"})");
  const auto failures = environment->environment_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(json::to_string(failures[0]),
            R"({"command":"cargo build","result":{"status":"failed","stdout":"cargo: not found"},"resultId":"r1"})");
  EXPECT_EQ(activities().back(), "run_command:failed");
}

TEST_F(DispatchTest, OnlyTheCommandToolsResultsAreOfferedToTheEnvironmentRecord) {
  family->on_call = [](const std::string&, const bj::value&) -> Result<ToolOutcome> {
    return ToolOutcome{.result = parse(R"({"status":"failed","stdout":"cargo: not found"})"), .image = std::nullopt};
  };
  // Each tool returns the same failed result for the same arguments, so the name alone decides
  // whether it is offered to the environment record.
  const std::pair<const char*, bool> cases[] = {{"run_command", true},
                                                {"run_command_job", true},
                                                {"command_status", true},
                                                {"command_stop", false},
                                                {"probe", false}};
  std::size_t recorded = 0;
  for (const auto& [name, records] : cases) {
    SCOPED_TRACE(name);
    family->offered.push_back(ScriptedTools::definition(name));
    turn->tools.push_back(ScriptedTools::definition(name));
    call(name, R"({"command":"cargo build"})");
    if (records) ++recorded;
    // Compared after each call, so a mismatch is reported under the tool that caused it. The count
    // rises to 3 and then stays there for the last two.
    EXPECT_EQ(environment->environment_failures().size(), recorded);
    EXPECT_EQ(activities().back(), std::string(name) + ":failed");
  }
}

TEST_F(DispatchTest, CodexTurnsClipTheReplyToAFifthOfTheWindow) {
  turn->model.provider.protocol = "codex";
  // Cuts to ten characters and reports a clip whatever the budget, so the logged number can be
  // checked apart from the real clipping.
  neighbours->on_clip = [](std::string text, std::uint64_t) { return std::pair{text.substr(0, 10), true}; };
  struct Case {
    double window;
    const char* budget;
  };
  // The budget is a fifth of the window but at least 256: 1000 / 5 = 200 is raised to 256, 1280 /
  // 5 is exactly 256, and 1290 / 5 = 258 is the first case here just above the floor.
  const Case cases[] = {{1000, "clip:256"}, {100000, "clip:20000"}, {1280, "clip:256"}, {1290, "clip:258"}};
  for (const Case& test : cases) {
    *turn->context_window.lock() = test.window;
    const std::string reply = call("list_file_changes", "{}");
    EXPECT_EQ(neighbours->calls().back(), test.budget);
    EXPECT_EQ(json::parse(reply)->at("contextClipped"), bj::value(true));
    // What gets clipped is the whole wrapped reply, so its first ten characters are the start of
    // `savedResult`. Cut text is no longer valid JSON and is therefore returned as a string.
    EXPECT_EQ(json::parse(reply)->at("output"), bj::value(R"({"savedRes)"));
  }
}

TEST_F(DispatchTest, ABrowserCaptureBecomesAnImageOfTheMessage) {
  family->offered.push_back(ScriptedTools::definition("browser_snapshot"));
  turn->tools.push_back(ScriptedTools::definition("browser_snapshot"));
  family->on_call = [](const std::string&, const bj::value&) -> Result<ToolOutcome> {
    // The image travels beside the result and not in it, so the encoded data does not end up in
    // the text the model reads.
    return ToolOutcome{.result = parse(R"({"title":"page"})"), .image = std::string("data:image/png;base64,AA==")};
  };
  host->images.on_import_chat_image = [](const std::string& data, const std::string& name, const std::string& source,
                                         const std::string& chat_id) -> Result<bj::value> {
    EXPECT_EQ(data, "data:image/png;base64,AA==");
    EXPECT_EQ(name, "Browser screenshot");
    EXPECT_EQ(source, "browser-screenshot");
    EXPECT_EQ(chat_id, "c1");
    // The import returns an id, and the describe hook echoes the id it receives. Finding "img-1"
    // in the output shows that the one feeds the other.
    return parse(R"({"id":"img-1"})");
  };
  host->images.on_describe_chat_image = [](const std::string& id, const std::string&, const bj::value&) -> Result<bj::value> {
    return bj::value(bj::object{{"id", id}, {"name", "Browser screenshot"}});
  };
  const std::string reply = call("browser_snapshot", "{}");
  EXPECT_EQ(json::parse(reply)->at("output"),
            parse(R"({"title":"page","imageRecord":{"id":"img-1","name":"Browser screenshot"}})"));
  const Message message = message_of(*core, "a1");
  ASSERT_TRUE(message.attachments);
  // The attachment is the described record plus `inlineCapture`. That mark belongs to the message
  // and is absent from the `imageRecord` in the reply.
  EXPECT_EQ((*message.attachments)[0], parse(R"({"id":"img-1","name":"Browser screenshot","inlineCapture":true})"));
  const auto calls = host->calls();
  // The message has gained an attachment, so its chat must be indexed again.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "index_chat:c1"), calls.end());
}

TEST_F(DispatchTest, SavedFileChangesAreListedOldestFirstAndFilteredByExactPath) {
  with_workspace(*core, [](WorkspaceState& workspace) {
    Message& message = workspace.chats[0].messages.back();
    // Of these four records, the one with a numeric id and the one without an id are skipped. The
    // path of ch2 has a backslash, which is not treated as equal to a slash, so the filter finds
    // ch1 alone.
    message.changes = parse(
        R"([{"id":"ch1","path":"src/a.rs","status":"modified","additions":1,"deletions":0},)"
        R"({"id":7,"path":"src/a.rs"},{"path":"src/a.rs"},)"
        R"({"id":"ch2","path":"src\\a.rs","status":"added","additions":3,"deletions":0,"restoredAt":"t"}])").as_array();
  });
  EXPECT_EQ(json::parse(call("list_file_changes", R"({"path":"src/a.rs"})"))->at("output"),
            parse(R"({"changes":[{"id":"ch1","path":"src/a.rs","status":"modified","additions":1,"deletions":0,)"
                  R"("restoredAt":null,"messageId":"a1"}]})"));
  // Without a filter both records with a string id are listed, ch1 and ch2.
  EXPECT_EQ(json::parse(call("list_file_changes", "{}"))->at("output").at("changes").as_array().size(), 2u);
}

TEST_F(DispatchTest, SavedResultsAreFoundByToolOrPreviewNewestFirst) {
  bj::array references;
  for (int i = 0; i < 50; ++i) {
    // Even numbers belong to the command tool, spelled in mixed case to test matching without
    // case, and odd ones to the file tool.
    references.push_back(bj::object{{"id", "x" + std::to_string(i)}, {"tool", i % 2 ? "read_file" : "RUN_command"},
                                    {"preview", "Line " + std::to_string(i)}});
  }
  with_workspace(*core, [&references](WorkspaceState& workspace) {
    workspace.chats[0].messages.back().tool_results = std::move(references);
  });
  auto results = [&](const char* arguments) {
    std::vector<std::string> ids;
    const bj::value reply = *json::parse(call("list_tool_results", arguments));
    for (const auto& reference : reply.at("output").at("results").as_array()) ids.emplace_back(reference.at("id").as_string());
    return ids;
  };
  const auto newest = results("{}");
  // Without a limit the newest 20 of the 50 are returned; the next call shows that a larger limit
  // is honoured.
  ASSERT_EQ(newest.size(), 20u);
  EXPECT_EQ(newest.front(), "x49");
  EXPECT_EQ(results(R"({"limit":40})").size(), 40u);
  // The query runs across the tool name and the preview, without regard to case. It matches x4 and
  // the even numbers from 40 to 48, and the limit keeps the newest three.
  EXPECT_EQ(results(R"({"query":"run_COMMAND line 4","limit":3})"), (std::vector<std::string>{"x48", "x46", "x44"}));
  EXPECT_EQ(results(R"({"query":" line 7"})"), (std::vector<std::string>{"x7"}));
  EXPECT_EQ(results(R"({"query":"nothing"})"), std::vector<std::string>{});
}

TEST_F(DispatchTest, AttachmentsAreReadThroughTheHost) {
  host->images.on_attachment_record = [](const std::string& id, const std::string& chat_id) -> Result<bj::value> {
    if (id != "f1") return std::unexpected(CoreError::invalid("Attachment not found."));
    return bj::value(bj::object{{"id", id}, {"chat", chat_id}, {"content", "text"}});
  };
  EXPECT_EQ(json::parse(call("read_attachment", R"({"attachmentId":"f1"})"))->at("output"),
            parse(R"({"id":"f1","chat":"c1","content":"text"})"));
  // The host's error text becomes the reply as it is. The chat id in the success above comes from
  // the turn, since the model passes just the attachment id.
  EXPECT_EQ(call("read_attachment", R"({"attachmentId":"f2"})"), R"({"error":"Attachment not found."})");
}


TEST_F(DispatchTest, EachHistoryAndSavedResultToolReachesItsOwnWork) {
  host->tool_results.on_read_tool_result = [](const std::string& id, const std::string&, const bj::object&) {
    // Each hook puts its own kind of work into its answer, so a tool wired to the wrong one would
    // show up in the reply.
    return Result<bj::value>(bj::value("result " + id));
  };
  host->images.on_attachment_record = [](const std::string& id, const std::string&) {
    return Result<bj::value>(bj::value("attachment " + id));
  };
  host->chat_index.on_project_memory_operation = [](std::string_view operation, std::string_view, std::string_view,
                                                    const std::vector<Chat>&, const bj::object& args) {
    return Result<bj::value>(bj::value("memory " + std::string(operation) + " " + json::to_string(args)));
  };
  struct Case {
    const char* name;
    const char* arguments;
    // What the reply holds.
    const char* reply;
  };
  // The order of the rows matters. The two errors store nothing, so the searches take r1 to r3 and
  // `list_file_changes` takes r4, which `list_tool_results` then lists first. A new successful row
  // above it would shift that number. The page read by `read_tool_result` comes back without the
  // "output" wrapper.
  const Case cases[] = {
      {"read_chat_handoff", R"({"messageId":"m-none"})",
       R"({"error":"Historical response not found in this chat."})"},
      {"search_current_chat", R"({"query":"needle"})", R"("output":[])"},
      // The project's chats and its memory are one search with their own limits.
      {"search_project_chats", R"({"query":"needle"})",
       R"("output":"memory search {\"query\":\"needle\",\"limit\":4}")"},
      {"record_project_outcome",
       R"({"responseId":"m-none","approvalMessageId":"m-none","verdict":"accepted","evidenceRefs":[]})",
       R"({"error":"Choose a completed prior response)"},
      {"search_project_memory", R"({"query":"needle"})",
       R"("output":"memory search {\"query\":\"needle\",\"limit\":8}")"},
      {"list_file_changes", "{}", R"("output":{"changes":[]})"},
      {"list_tool_results", "{}", R"("output":{"results":[{"id":"r4","tool":"list_file_changes",)"},
      {"read_tool_result", R"({"resultId":"r9"})", R"("result r9")"},
      {"read_attachment", R"({"attachmentId":"a9"})", R"("output":"attachment a9")"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string reply = call(test.name, test.arguments);
    // Looks for a part of the reply, because wrapped replies also hold a result id and a length
    // that do not matter here.
    EXPECT_NE(reply.find(test.reply), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace brackmoor::core
