/*
 * Runs a session's tool calls from end to end against a real core whose tool registry is replaced
 * by a scripted one. A test sets the registry's handler, makes a call, and then compares what the
 * tool received, what the caller got back, the chat's messages in memory and those saved on disk.
 * The handler runs in the middle of the call, so checks inside it see the state while a tool runs,
 * and checks after the call see the finished record. Tests that must act while a tool is waiting
 * start the call as a task instead of running it to its end.
 */
#include "app-core/native_sessions/native_session_tools.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/native_sessions/native_session_chats.h"
#include "common/json/json.h"
#include "common/text/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {
namespace {

using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;

// "s1" is the session's chat; "c1" an ordinary chat; "orphan" a session chat
// whose project is gone.
constexpr const char* kToolsWorkspace = R"({"setupComplete":true,
  "projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],
  "chats":[
    {"id":"s1","projectId":"p1","title":"Session","messages":[],"internalNative":true},
    {"id":"c1","projectId":"p1","title":"One","messages":[]},
    {"id":"orphan","projectId":"gone","title":"Orphan","messages":[],"internalNative":true}]})";

// Spelled out apart from kNativeVerificationTitle, so a change to the recorded title makes these
// tests fail.
constexpr const char* kVerification = "Native session verification";

/// The core's tool registry as a session's calls reach it: it offers the
/// definitions a test gives and runs each call through the test's handler,
/// noting what it received; a call without a handler fails the test.
class SessionToolRegistry final : public ToolProvider {
 public:
  // Copies of what one call was handed, so a test can still look at them after the call and its
  // context are gone.
  struct Call {
    std::string name;
    bj::value arguments;
    ToolScope scope;
    std::string message_id;
    ResolvedModel model;
  };
  using Handler = std::function<Task<Result<ToolOutcome>>(const bj::value& arguments, ToolCallContext& context)>;

  // Answered as it stands, whatever the scope. The entries are chosen in the fixture's set-up.
  bj::array offered;
  /// Runs as the definitions are asked for, before they are answered.
  std::function<void()> on_definitions;
  // Gets references into the frame of the running call, which stays alive while the handler is
  // awaited. The handler's own captures live in this function object, so it must not be replaced
  // while a call is still running in it.
  Handler on_call;

  bj::array definitions(const ToolScope& scope) override {
    {
      // The lock covers only the note. The hook below runs without it and may therefore use
      // calls() or scopes() without blocking itself.
      std::lock_guard lock(mutex_);
      scopes_.push_back(scope);
    }
    if (on_definitions) on_definitions();
    return offered;
  }

  Task<Result<ToolOutcome>> call(std::string name, bj::value arguments, ToolCallContext context) override {
    {
      // The inner block releases the lock before the handler is awaited. A std::mutex must be
      // unlocked by the thread that locked it, and a coroutine may resume on another one.
      std::lock_guard lock(mutex_);
      // The name and the arguments are copied, not moved, because the failure message and the
      // handler below still need them.
      calls_.push_back(Call{.name = name,
                            .arguments = arguments,
                            .scope = context.scope,
                            .message_id = context.message_id,
                            .model = context.model});
    }
    if (!on_call) {
      // ADD_FAILURE marks the test as failed without returning, so the coroutine can still answer
      // an error and the call under test comes to an end.
      ADD_FAILURE() << "unexpected tool call " << name;
      co_return std::unexpected(CoreError::invalid("unexpected"));
    }
    co_return co_await on_call(arguments, context);
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<ToolScope> scopes() {
    std::lock_guard lock(mutex_);
    return scopes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<ToolScope> scopes_;
};

// The default schema asks for an object and nothing more, so {} meets it but null or an array does
// not.
bj::value definition(std::string_view name, bj::value parameters = bj::object{{"type", "object"}}) {
  return bj::object{{"name", name}, {"description", "test tool"}, {"parameters", std::move(parameters)}};
}

// The expected shape of an activity without its "callId", which differs from call to call. The
// detail is the arguments' text for a running activity, and the result's or the error's text for a
// final one.
bj::value activity(std::string_view title, std::string_view detail, std::string_view status) {
  return bj::object{
      {"type", "activity"}, {"category", "tool"}, {"title", title}, {"detail", detail}, {"status", status}};
}

/// The records without the id of the call they name (a new one per call),
/// once every record is checked to name `call_id`.
bj::array unnamed(bj::array records, const std::string& call_id) {
  // The array was passed by value, so erasing the ids changes this copy and not the message it
  // came from.
  for (bj::value& record : records) {
    bj::object& fields = record.as_object();
    // A record without a "callId" compares as null and fails here, so a missing id is reported and
    // not silently passed over by the erase.
    EXPECT_EQ(fields.if_contains("callId") ? fields.at("callId") : bj::value(), bj::value(call_id))
        << common::json::to_string(record);
    fields.erase("callId");
  }
  return records;
}

/// The call id the recording message's first activity names.
std::string call_id_of(const Message& record) {
  // A record that names no call yields an empty text, which the callers then compare or check as a
  // UUID.
  if (!record.activities || record.activities->empty()) return {};
  const bj::value* id = record.activities->at(0).as_object().if_contains("callId");
  return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

class NativeSessionToolTest : public CoreTest {
 protected:
  void SetUp() override {
    // The registry and the workspace file are set before open(), so the core starts with both in
    // place.
    tools = registry;
    write_workspace(parse(kToolsWorkspace));
    core = open();
    // "run_command" is offered, so its refusal can come only from the rule on which tools sessions
    // may use. "project_work_" and "project_work_close_report" are left out, so they pass that
    // rule and fail on the offer. The second entry has a name that is not a string and must be
    // passed over like the first.
    registry->offered = bj::array{
        bj::value(7),  // not a definition: passed over
        bj::object{{"name", 5}},
        definition("project_work_update",
                   parse(R"({"type":"object","properties":{"ref":{"type":"string"}},"required":["ref"]})")),
        definition("project_work_create_report"),
        definition("project_work_get"),
        definition("project_work_list"),
        definition("project_work_report"),
        definition("project_history"),
        definition("run_command"),
    };
    // Keeps a copy of each final activity and leaves the activity itself as it is, so records show
    // the full detail unless a test sets its own hook. An empty list of previews shows that no
    // final activity reached the store.
    host->saved_changes.on_activity_detail_preview = [this](bj::value& final_activity) -> Status {
      std::lock_guard lock(mutex_);
      previews_.push_back(final_activity);
      return {};
    };
  }

  // The handlers capture locals of the test body, which are gone by now, so the handler is dropped
  // before the core is taken down.
  void TearDown() override { registry->on_call = nullptr; }

  // Runs the call to its end before it returns, so it does not suit a tool that waits for the test
  // to act. The default scope is made anew for each call, so one call's cancellation does not
  // reach the next.
  Result<bj::value> call(std::string tool, std::string_view arguments, std::string chat_id = "s1",
                         CancelHandle session = new_cancel_scope()) {
    return run(
        handle_native_session_tool(core, std::move(chat_id), std::move(tool), parse(arguments), std::move(session)));
  }

  std::vector<Message> session_messages() { return chat_of(*core, "s1").messages; }

  /// The session chat's message with this id, as it is now.
  std::optional<Message> session_message(std::string_view message_id) {
    // Walks a copy of the messages. The answer is a snapshot and does not follow later changes of
    // the record.
    for (Message& message : session_messages()) {
      if (message.id == message_id) return message;
    }
    return std::nullopt;
  }

  // Tells that a save was asked for, not that it was written. Tests compare the number before and
  // after a call; what reached the disk is read with saved_session_messages().
  std::uint64_t requested_saves() {
    return with_persist_state(*core, [](PersistState& persist) { return persist.requested_seq; });
  }

  // Expected to be 1 while a single tool runs and 0 once its call has answered.
  std::uint64_t active_work() {
    return with_run_state(*core, [](RunState& run) { return run.active_work; });
  }

  bool host_was_called(const std::string& call) {
    const auto calls = host->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::vector<bj::value> previews() {
    std::lock_guard lock(mutex_);
    return previews_;
  }

  /// The session chat's messages as saved in workspace.json.
  bj::array saved_session_messages() {
    const bj::object chat = saved_chat("s1");
    const bj::value* messages = chat.if_contains("messages");
    // A chat without a message array counts as one without messages, so a test can expect "empty"
    // even after the chat was removed.
    return messages && messages->is_array() ? messages->get_array() : bj::array();
  }

  // Shared with the core through `tools`, so a test can change the handler or the offer after the
  // core was opened.
  std::shared_ptr<SessionToolRegistry> registry = std::make_shared<SessionToolRegistry>();
  std::shared_ptr<AppCore> core;

 private:
  // Guards the previews, which the store's hook adds to while a call runs.
  std::mutex mutex_;
  std::vector<bj::value> previews_;
};

TEST_F(NativeSessionToolTest, ARefusedCallRunsNothingAndRecordsNothing) {
  struct Case {
    std::string_view tool;
    std::string_view chat_id;
    std::string_view arguments;
    std::string_view refusal;
  };
  // The rows follow the order of the checks: the tool's name, then the chat and its project, then
  // the offer, then the arguments. Arguments that are no object get a shorter text than a broken
  // schema, which also names the faulty field, here arguments.ref.
  const Case cases[] = {
      {"run_command", "s1", "{}", "This tool is not available in native sessions."},
      {"project_work_update", "c1", R"({"ref":"A-1"})", "This native session's chat no longer exists."},
      {"project_work_update", "missing", R"({"ref":"A-1"})", "This native session's chat no longer exists."},
      {"project_work_update", "orphan", R"({"ref":"A-1"})", "Choose a project first."},
      {"project_work_", "s1", "{}", "This tool is not available in the current project and access mode."},
      {"project_work_close_report", "s1", "{}", "This tool is not available in the current project and access mode."},
      {"project_work_update", "s1", R"([{"ref":"A-1"}])",
       "Invalid arguments for project_work_update: expected a JSON object. No tool was executed."},
      {"project_work_get", "s1", "null",
       "Invalid arguments for project_work_get: expected a JSON object. No tool was executed."},
      {"project_work_update", "s1", R"({"note":"x"})",
       "Invalid arguments for project_work_update: arguments.ref is required. No tool was executed. Correct the "
       "arguments using the tool schema and call it again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    auto refused = call(std::string(c.tool), c.arguments, std::string(c.chat_id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::invalid(std::string(c.refusal)));
  }
  // Looked at once after all the rows, so a single row that reached the registry, left a message,
  // asked for a save or sent an event would show.
  EXPECT_TRUE(registry->calls().empty());
  EXPECT_TRUE(session_messages().empty());
  EXPECT_EQ(requested_saves(), 0u);
  EXPECT_TRUE(events->types().empty());
}

TEST_F(NativeSessionToolTest, ALockedAppAClosingCoreAndAnEndedSessionRefuseBeforeAnyCheck) {
  set_app_locked(*core, true);
  auto locked = call("project_history", "{}");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), CoreError::locked());
  // Lifted again, or the next two refusals would be hidden behind the lock.
  set_app_locked(*core, false);

  // The scope is cancelled before the call starts, and its reason becomes the text of the
  // Cancelled error.
  CancelHandle ended = new_cancel_scope();
  cancel_with_reason(ended, "This native session has ended.");
  auto cancelled = call("project_history", "{}", "s1", ended);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), CoreError::cancelled("This native session has ended."));

  // Set by hand, without a shutdown, so that only the closing flag can cause the refusal. It comes
  // last because it is not taken back.
  with_run_state(*core, [](RunState& run) { run.closing = true; });
  auto closing = call("project_history", "{}");
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error(), CoreError::invalid("The app is closing."));

  // The definitions were not even asked for, which shows that these refusals come before the check
  // of the offer.
  EXPECT_TRUE(registry->scopes().empty());
  EXPECT_TRUE(registry->calls().empty());
  EXPECT_TRUE(session_messages().empty());
  EXPECT_EQ(requested_saves(), 0u);
}

TEST_F(NativeSessionToolTest, ARecordedCallShowsWhileItRunsAndEndsWithItsStatus) {
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["git"] = bj::object{{"enabled", true}}; });
  struct Case {
    std::string_view tool;
    std::string_view value;
    std::string_view status;
  };
  // The value's "status" decides the recorded one. "timed-out", "stopped" and "failed" become
  // "failed", and "running" stays "running". A status that is not text (7), one that is not known
  // ("done") and a value that is no object all count as "completed".
  const Case cases[] = {
      {"project_work_update", R"({"status":"timed-out"})", "failed"},
      {"project_work_update", R"({"status":"stopped"})", "failed"},
      {"project_work_update", R"({"ref":"A-1","status":"failed"})", "failed"},
      {"project_history", R"({"status":"running"})", "running"},
      {"project_work_create_report", R"({"status":7})", "completed"},
      {"project_work_update", R"({"status":"done"})", "completed"},
      {"project_history", R"(["no","status"])", "completed"},
  };
  constexpr std::string_view kArguments = R"({"ref":"A-1","note":"check"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.value));
    // Forgets earlier host calls, so the index_chat found below belongs to this row.
    host->clear_calls();
    // The rows share one chat, which grows by one message per row; the counts are therefore taken
    // relative to this one.
    const std::size_t before = session_messages().size();
    const std::uint64_t saves_before = requested_saves();
    std::string seen_id;
    // Runs in the middle of the call and checks what the window could show at that moment: the
    // message is already in the chat, with its one running activity and without changes or
    // results.
    registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
      seen_id = context.message_id;
      std::optional<Message> running = session_message(context.message_id);
      EXPECT_TRUE(running);
      // The fatal ASSERT macros use a plain return, which a coroutine does not allow, so the
      // handler expects and then guards by hand.
      if (running) {
        EXPECT_EQ(running->role, "assistant");
        EXPECT_EQ(running->content, kVerification);
        EXPECT_TRUE(common::text::is_hyphenated_uuid(call_id_of(*running)));
        EXPECT_EQ(unnamed(running->activities.value_or(bj::array()), call_id_of(*running)),
                  bj::array{activity(c.tool, kArguments, "running")});
        EXPECT_FALSE(running->changes);
        EXPECT_FALSE(running->tool_results);
        EXPECT_FALSE(running->at.empty());
      }
      EXPECT_EQ(active_work(), 1u);
      // Nothing is saved while the tool runs.
      EXPECT_EQ(requested_saves(), saves_before);
      co_return ToolOutcome{.result = parse(c.value), .image = std::nullopt};
    };
    auto answered = call(std::string(c.tool), kArguments);
    ASSERT_TRUE(answered) << answered.error().display();
    // The caller gets the tool's value unchanged even when its status is recorded as "failed": a
    // failed status is a result, not an error of the call.
    EXPECT_EQ(*answered, parse(c.value));
    EXPECT_EQ(active_work(), 0u);

    const std::vector<Message> messages = session_messages();
    ASSERT_EQ(messages.size(), before + 1);
    const Message& record = messages.back();
    // The message is updated in place. The id the tool saw while running is still the id of the
    // finished record, and no second message was added.
    EXPECT_EQ(record.id, seen_id);
    // For {"status":"timed-out"} the content becomes "Native session verification · failed".
    EXPECT_EQ(record.content, std::string(kVerification) + " \u00b7 " + std::string(c.status));
    ASSERT_TRUE(record.activities);
    // Its start and its end name the one call.
    EXPECT_EQ(unnamed(*record.activities, call_id_of(record)),
              (bj::array{activity(c.tool, kArguments, "running"),
                         activity(c.tool, common::json::to_string(parse(c.value)), c.status)}));
    EXPECT_FALSE(record.changes);
    EXPECT_FALSE(record.tool_results);
    // The chat is indexed again, so that the finished record becomes part of its index.
    EXPECT_TRUE(host_was_called("index_chat:s1"));

    // Saved once the call ended.
    const bj::array saved = saved_session_messages();
    // The file is read without waiting: the call answers only after its save was written.
    ASSERT_EQ(saved.size(), before + 1);
    EXPECT_EQ(saved.back().at("content"), bj::value(record.content));
  }

  // What the tool was handed: the session's context, the native session's
  // model and provider, and the recording message's id.
  const auto calls = registry->calls();
  ASSERT_FALSE(calls.empty());
  const auto& first = calls.front();
  EXPECT_EQ(first.arguments, parse(kArguments));
  EXPECT_EQ(first.scope.chat_id, "s1");
  EXPECT_EQ(first.scope.project_id, "p1");
  EXPECT_EQ(first.scope.project_name, "Site");
  EXPECT_EQ(first.scope.project_path, "/srv/site");
  EXPECT_EQ(first.scope.access, "workspace");
  EXPECT_FALSE(first.scope.internal_chat);
  // True because the test turned the "git" setting on above; the workspace itself has no such
  // setting.
  EXPECT_TRUE(first.scope.git_enabled);
  EXPECT_EQ(first.model.model.id, "Selected in native session");
  EXPECT_TRUE(first.model.model.tools);
  EXPECT_EQ(first.model.provider.id, "claude-native-session");
  EXPECT_EQ(first.model.provider.name, "Claude Code");
  EXPECT_EQ(first.model.provider.protocol, "native");
  EXPECT_EQ(first.model.effort, "");
  // The chat was empty before the first row, so its first message belongs to the first call.
  EXPECT_EQ(first.message_id, session_messages().front().id);
}

// The tool's approval request and the chat's record are made in different places and must carry
// the same call id. The tool waits for its answer here, so the test plays the user while the call
// is still open.
TEST_F(NativeSessionToolTest, AnApprovalTheToolAsksForNamesItsCall) {
  host->actions.on_host_action = [](const std::string&, const bj::object&,
                                    const HostActionContext&) -> Result<HostActionOutcome> {
    return HostActionOutcome{};
  };
  registry->on_call = [](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
    bj::object request;
    request["title"] = "Update the board?";
    // The call's own cancel handle goes along with the request, and the answer becomes the tool's
    // result, which shows that it came back to the right tool.
    const bool allowed = co_await context.request_approval->request_approval(std::move(request), context.cancel);
    co_return ToolOutcome{.result = bj::object{{"allowed", allowed}}, .image = std::nullopt};
  };
  bj::object asked;
  run([&]() -> Task<void> {
    // Started as a task, because running it to its end would wait for an answer that only this
    // coroutine gives.
    auto answered =
        co_await start_here(handle_native_session_tool(core, "s1", "project_history", parse("{}"), new_cancel_scope()));
    EXPECT_TRUE(co_await eventually([&] { return !events->types().empty(); }));
    asked = events->taken().at(0).as_object();
    const std::string id(asked.at("id").as_string());
    // Extracting takes the entry out of the pending approvals while the run state is held. The
    // answer is then sent after that access has ended, from the node that this coroutine now owns.
    auto pending = with_run_state(*core, [&](RunState& run) { return run.approvals.extract(id); });
    EXPECT_FALSE(pending.empty());
    if (!pending.empty()) pending.mapped().answer.send(true);
    auto result = co_await finish(answered);
    EXPECT_EQ(result, bj::value(bj::object{{"allowed", true}}));
  }());
  EXPECT_EQ(asked.at("type"), "approval");
  EXPECT_EQ(asked.at("chatId"), "s1");
  // Read after the call has ended. The id sits in the first activity, which was written before the
  // tool ran and so before it could ask.
  const Message record = session_messages().back();
  EXPECT_TRUE(common::text::is_hyphenated_uuid(call_id_of(record)));
  EXPECT_EQ(asked.at("callId"), bj::value(call_id_of(record))) << "the approval names the call its card records";
}

TEST_F(NativeSessionToolTest, AFailedToolIsRecordedAsFailedAndItsErrorReturned) {
  registry->on_call = [](const bj::value&, ToolCallContext&) -> Task<Result<ToolOutcome>> {
    co_return std::unexpected(CoreError::service("The work board is busy."));
  };
  auto failed = call("project_history", R"({"action":"list"})");
  ASSERT_FALSE(failed);
  // The tool's error reaches the caller with its kind and text unchanged, although a record was
  // written and saved in between.
  EXPECT_EQ(failed.error(), CoreError::service("The work board is busy."));

  const std::vector<Message> messages = session_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "Native session verification \u00b7 failed");
  ASSERT_TRUE(messages[0].activities);
  // A failed call has no value to show, so the final activity's detail is the error's text.
  EXPECT_EQ(unnamed({messages[0].activities->back()}, call_id_of(messages[0])),
            bj::array{activity("project_history", "The work board is busy.", "failed")});
  EXPECT_EQ(saved_session_messages().size(), 1u);
}

TEST_F(NativeSessionToolTest, TheBoardsReadingToolsLeaveNoRecord) {
  // Without this the opening's own "index_chat:s1" would make the last check of this test fail.
  host->clear_calls();  // the core's opening indexed its chats
  for (std::string_view tool : {"project_work_get", "project_work_list", "project_work_report"}) {
    SCOPED_TRACE(std::string(tool));
    std::string seen_id;
    registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
      seen_id = context.message_id;
      // For a recorded tool this event would be kept as a tool result. Here it must vanish along
      // with the record.
      context.emit_event->emit_event(parse(R"({"type":"tool-result","record":{"id":"r1"}})"));
      co_return ToolOutcome{.result = parse(R"({"items":[]})"), .image = std::nullopt};
    };
    auto answered = call(std::string(tool), "{}");
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(*answered, parse(R"({"items":[]})"));
    // A reading tool still gets a message id in its context, although no message in the chat
    // carries it.
    EXPECT_FALSE(seen_id.empty());
  }
  EXPECT_TRUE(session_messages().empty());
  // No record also means no save: reading the board leaves the workspace file untouched.
  EXPECT_EQ(requested_saves(), 0u);
  EXPECT_FALSE(host_was_called("index_chat:s1"));
}

// The tool emits 600 file changes, one empty and 599 numbered. The first 500 are kept, so the
// empty one has index 0 and "f1" to "f499" have the indices equal to their numbers. The board
// update takes no place in the limit, or only 499 changes would remain.
TEST_F(NativeSessionToolTest, AtMostFiveHundredFileChangesAreKeptAndBoardUpdatesGoStraightToTheWindow) {
  std::atomic<int> stored{0};
  // Stands in for the store that moves a patch's text out of the record and leaves a reference, so
  // "p1" becomes "saved:p1". A change without a patch is counted but left as it is.
  host->saved_changes.on_store_change_texts = [&](bj::value& change) -> Status {
    ++stored;
    bj::object& fields = change.as_object();
    if (const bj::value* patch = fields.if_contains("patch")) {
      fields["patchRef"] = "saved:" + std::string(patch->as_string());
      fields.erase("patch");
    }
    return {};
  };
  registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
    context.emit_event->emit_event(parse(R"({"type":"project-work-updated","projectId":"p1"})"));
    context.emit_event->emit_event(parse(R"({"type":"file-change"})"));  // no change: an empty one
    // Starts at 1 because the empty change above already holds place 0; number and index then
    // agree in the checks below.
    for (int i = 1; i < 600; ++i) {
      const std::string n = std::to_string(i);
      context.emit_event->emit_event(
          bj::object{{"type", "file-change"}, {"change", bj::object{{"path", "f" + n}, {"patch", "p" + n}}}});
    }
    // Past the limit, and of a kind that is never kept.
    context.emit_event->emit_event(parse(R"({"type":"tool-result","record":{"id":"late"}})"));
    context.emit_event->emit_event(parse(R"({"type":"activity","title":"x"})"));
    // Only the board's updates reach the window, and while the tool runs.
    EXPECT_EQ(events->types(), std::vector<std::string>{"project-work-updated"});
    co_return ToolOutcome{.result = parse(R"({"ok":true})"), .image = std::nullopt};
  };
  auto answered = call("project_work_update", R"({"ref":"A-1"})");
  ASSERT_TRUE(answered) << answered.error().display();

  const std::vector<Message> messages = session_messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].changes);
  const bj::array& changes = *messages[0].changes;
  ASSERT_EQ(changes.size(), 500u);
  // The store is reached once per kept change, the empty one included, and not for the 100 that
  // were dropped.
  EXPECT_EQ(stored.load(), 500);
  // The limit is shared by both kinds of event. The tool result came after 500 file changes and
  // found no place.
  EXPECT_FALSE(messages[0].tool_results);

  const bj::object& empty = changes[0].as_object();
  // An event without a "change" still gives a record, made up of just the two fields that the call
  // adds itself, an id and the project's path.
  EXPECT_EQ(empty.size(), 2u);
  EXPECT_FALSE(empty.at("id").as_string().empty());
  EXPECT_EQ(empty.at("projectPath"), bj::value("/srv/site"));
  // The first change with a path and the last one kept, which together show that the earliest
  // events stay and the later ones are dropped.
  for (std::size_t at : {std::size_t{1}, std::size_t{499}}) {
    const bj::object& change = changes[at].as_object();
    const std::string n = std::to_string(at);
    EXPECT_EQ(change.at("path"), bj::value("f" + n));
    EXPECT_EQ(change.at("patchRef"), bj::value("saved:p" + n));
    EXPECT_FALSE(change.contains("patch"));
    EXPECT_EQ(change.at("projectPath"), bj::value("/srv/site"));
    EXPECT_NE(change.at("id"), empty.at("id"));
  }
  // Checked again after the call, since recording the kept changes must not send them to the
  // window either.
  EXPECT_EQ(events->types(), std::vector<std::string>{"project-work-updated"});
}

TEST_F(NativeSessionToolTest, StoredToolResultsAreKeptAndTheLastIdNamesTheResult) {
  struct Case {
    std::string_view first;
    std::string_view second;
    std::optional<std::string_view> result_id;
  };
  // The last record alone decides: in the first row "r2" is named, and in the second the id "r1"
  // of the earlier record is not used in place of the missing one.
  const Case cases[] = {
      {R"({"id":"r1","tool":"a"})", R"({"id":"r2","tool":"b"})", "r2"},
      // The second record names no result: the final activity names none.
      {R"({"id":"r1"})", R"({"preview":"no id"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.second));
    registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
      context.emit_event->emit_event(bj::object{{"type", "tool-result"}, {"record", parse(c.first)}});
      context.emit_event->emit_event(bj::object{{"type", "tool-result"}, {"record", parse(c.second)}});
      co_return ToolOutcome{.result = parse(R"({"ok":true})"), .image = std::nullopt};
    };
    auto answered = call("project_history", "{}");
    ASSERT_TRUE(answered) << answered.error().display();
    const Message record = session_messages().back();
    ASSERT_TRUE(record.tool_results);
    // The results name the call that stored them, as its activities do.
    ASSERT_TRUE(record.activities);
    // The records are kept in the order they came, with nothing added but the call's id.
    EXPECT_EQ(unnamed(*record.tool_results, call_id_of(record)), (bj::array{parse(c.first), parse(c.second)}));
    bj::value expected = activity("project_history", R"({"ok":true})", "completed");
    if (c.result_id) expected.as_object()["resultId"] = *c.result_id;
    EXPECT_EQ(unnamed({record.activities->back()}, call_id_of(record)), bj::array{expected});
  }
}

// By the time the store is asked the tool has already done its work, so a failing store must not
// turn the call into an error. The record then carries the full texts instead of references.
TEST_F(NativeSessionToolTest, FailuresOfTheSavedChangesStoreLeaveTheTextsInTheRecord) {
  host->saved_changes.on_store_change_texts = [](bj::value&) -> Status {
    return std::unexpected(CoreError::storage("The disk is full."));
  };
  host->saved_changes.on_activity_detail_preview = [](bj::value&) -> Status {
    return std::unexpected(CoreError::storage("The disk is full."));
  };
  registry->on_call = [](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
    context.emit_event->emit_event(parse(R"({"type":"file-change","change":{"path":"a.txt","patch":"+x"}})"));
    co_return ToolOutcome{.result = parse(R"({"ok":true})"), .image = std::nullopt};
  };
  auto answered = call("project_history", "{}");
  ASSERT_TRUE(answered) << answered.error().display();
  const Message record = session_messages().back();
  ASSERT_TRUE(record.changes);
  ASSERT_EQ(record.changes->size(), 1u);
  // The patch is still in the change itself; dropping it without a stored copy would lose the
  // text.
  EXPECT_EQ(record.changes->at(0).at("patch"), bj::value("+x"));
  ASSERT_TRUE(record.activities);
  EXPECT_EQ(unnamed({record.activities->back()}, call_id_of(record)),
            bj::array{activity("project_history", R"({"ok":true})", "completed")});
}

// Both texts are chosen so that a cut counted in bytes would fall inside a character: after the 9
// bytes of the opening, 3991 is not divisible by 2 and 7991 is not divisible by 3.
TEST_F(NativeSessionToolTest, LongDetailsAreCutByCharactersNeverInsideOne) {
  // Compact texts of 10,000 characters each, of two- and three-byte characters.
  const std::string two_bytes = "\u00e9";
  const std::string three_bytes = "\u20ac";
  auto repeated = [](const std::string& character, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += character;
    return text;
  };
  // The opening {"text":" has 9 characters and the closing "} has 2, so 9989 repeated ones bring
  // each text to 10,000.
  constexpr std::size_t kFrame = 11;  // {"text":"  and  "}
  const bj::value arguments = bj::object{{"text", repeated(two_bytes, 10000 - kFrame)}};
  const bj::value value = bj::object{{"text", repeated(three_bytes, 10000 - kFrame)}};
  // The limit counts the opening too: 9 + 3991 = 4000 characters, which take 9 + 2 × 3991 = 7991
  // bytes. The final detail is 9 + 7991 = 8000 characters in 23,982 bytes.
  const std::string running_detail = "{\"text\":\"" + repeated(two_bytes, 4000 - 9);
  const std::string final_detail = "{\"text\":\"" + repeated(three_bytes, 8000 - 9);

  std::optional<std::string> seen_running;
  registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
    std::optional<Message> running = session_message(context.message_id);
    if (running && running->activities) {
      seen_running = std::string(running->activities->at(0).at("detail").as_string());
    }
    co_return ToolOutcome{.result = value, .image = std::nullopt};
  };
  // Replaces the fixture's hook. The activity arrives already cut to 8000 characters, and whatever
  // the hook changes in it is what the record keeps.
  host->saved_changes.on_activity_detail_preview = [&](bj::value& final_activity) -> Status {
    EXPECT_EQ(final_activity.at("detail"), bj::value(final_detail));
    final_activity.as_object()["detailRef"] = "saved-detail";
    final_activity.as_object()["detail"] = "preview";
    return {};
  };
  auto answered = call("project_history", common::json::to_string(arguments));
  ASSERT_TRUE(answered) << answered.error().display();
  // The cuts concern only the record; the caller gets the whole value.
  EXPECT_EQ(*answered, value);
  EXPECT_EQ(seen_running, running_detail);

  const Message record = session_messages().back();
  ASSERT_TRUE(record.activities);
  // The running activity keeps its own cut text, because only the final one is handed to the store
  // for a preview.
  EXPECT_EQ(record.activities->at(0).at("detail"), bj::value(running_detail));
  EXPECT_EQ(record.activities->at(1).at("detail"), bj::value("preview"));
  EXPECT_EQ(record.activities->at(1).at("detailRef"), bj::value("saved-detail"));
}

TEST_F(NativeSessionToolTest, AChatOrMessageGoneWhileTheToolRunsGetsNoRecordButTheCallStillSaves) {
  struct Case {
    std::string_view removed;
    bool indexed;
  };
  // The message goes first, since the second row removes the chat for good. A chat that lost only
  // its message is still indexed; a chat that is gone is not.
  for (const Case& c : {Case{"message", true}, Case{"chat", false}}) {
    SCOPED_TRACE(std::string(c.removed));
    host->clear_calls();
    const std::uint64_t saves_before = requested_saves();
    registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
      // A kept change would normally send the call to the store, so this event makes the missing
      // hook below a real check.
      context.emit_event->emit_event(parse(R"({"type":"file-change","change":{"path":"a.txt"}})"));
      const std::string message_id = context.message_id;
      with_workspace(*core, [&](WorkspaceState& workspace) {
        if (c.removed == "chat") {
          std::erase_if(workspace.chats, [](const Chat& chat) { return chat.id == "s1"; });
        } else {
          // "s1" is the first chat of the workspace. Only the recording message is erased, which
          // leaves the chat in place but nothing to finish.
          std::erase_if(workspace.chats.front().messages.edit(),
                        [&](const Message& message) { return message.id == message_id; });
        }
      });
      co_return ToolOutcome{.result = parse(R"({"ok":true})"), .image = std::nullopt};
    };
    // store_change_texts has no hook: reaching the store for a record that
    // is gone fails the test.
    auto answered = call("project_work_update", R"({"ref":"A-1"})");
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(*answered, parse(R"({"ok":true})"));
    // The tool may have changed the workspace, as this one did, so the save is asked for even when
    // no record could be finished.
    EXPECT_GT(requested_saves(), saves_before);
    EXPECT_TRUE(saved_session_messages().empty());
    EXPECT_TRUE(previews().empty());
    EXPECT_EQ(host_was_called("index_chat:s1"), c.indexed);
  }
}

// The chat is looked at twice, before the definitions are asked for and again when the recording
// message is to be added. The hook changes it between the two, so the first look passes and the
// second refuses.
TEST_F(NativeSessionToolTest, AChatThatStopsBeingASessionChatBeforeTheRecordIsRefusedAndTheToolNotRun) {
  registry->on_definitions = [&] {
    with_workspace(*core, [](WorkspaceState& workspace) { workspace.chats.front().internal_native = false; });
  };
  auto refused = call("project_history", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::invalid("This native session's chat no longer exists."));
  // The refusal comes before the tool starts; otherwise the tool would have had its effects
  // without a record in the chat.
  EXPECT_TRUE(registry->calls().empty());
  EXPECT_TRUE(session_messages().empty());
  EXPECT_EQ(requested_saves(), 0u);
}

TEST_F(NativeSessionToolTest, AnAppLockedWhileTheToolRunsEndsTheCallLockedAfterTheRecordWasSaved) {
  registry->on_call = [&](const bj::value&, ToolCallContext&) -> Task<Result<ToolOutcome>> {
    // The lock falls after the call's opening check has passed, so only a second look after the
    // tool can end the call as locked.
    set_app_locked(*core, true);
    co_return ToolOutcome{.result = parse(R"({"ok":true})"), .image = std::nullopt};
  };
  auto locked = call("project_work_update", R"({"ref":"A-1"})");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), CoreError::locked());
  // The record was finished as "completed" and written although the app was locked by then; only
  // the caller's answer changes.
  const bj::array saved = saved_session_messages();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].at("content"), bj::value("Native session verification \u00b7 completed"));
}

TEST_F(NativeSessionToolTest, AFailedSaveReplacesTheToolsValueAndTheRecordStaysInMemory) {
  block_saves();
  registry->on_call = [](const bj::value&, ToolCallContext&) -> Task<Result<ToolOutcome>> {
    co_return ToolOutcome{.result = parse(R"({"ok":true})"), .image = std::nullopt};
  };
  auto failed = call("project_work_update", R"({"ref":"A-1"})");
  ASSERT_FALSE(failed);
  // The caller sees a storage error although the tool succeeded. Its effects stand, so such an
  // answer does not mean that nothing happened.
  EXPECT_EQ(failed.error().kind(), common::CoreErrorKind::Storage);
  const std::vector<Message> messages = session_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].content, "Native session verification \u00b7 completed");
}

/// Calls a tool that waits until its scope is cancelled, stops it with
/// `stop` once it runs, and answers the call's result and the reason the
/// tool saw.
class StoppedToolTest : public NativeSessionToolTest {
 protected:
  // The order matters: the call is started, the test waits until the tool is really running, and
  // only then is `stop` called. Stopping earlier could refuse the call at its opening check, and
  // no tool would see a reason.
  std::pair<Result<bj::value>, std::optional<std::string>> stopped_call(CancelHandle session,
                                                                        const std::function<void()>& stop) {
    std::atomic<bool> running{false};
    std::optional<std::string> seen;
    // Refers to this function's locals, so after the return no call may reach the handler until a
    // test sets a new one.
    registry->on_call = [&](const bj::value&, ToolCallContext& context) -> Task<Result<ToolOutcome>> {
      running = true;
      // Waits on the scope the tool was given, not on the session's handle, so the test shows that
      // a cancellation travels down to it.
      co_await wait_cancelled(context.cancel);
      seen = cancel_reason(context.cancel);
      // The tool answers a value, not an error. The Cancelled result the tests expect therefore
      // comes from the call's own check after the tool has ended.
      co_return ToolOutcome{.result = parse(R"({"status":"stopped"})"), .image = std::nullopt};
    };
    Result<bj::value> result = run([&]() -> Task<Result<bj::value>> {
      auto pending = co_await start_here(
          handle_native_session_tool(core, "s1", "project_work_update", parse(R"({"ref":"A-1"})"), session));
      EXPECT_TRUE(co_await eventually([&] { return running.load(); }));
      stop();
      co_return co_await finish(pending);
    }());
    return {std::move(result), seen};
  }
};

TEST_F(StoppedToolTest, AnEndedSessionCancelsTheCallItsToolRuns) {
  CancelHandle session = new_cancel_scope();
  // One reason is followed all the way: from the session's scope to the tool's, and back to the
  // caller as the text of the error.
  auto [result, seen] = stopped_call(session, [&] { cancel_with_reason(session, "Project operation cancelled."); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled("Project operation cancelled."));
  EXPECT_EQ(seen, "Project operation cancelled.");
  // The tool ran to its end: its record stands.
  const bj::array saved = saved_session_messages();
  ASSERT_EQ(saved.size(), 1u);
  // "failed" comes from the tool's own status "stopped"; the cancellation replaces the caller's
  // answer but not the record.
  EXPECT_EQ(saved[0].at("content"), bj::value("Native session verification \u00b7 failed"));
}

TEST_F(StoppedToolTest, ShutdownCancelsTheLiveCallsButNotTheirSessions) {
  CancelHandle session = new_cancel_scope();
  // Nothing touches the session's handle here. The shutdown reaches the call through the scope
  // made for it, with its own reason.
  auto [result, seen] = stopped_call(session, [&] { begin_core_shutdown(*core); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled("Wrenhollow is closing."));
  EXPECT_EQ(seen, "Wrenhollow is closing.");
  // Cancelling the call's child scope must not reach up to its parent, which belongs to the
  // session and may serve other calls.
  EXPECT_FALSE(is_cancelled(session));
  EXPECT_EQ(saved_session_messages().size(), 1u);

  // No call starts once the core closes.
  auto refused = call("project_history", "{}", "s1", session);
  // The session's scope is still live, so this refusal can come only from the closing core. It
  // also comes before the registry, so the old handler is not run again.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::invalid("The app is closing."));
}

}  // namespace
}  // namespace brackmoor::core::testing
