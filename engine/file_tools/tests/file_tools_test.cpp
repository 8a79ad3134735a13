// The file tools' family over the real file engine in a scratch project:
// its definitions, the chat's access, the approval of a change through a
// strict double of the approval requester, cancellation and the change event.
#include "engine/file_tools/file_tools.h"

#include "app-core/core/tests/support/strict_approval_requester.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine::file_tools_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace file_tools_test {

namespace fs = std::filesystem;
using common::CoreError;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;

using core::testing::StrictApprovalRequester;

/// Keeps every event a call sends.
class RecordingEmitter final : public core::ToolEventEmitter {
 public:
  void emit_event(bj::value event) override { events.push_back(std::move(event)); }
  std::vector<bj::value> events;
};

// Drives the provider against a real folder. The cancel scope, the approval double and the emitter
// are shared by all calls of one test, so a later call adds to what the earlier ones recorded.
class FileToolsTest : public common::async::testing::AsyncTest {
 protected:
  // The body runs after the members are built, so `scratch` exists by the time project() reads its
  // path.
  FileToolsTest() { fs::create_directory(project()); }

  fs::path project() const { return scratch.path() / "project"; }

  core::ToolCallContext context(std::string access) {
    core::ToolCallContext call;
    call.scope.chat_id = "chat-1";
    call.scope.project_path = project().string();
    call.scope.access = std::move(access);
    call.message_id = "m1";
    // Every context of a test carries this same scope; once it is cancelled, later calls in that
    // test start out cancelled.
    call.cancel = scope;
    call.emit_event = emitter;
    call.request_approval = approvals;
    return call;
  }

  // Runs the call to its end before returning, so a test can read files, requests and events right
  // after it. `arguments` must be valid JSON, or value() throws.
  Result<core::ToolOutcome> call(std::string name, std::string_view arguments, std::string access) {
    return run(provider.call(std::move(name), common::json::parse(arguments).value(), context(std::move(access))));
  }

  TempDir scratch;
  TempDir data;
  // Built from `data`, and members are initialized in the order they are declared, so `data` has
  // to stay above this line.
  FileToolProvider provider{data.path(), runtime.blocking_pool()};
  core::CancelHandle scope = core::new_cancel_scope();
  std::shared_ptr<StrictApprovalRequester> approvals = std::make_shared<StrictApprovalRequester>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

TEST_F(FileToolsTest, DefinitionsAreTheFiveToolsInTheirFixedForm) {
  // Compared as one string, so the order of the tools and of their keys counts as much as the
  // wording. The line breaks and indents of the source literal do not appear, because it is parsed
  // and written out again.
  const std::string expected =
      R"([{"name":"edit_file","description":"Replace one exact text match in a project file, preserving other contents. Ambiguous/missing text or a stale expected SHA-256 is rejected. Read with include_metadata first when editing.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"Relative file path"},)"
      R"("old_text":{"type":"string","description":"Exact existing text; must be nonempty"},)"
      R"("new_text":{"type":"string","description":"Replacement text"},)"
      R"("expected_sha256":{"type":"string","description":"Optional SHA-256 from a recent read"}},)"
      R"("required":["path","old_text","new_text"],"additionalProperties":false}},)"
      R"({"name":"list_files","description":"List a project directory, excluding hidden directories and dependencies.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"Relative directory, defaults to ."}},)"
      R"("required":[],"additionalProperties":false}},)"
      R"({"name":"read_file","description":"Read a UTF-8 project file (maximum 256 KB).",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"Relative file path"},)"
      R"("start_line":{"type":"integer","minimum":1},"end_line":{"type":"integer","minimum":1},)"
      R"("include_metadata":{"type":"boolean"}},"required":["path"],"additionalProperties":false}},)"
      R"({"name":"search_files","description":"Search literal text in project files. Skips dependencies and hidden directories.",)"
      R"("parameters":{"type":"object","properties":{"query":{"type":"string","description":"Literal search text"}},)"
      R"("required":["query"],"additionalProperties":false}},)"
      R"({"name":"write_file","description":"Create or replace a UTF-8 project file. Requires host permission.",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string","description":"Relative file path"},)"
      R"("content":{"type":"string","description":"Complete new contents"}},)"
      R"("required":["path","content"],"additionalProperties":false}}])";
  bj::array first = provider.definitions(core::ToolScope{});
  EXPECT_EQ(common::json::to_string(first), expected);
  // Each call hands out its own copy.
  first.clear();
  EXPECT_EQ(common::json::to_string(provider.definitions(core::ToolScope{})), expected);
}

TEST_F(FileToolsTest, TheChatsAccessDecidesWhetherAToolRunsAsksOrIsRefused) {
  struct Case {
    const char* access;
    const char* tool;
    bool asks;
    std::optional<CoreError> refusal;
  };
  // The texts are spelled out here and not taken from the constants, so a change of wording fails
  // the test.
  const CoreError read_only = CoreError::invalid("This chat has read-only access.");
  const CoreError bad_policy = CoreError::invalid("Invalid chat access policy.");
  // Three outcomes are covered: a refusal, a run without asking and a run after asking. "full"
  // with write_file goes straight through, while "Full" with read_file gets the policy error,
  // since access texts are matched exactly.
  const Case cases[] = {
      {"read", "write_file", false, read_only},      {"read", "edit_file", false, read_only},
      {"read", "read_file", false, std::nullopt},    {"ask", "read_file", false, std::nullopt},
      {"ask", "write_file", true, std::nullopt},     {"workspace", "write_file", false, std::nullopt},
      {"full", "write_file", false, std::nullopt},   {"inherit", "read_file", false, bad_policy},
      {"", "write_file", false, bad_policy},         {"Full", "read_file", false, bad_policy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.tool);
    // Put back for each case, because an earlier write may have left "new" in the file and the
    // refused cases compare with "old".
    write_plain(project() / "notes.txt", "old\n");
    approvals->requests.clear();
    // An answer is queued only where a question is expected. The check after the loop that none is
    // left shows that each was used.
    if (c.asks) approvals->answers.push_back(StrictApprovalRequester::Answer::Accept);
    const std::string tool = c.tool;
    const char* arguments = tool == "write_file"  ? R"({"path":"notes.txt","content":"new\n"})"
                            : tool == "edit_file" ? R"({"path":"notes.txt","old_text":"old","new_text":"new"})"
                                                  : R"({"path":"notes.txt"})";
    auto outcome = call(tool, arguments, c.access);
    // Stands before the branch so that it covers refused calls too: a chat without the right
    // access must be turned away without bothering the user.
    EXPECT_EQ(approvals->requests.size(), c.asks ? 1u : 0u);
    if (c.refusal) {
      EXPECT_EQ(outcome, std::unexpected(*c.refusal));
      EXPECT_EQ(read_plain(project() / "notes.txt"), "old\n");
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
      // Among the cases that succeed only write_file changes the file; edit_file appears just
      // once, with "read" access, and is refused.
      EXPECT_EQ(read_plain(project() / "notes.txt"), tool == "write_file" ? "new\n" : "old\n");
    }
  }
  EXPECT_TRUE(approvals->answers.empty());
}

TEST_F(FileToolsTest, AnAskChatsChangeWaitsForTheUsersApprovalAndADeclineChangesNothing) {
  write_plain(project() / "a.txt", "old line\n");
  // Used up in order: the edit takes the decline, the write after it takes the yes.
  approvals->answers = {StrictApprovalRequester::Answer::Decline, StrictApprovalRequester::Answer::Accept};

  auto declined = call("edit_file", R"({"path":"a.txt","old_text":"old","new_text":"new"})", "ask");
  EXPECT_EQ(declined, std::unexpected(CoreError::invalid("User declined this action. Do not retry it.")));
  EXPECT_EQ(read_plain(project() / "a.txt"), "old line\n");
  // A declined request is still recorded, so the edit sits at index 0 and the write further down
  // at index 1.
  ASSERT_EQ(approvals->requests.size(), 1u);
  bj::object expected_edit;
  expected_edit["chatId"] = "chat-1";
  expected_edit["title"] = "Edit a.txt";
  expected_edit["detail"] = "Replace exactly:\nold\n\nWith:\nnew";
  expected_edit["path"] = project().string();
  // Comparing the written-out text fixes the order of the members as well: chatId, title, detail,
  // path, as approval_request adds them.
  EXPECT_EQ(common::json::to_string(approvals->requests[0]), common::json::to_string(expected_edit));

  auto written = call("write_file", R"({"path":"b.txt","content":"all of it"})", "ask");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(read_plain(project() / "b.txt"), "all of it");
  ASSERT_EQ(approvals->requests.size(), 2u);
  EXPECT_EQ(common::json::to_string(approvals->requests[1]["title"]), R"("Write b.txt")");
  // A write shows the complete new contents as its detail, without the headings an edit has.
  EXPECT_EQ(common::json::to_string(approvals->requests[1]["detail"]), R"("all of it")");
  // Two calls but one event: the declined edit ended before any file work, so only the write of
  // b.txt had a change to send.
  EXPECT_EQ(emitter->events.size(), 1u);
}

TEST_F(FileToolsTest, CancellingWhileTheApprovalIsShownEndsWithTheCancellationNotTheDecline) {
  write_plain(project() / "a.txt", "old\n");
  approvals->answers = {StrictApprovalRequester::Answer::WaitForCancellation};
  // The closure is a temporary that lives until this full expression ends. run() finishes the
  // coroutine within it, so the captured `this` stays reachable across the suspensions.
  auto outcome = run([this]() -> Task<Result<core::ToolOutcome>> {
    auto arguments = common::json::parse(R"({"path":"a.txt","content":"new\n"})").value();
    auto pending = co_await start_here(provider.call("write_file", std::move(arguments), context("ask")));
    // The cancellation must arrive while the question is open. If it came sooner, the check at the
    // start of call() would catch it and the wait would go untested.
    const bool shown = co_await eventually([this] { return approvals->requests.size() == 1; });
    EXPECT_TRUE(shown);
    core::cancel_with_reason(scope, "Stopped by you.");
    co_return co_await finish(pending);
  }());
  // No approval was given either, so this result depends on ask_approval testing the scope before
  // the answer; the reason given to the cancellation comes through unchanged.
  EXPECT_EQ(outcome, std::unexpected(CoreError::cancelled("Stopped by you.")));
  EXPECT_EQ(read_plain(project() / "a.txt"), "old\n");

  // A scope cancelled before the call ends it before anything else.
  EXPECT_EQ(call("no_such_tool", "{}", "full"), std::unexpected(CoreError::cancelled("Stopped by you.")));
}

TEST_F(FileToolsTest, AWriteSendsItsChangeBeforeTheResultAndTheEnginesRefusalsComeBackAsServiceErrors) {
  auto written = call("write_file", R"({"path":"src/new.txt","content":"a\nb\n"})", "workspace");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  // The JSON escapes are decoded first, so "a\nb\n" is two letters and two line feeds: 4 bytes
  // here, and 2 added lines in the event below.
  EXPECT_EQ(common::json::to_string(written->result), R"({"written":"src/new.txt","bytes":4})");
  ASSERT_EQ(emitter->events.size(), 1u);
  const bj::object& event = emitter->events[0].as_object();
  EXPECT_EQ(event.at("type"), "file-change");
  const bj::object& change = event.at("change").as_object();
  EXPECT_EQ(change.at("path"), "src/new.txt");
  EXPECT_EQ(change.at("status"), "added");
  EXPECT_EQ(change.at("additions"), 2);
  // The file is new, so there are no earlier contents to refer to; only afterRef names a saved
  // copy.
  EXPECT_TRUE(change.at("beforeRef").is_null());
  // The reference is the stored file's name without its folder and ".gz" ending.
  EXPECT_TRUE(fs::exists(data.path() / "saved-changes" / (std::string(change.at("afterRef").as_string()) + ".gz")));

  auto read = call("read_file", R"({"path":"src/new.txt"})", "workspace");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->result, "a\nb\n");
  // Still the one event from the write, as a read has no change to send.
  EXPECT_EQ(emitter->events.size(), 1u);

  // "read" access lets this tool run, so the refusal comes from the file engine and is a service
  // error.
  EXPECT_EQ(call("read_file", R"({"path":"missing.txt"})", "read"),
            std::unexpected(CoreError::service("No such file or directory.")));
  EXPECT_EQ(call("write_file", R"({"path":"../x","content":""})", "full"),
            std::unexpected(CoreError::service("Path traversal ('..') is not allowed.")));
  // One letter more than read_file: the name check in call() stops it before the file engine is
  // reached, hence an invalid error and not a service error.
  EXPECT_EQ(call("read_files", R"({"path":"src/new.txt"})", "full"),
            std::unexpected(CoreError::invalid("Unknown filesystem tool.")));
}

}  // namespace file_tools_test
}  // namespace brackmoor::engine::file_tools_unit
