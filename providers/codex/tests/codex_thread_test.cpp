#include "providers/codex/codex_thread.h"

#include "common/json/json.h"
#include "providers/codex/codex_session.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <boost/json/array.hpp>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::async::Task;

// The images sit in two messages, one and then two, so the turn's input has to gather them in
// message order after the text. The effort is one of model_efforts; a test that changes it to the
// unlisted "medium" expects no effort key at all.
CodexThreadRequest sample_request() {
  CodexThreadRequest request;
  request.project_folder = "/work/proj";
  request.model = "gpt-6.1-sol";
  request.model_efforts = {"low", "high"};
  request.effort = "high";
  request.instructions = "Be brief.";
  request.messages = {{"user", "hello", {"data:image/png;base64,AAAA"}},
                      {"assistant", "hi", {}},
                      {"tool", "out", {"data:image/jpeg;base64,BBBB", "data:image/gif;base64,CCCC"}}};
  request.access = NativeAccess::Workspace;
  request.tools_offered = true;
  bj::object schema;
  schema["type"] = "object";
  request.tools = {{"read_file", "Reads a file.", schema}};
  return request;
}

// Returns the policy as a quoted JSON string. A caller that puts instructions in front of it
// within the same string drops the opening quote with substr(1) and writes its own.
std::string policy_json() {
  std::string text;
  common::json::write_string(text, kCodexToolPolicyText);
  return text;
}

TEST(CodexThreadParams, TranscriptLabelsEveryRoleButTheUsersAsAssistant) {
  // The role is matched by exact case, so "User" gets the Assistant label. Empty content still
  // yields an entry that holds just the label and a line break.
  const std::vector<NativeMessage> messages = {
      {"user", "a", {}}, {"assistant", "b", {}}, {"system", "c", {}}, {"tool", "", {}}, {"User", "d", {}}};
  EXPECT_EQ(codex_transcript_text(messages),
            (std::vector<std::string>{"User:\na", "Assistant:\nb", "Assistant:\nc", "Assistant:\n", "Assistant:\nd"}));
  // Pins the length of the policy text, so an edit that makes it longer or shorter fails here.
  EXPECT_EQ(kCodexToolPolicyText.size(), 468U);
}

TEST(CodexThreadParams, ThreadTurnAndSteerParamsKeepTheirOrder) {
  CodexThreadRequest request = sample_request();
  // The last argument picks the dialect: true gives a named permission profile, false the plain
  // sandbox fields. Both come out read-only here although the request's access is Workspace.
  const CodexSandboxSettings profiles = codex_sandbox_settings(request.access, true, request.project_folder, true);
  const CodexSandboxSettings fallback = codex_sandbox_settings(request.access, true, request.project_folder, false);
  // Covers the empty cases: no tools still writes "dynamicTools":[], no messages still sends one
  // text item with empty text, and no instructions leaves the policy text alone in
  // baseInstructions.
  CodexThreadRequest bare = request;
  bare.tools.clear();
  bare.messages.clear();
  bare.effort = "medium";
  bare.instructions.clear();

  // Closes the config object in both dialects. It has no leading comma because it follows
  // default_permissions in one and opens the object in the other.
  const std::string config_tail =
      R"("project_root_markers":[],"features.shell_tool":false,"features.apply_patch_freeform":false,"features.multi_agent":false})";
  const std::string tools =
      R"("dynamicTools":[{"type":"function","name":"read_file","description":"Reads a file.","inputSchema":{"type":"object"}}]})";
  // With profiles, the thread start carries "permissions" and the turn says nothing about the
  // sandbox. In the fallback, the thread start carries "sandbox" and the turn states it again as
  // sandboxPolicy.
  const std::pair<std::string, std::string> cases[] = {
      {common::json::to_string(codex_thread_start_params(request, profiles)),
       R"({"model":"gpt-6.1-sol","cwd":"/work/proj","approvalPolicy":"never","permissions":"brackmoor-project-readonly","ephemeral":true,"baseInstructions":")" +
           std::string("Be brief.") + policy_json().substr(1) +
           R"(,"config":{"permissions":{"brackmoor-project-readonly":{"filesystem":{":root":"read","/work/proj":"read"},"network":{"enabled":false}}},"default_permissions":"brackmoor-project-readonly",)" +
           config_tail + "," + tools},
      {common::json::to_string(codex_thread_start_params(bare, fallback)),
       R"({"model":"gpt-6.1-sol","cwd":"/work/proj","approvalPolicy":"never","sandbox":"read-only","ephemeral":true,"baseInstructions":)" +
           policy_json() + R"(,"config":{)" + config_tail + R"(,"dynamicTools":[]})"},
      {common::json::to_string(codex_turn_start_params(request, "th1", profiles)),
       R"({"threadId":"th1","model":"gpt-6.1-sol","cwd":"/work/proj","input":[{"type":"text","text":"User:\nhello\n\nAssistant:\nhi\n\nAssistant:\nout"},{"type":"image","url":"data:image/png;base64,AAAA"},{"type":"image","url":"data:image/jpeg;base64,BBBB"},{"type":"image","url":"data:image/gif;base64,CCCC"}],"approvalPolicy":"never","effort":"high"})"},
      {common::json::to_string(codex_turn_start_params(bare, "th1", fallback)),
       R"({"threadId":"th1","model":"gpt-6.1-sol","cwd":"/work/proj","input":[{"type":"text","text":""}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly","access":{"type":"fullAccess"},"networkAccess":false}})"},
      {common::json::to_string(codex_turn_steer_params("th1", "t1", "go left")),
       R"({"threadId":"th1","expectedTurnId":"t1","input":[{"type":"text","text":"go left"}]})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

/// A plan answering the thread's three requests with these lines.
bj::object thread_plan(std::string profiles, std::string thread, std::string turn) {
  // Each method maps to an array of reply texts, here with one entry. A text holds $ID where the
  // reply has to name the request it answers.
  bj::object replies;
  replies["permissionProfile/list"] = bj::array{bj::value(profiles)};
  replies["thread/start"] = bj::array{bj::value(thread)};
  replies["turn/start"] = bj::array{bj::value(turn)};
  bj::object plan;
  plan["replies"] = std::move(replies);
  return plan;
}

class CodexThreadTest : public testing::CodexPeerTest {
 protected:
  // Throws because a fatal gtest assertion can only be used in a function returning void; the
  // exception fails the running test instead.
  std::shared_ptr<CodexSession> open(const CodexServerOptions& options) {
    auto session = run(open_codex_app_server(options, common::async::CancellationToken()));
    if (!session) throw std::runtime_error(session.error().message);
    return *session;
  }

  /// Runs the start on a fresh stand-in answering with `plan`.
  std::expected<void, ProviderError> start(const bj::object& plan, CodexThreadSlots& slots,
                                           const CodexThreadRequest& request,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(45)) {
    // The parameter hides the fixture's method of the same name, so this-> is required.
    this->plan(plan);
    auto options = peer_options();
    // The failure rows pass 500 ms here, so the probe that gets no answer ends soon instead of
    // after the default 45 seconds.
    options.request_timeout = timeout;
    auto session = open(options);
    auto started = run(start_codex_thread_turn(session, request, slots));
    // Runs whether or not the start worked, so a failing row leaves no session open for the next
    // one.
    run(close_codex_app_server(session));
    return started;
  }
};

TEST_F(CodexThreadTest, StartsTheThreadAndTheTurnInTheProbedDialect) {
  // The model differs from the requested one by its "-2" ending, which shows that resolved_model
  // is taken from the reply and not from the request.
  const std::string thread_reply = R"({"id":$ID,"result":{"thread":{"id":"th1"},"model":"gpt-6.1-sol-2"}})";
  const std::string turn_reply = R"({"id":$ID,"result":{"turn":{"id":"t1","status":"inProgress"}}})";
  struct Dialect {
    std::string name;
    std::string profiles_reply;
    bool profiles;
  };
  // A refusal with -32601, the unknown-variant form of -32600 and a result whose data is an object
  // all lead to the fallback without failing the start. Other errors from the probe do fail it, as
  // the failure table below shows.
  const Dialect dialects[] = {
      {"profiles listed", R"({"id":$ID,"result":{"data":[]}})", true},
      {"the app server's unknown-method refusal",
       R"({"id":$ID,"error":{"code":-32600,"message":"Invalid request: unknown variant `permissionProfile/list`"}})",
       false},
      {"method not found", R"({"id":$ID,"error":{"code":-32601,"message":"nope"}})", false},
      {"a reply without a data array", R"({"id":$ID,"result":{"data":{}}})", false},
  };
  const CodexThreadRequest request = sample_request();
  for (const auto& dialect : dialects) {
    SCOPED_TRACE(dialect.name);
    // New for each row, because the start fills the slots in place and an id left from the row
    // before would hide a missing one.
    CodexThreadSlots slots;
    auto started = start(thread_plan(dialect.profiles_reply, thread_reply, turn_reply), slots, request);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(slots.thread_id, "th1");
    EXPECT_EQ(slots.resolved_model, "gpt-6.1-sol-2");
    EXPECT_EQ(slots.turn_id, "t1");
    EXPECT_TRUE(slots.inference_requested);

    // The expected lines reuse the parameter builders, whose output is pinned as literal text in
    // the test above. What this part adds is the ids, the order of the requests and the dialect
    // used.
    const auto sandbox = codex_sandbox_settings(request.access, true, request.project_folder, dialect.profiles);
    bj::object thread_line;
    thread_line["id"] = 3;
    thread_line["method"] = "thread/start";
    thread_line["params"] = codex_thread_start_params(request, sandbox);
    bj::object turn_line;
    turn_line["id"] = 4;
    turn_line["method"] = "turn/start";
    turn_line["params"] = codex_turn_start_params(request, "th1", sandbox);
    const auto lines = peer_lines();
    // Two lines come from opening the session; the probe, the thread start and the turn start
    // follow with ids 2, 3 and 4.
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[2], R"({"id":2,"method":"permissionProfile/list","params":{"cwd":"/work/proj"}})");
    EXPECT_EQ(lines[3], common::json::to_string(thread_line));
    EXPECT_EQ(lines[4], common::json::to_string(turn_line));
    EXPECT_EQ(lines[4].find("sandboxPolicy") != std::string::npos, !dialect.profiles);
  }
}

struct StartFailure {
  std::string name;
  std::string profiles_reply;
  std::string thread_reply;
  std::uint8_t kind;
  std::string message;
  bool thread_known;
  // Set even when turn/start is refused, so it records that the request was made and not that it
  // succeeded.
  bool inference_requested;
};

TEST_F(CodexThreadTest, FailuresKeepWhatTheDriverNeeds) {
  const std::string listed = R"({"id":$ID,"result":{"data":[]}})";
  const std::string thread = R"({"id":$ID,"result":{"thread":{"id":"th9"}}})";
  // Error text from the program is reported with the method name in front. "{}" carries no id, so
  // it answers no request and the probe runs into its time limit. A thread id must be a string:
  // the number 7 counts as no thread and gives a protocol error.
  const StartFailure cases[] = {
      {"probe refused otherwise", R"({"id":$ID,"error":{"code":-32000,"message":"profiles are broken"}})", thread,
       kProviderErrorRequest, "permissionProfile/list: profiles are broken", false, false},
      {"probe closed", R"({"id":$ID,"error":{"message":"stream closed"}})", thread, kProviderErrorEnded,
       "permissionProfile/list: stream closed", false, false},
      {"probe unanswered", "{}", thread, kProviderErrorTimeout, "Codex permissionProfile/list timed out.", false, false},
      {"thread without an id", listed, R"({"id":$ID,"result":{"thread":{"id":7}}})", kProviderErrorProtocol,
       "Codex did not return a thread.", false, false},
      {"thread refused", listed, R"({"id":$ID,"error":{"code":-32000,"message":"no such model"}})",
       kProviderErrorRequest, "thread/start: no such model", false, false},
      {"turn refused", listed, thread, kProviderErrorRequest, "turn/start: busy", true, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CodexThreadSlots slots;
    // Every row scripts a refused turn, but only the last one has a good probe and a good thread
    // reply and so gets as far as "busy".
    auto failed = start(thread_plan(row.profiles_reply, row.thread_reply,
                                    R"({"id":$ID,"error":{"code":-32000,"message":"busy"}})"),
                        slots, sample_request(), std::chrono::milliseconds(500));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, row.kind);
    EXPECT_EQ(failed.error().message, row.message);
    EXPECT_EQ(slots.thread_id.has_value(), row.thread_known);
    EXPECT_EQ(slots.inference_requested, row.inference_requested);
  }
}

TEST_F(CodexThreadTest, SteeringAnswersItsReplySlot) {
  bj::object replies;
  replies["turn/steer"] = bj::array{bj::value(R"({"id":$ID,"result":{}})")};
  bj::object plan;
  plan["replies"] = std::move(replies);
  this->plan(plan);
  auto session = open(peer_options());
  // The result of a steer arrives through this slot and not as the task's return value. The task
  // has ended when run returns, so try_receive must find the answer without waiting.
  auto [sender, receiver] = common::async::make_oneshot<std::expected<void, std::string>>();
  run(steer_codex_turn(session, "th1", "t1", "go left", std::move(sender)));
  auto accepted = receiver.try_receive();
  ASSERT_TRUE(accepted);
  // The outer value says that an answer came, the inner one that the steer was accepted.
  EXPECT_TRUE(*accepted);
  run(close_codex_app_server(session));
  ASSERT_EQ(peer_lines().size(), 3U);
  EXPECT_EQ(peer_lines()[2],
            R"({"id":2,"method":"turn/steer","params":{"threadId":"th1","expectedTurnId":"t1","input":[{"type":"text","text":"go left"}]}})");

  replies = bj::object();
  replies["turn/steer"] = bj::array{bj::value(R"({"id":$ID,"error":{"code":-32000,"message":"turn mismatch"}})")};
  plan["replies"] = std::move(replies);
  this->plan(plan);
  // The new plan is written before this session is opened; the first session was closed above.
  session = open(peer_options());
  auto [refused_sender, refused] = common::async::make_oneshot<std::expected<void, std::string>>();
  run(steer_codex_turn(session, "th1", "t0", "go right", std::move(refused_sender)));
  auto answer = refused.try_receive();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "turn/steer: turn mismatch");

  // Nobody waiting: the answer is dropped and the task still ends.
  auto [orphan, gone] = common::async::make_oneshot<std::expected<void, std::string>>();
  { auto dropped = std::move(gone); }
  // Moving the receiver into a local that dies at once destroyed it, so this sender has no
  // partner. No expectation follows: the check is that run returns.
  run(steer_codex_turn(session, "th1", "t0", "again", std::move(orphan)));
  run(close_codex_app_server(session));
}

}  // namespace
}  // namespace brackmoor::providers
