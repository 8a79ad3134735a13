// The command tools' family over a real manager in a scratch project: the
// definitions, the chat's access and the approval of each command through a
// strict double, the events a job sends, the answers of status and stop,
// the pool left free by long polls, and the registration's rows.
#include "engine/command_jobs/command_jobs_unit.h"
#include "engine/command_jobs/command_tools.h"

#include "app-core/core/unit_tables.h"
#include "common/async/blocking_pool.h"
#include "common/async/offload.h"
#include "common/async/timeouts.h"
#include "app-core/core/tests/support/strict_approval_requester.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "files/jobs/job_manager.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::engine::command_jobs_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace command_tools_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::CoreError;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using common::os::testing::TempDir;

using core::testing::StrictApprovalRequester;

/// Keeps every event a job sends, from whichever thread.
class RecordingEmitter final : public core::ToolEventEmitter {
 public:
  // Events are kept as JSON text, so the tests can compare them by prefix and by substring.
  void emit_event(bj::value event) override {
    std::lock_guard lock(mutex);
    events.push_back(common::json::to_string(event));
  }
  // Returns a copy made under the lock, so a test can look through it while a job is still
  // sending.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// A real manager with its store in one temporary folder and the project in another. The order of
// the members matters: the manager opens its store in `data`, and the provider is built from the
// manager, so each must be declared after what it uses.
class CommandToolsTest : public common::async::testing::AsyncTest {
 protected:
  CommandToolsTest() { fs::create_directory(project()); }
  // Runs before the members are destroyed, so the manager is closed while its store and project
  // folders still exist. Several tests leave a "sleep 30" behind and rely on this.
  ~CommandToolsTest() override { run(manager->close(5s)); }

  fs::path project() const { return scratch.path() / "project"; }
  fs::path jobs() const { return data.path() / "command-jobs"; }
  // The iterator throws when the folder is missing, so a count of 0 also shows that opening the
  // manager created it.
  std::size_t job_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(jobs()), fs::directory_iterator()));
  }

  // Contexts share the fixture's cancel scope, approvals and emitter, so one cancellation reaches
  // the calls a test has open, whichever chat they name.
  core::ToolCallContext context(std::string access, std::string chat = "chat-1") {
    core::ToolCallContext call;
    call.scope.chat_id = std::move(chat);
    call.scope.project_id = "p1";
    call.scope.project_path = project().string();
    call.scope.access = std::move(access);
    call.message_id = "m1";
    call.cancel = scope;
    call.emit_event = emitter;
    call.request_approval = approvals;
    return call;
  }

  // Drives the call to its end before returning; tests that must act while a call is pending use
  // start_here instead.
  Result<core::ToolOutcome> call(std::string name, std::string_view arguments, std::string access,
                                 std::string chat = "chat-1") {
    return run(provider.call(std::move(name), common::json::parse(arguments).value(),
                             context(std::move(access), std::move(chat))));
  }

  /// The answer's member as written.
  static std::string member(const Result<core::ToolOutcome>& outcome, std::string_view key) {
    // An error is returned as text in place of the member, so a failed comparison prints the
    // reason. Found members come back as JSON, which is why expected strings carry their own
    // quotes.
    if (!outcome) return "error: " + outcome.error().text();
    const bj::value* value = outcome->result.as_object().if_contains(key);
    return value ? common::json::to_string(*value) : "absent";
  }

  TempDir scratch;
  TempDir data;
  std::shared_ptr<files::CommandJobManager> manager =
      *files::CommandJobManager::open(files::CommandJobSettings{.data_folder = data.path()});
  CommandToolProvider provider{manager, runtime.blocking_pool()};
  core::CancelHandle scope = core::new_cancel_scope();
  std::shared_ptr<StrictApprovalRequester> approvals = std::make_shared<StrictApprovalRequester>();
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

// Compares the serialised text, so the order of tools and keys and every word of the descriptions
// count; a change to the definitions has to be made here too.
TEST_F(CommandToolsTest, DefinitionsAreTheThreeToolsInTheirFixedForm) {
  const std::string expected =
      R"([{"name":"command_status","description":"Poll an owned command job and return its output, exit status, and changed files. Running is not success.",)"
      R"("parameters":{"type":"object","properties":{"jobId":{"type":"string","description":"ID returned by run_command"},)"
      R"("wait_ms":{"type":"integer","minimum":0,"maximum":30000}},"required":["jobId"],"additionalProperties":false}},)"
      R"({"name":"command_stop","description":"Stop a command job started in this chat.",)"
      R"("parameters":{"type":"object","properties":{"jobId":{"type":"string","description":"Owned command job ID"}},)"
      R"("required":["jobId"],"additionalProperties":false}},)"
      R"({"name":"run_command","description":"Run a shell command from the project directory. Use noninteractive commands; stdin/PTY is not provided. It may return a running job ID; poll command_status until finished. Jobs can last up to 30 minutes and stop when the app exits. Approval is required unless full access is selected.",)"
      R"("parameters":{"type":"object","properties":{"command":{"type":"string","description":"Shell command"},)"
      R"("yield_ms":{"type":"integer","minimum":0,"maximum":30000},"timeout_ms":{"type":"integer","minimum":1000,"maximum":1800000}},)"
      R"("required":["command"],"additionalProperties":false}}])";
  EXPECT_EQ(common::json::to_string(provider.definitions(core::ToolScope{})), expected);
}

TEST_F(CommandToolsTest, TheChatsAccessDecidesWhetherACommandRunsAsksOrIsRefused) {
  struct Case {
    const char* access;
    const char* tool;
    bool asks;
    std::optional<CoreError> refusal;
  };
  const CoreError read_only = CoreError::invalid("This chat has read-only access.");
  const CoreError bad_policy = CoreError::invalid("Invalid chat access policy.");
  // The "inherit" row pairs a bad access with a bad name and expects the name's error, which fixes
  // the order of the two checks. The empty access with "command_status" shows that polling needs a
  // valid access text as well.
  const Case cases[] = {
      {"read", "run_command", false, read_only},    {"ask", "run_command", true, std::nullopt},
      {"workspace", "run_command", true, std::nullopt}, {"full", "run_command", false, std::nullopt},
      {"Full", "run_command", false, bad_policy},   {"", "command_status", false, bad_policy},
      {"full", "run_commands", false, CoreError::invalid("Unknown command tool.")},
      {"inherit", "run_commands", false, CoreError::invalid("Unknown command tool.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.tool);
    // The requests pile up across cases, so they are cleared for the count below to belong to this
    // case alone.
    approvals->requests.clear();
    // An answer is queued only where a question is expected; one left over would show at the check
    // after the loop that a question was never asked.
    if (c.asks) approvals->answers.push_back(StrictApprovalRequester::Answer::Accept);
    auto outcome = call(c.tool, R"({"command":"true"})", c.access);
    EXPECT_EQ(approvals->requests.size(), c.asks ? 1u : 0u);
    if (c.refusal) {
      EXPECT_EQ(outcome, std::unexpected(*c.refusal));
    } else {
      // "true" ends at once, well within the default yield of 1000 ms, so the first answer already
      // reports it as completed.
      EXPECT_EQ(member(outcome, "status"), R"("completed")");
    }
  }
  EXPECT_TRUE(approvals->answers.empty());
  // Status runs at every access, read included.
  EXPECT_EQ(call("command_status", R"({"jobId":"x"})", "read"), std::unexpected(CoreError::service("Invalid command ID.")));
}

TEST_F(CommandToolsTest, ADeclinedCommandLeavesNothingBehind) {
  approvals->answers = {StrictApprovalRequester::Answer::Decline};
  // A number as the command shows that the user is asked before the command is checked: the
  // decline comes back, not a complaint about the command.
  EXPECT_EQ(call("run_command", R"({"command":42})", "workspace"),
            std::unexpected(CoreError::invalid("User declined this action. Do not retry it.")));
  ASSERT_EQ(approvals->requests.size(), 1u);
  bj::object expected;
  expected["chatId"] = "chat-1";
  expected["title"] = "Run shell command";
  // The number reaches the request unchanged, neither turned into text nor dropped.
  expected["detail"] = 42;
  expected["path"] = project().string();
  EXPECT_EQ(common::json::to_string(approvals->requests[0]), common::json::to_string(expected));
  // The decline returns before the manager's start, so no file was written for the job.
  EXPECT_EQ(job_files(), 0u);
  // Approved, the number is no command.
  approvals->answers = {StrictApprovalRequester::Answer::Accept};
  // With approval given, the same arguments reach the manager, and its refusal arrives as a
  // service error where the decline was an invalid one.
  EXPECT_EQ(call("run_command", R"({"command":42})", "ask"), std::unexpected(CoreError::service("Invalid command.")));
}

TEST_F(CommandToolsTest, CancellingWhileTheApprovalIsShownEndsWithTheCancellation) {
  approvals->answers = {StrictApprovalRequester::Answer::WaitForCancellation};
  // The lambda is a temporary that lives until the end of this statement. As run returns only when
  // the coroutine has finished, the captured `this` stays valid across its suspensions.
  auto outcome = run([this]() -> Task<Result<core::ToolOutcome>> {
    auto arguments = common::json::parse(R"({"command":"true"})").value();
    auto pending = co_await start_here(provider.call("run_command", std::move(arguments), context("ask")));
    // Without this wait the cancellation could hit the check at the start of the call, and the
    // test would pass without ever reaching the approval.
    EXPECT_TRUE(co_await eventually([this] { return approvals->requests.size() == 1; }));
    core::cancel_with_reason(scope, "Stopped by you.");
    co_return co_await finish(pending);
  }());
  // The outcome carries the reason given to the scope and not the declined text, because
  // ask_approval looks at the cancellation first.
  EXPECT_EQ(outcome, std::unexpected(CoreError::cancelled("Stopped by you.")));
  EXPECT_EQ(job_files(), 0u);
}

TEST_F(CommandToolsTest, AJobAnswersAfterItsYieldAndIsPolledStoppedAndKeptToItsChat) {
  // A yield of 0 answers while the sleep is still running. The timeout is written as a double on
  // purpose: 5000.0 goes through count_argument and comes back as 5000 in the record.
  auto started = call("run_command", R"({"command":"sleep 30","yield_ms":0,"timeout_ms":5000.0})", "full");
  EXPECT_EQ(member(started, "status"), R"("running")");
  EXPECT_EQ(member(started, "timeoutMs"), "5000");
  const std::string id = started->result.as_object().at("id").as_string().c_str();
  const std::string job = R"({"jobId":")" + id + R"("})";
  EXPECT_EQ(call("command_status", job, "read", "chat-2"),
            std::unexpected(CoreError::service("Command belongs to another chat.")));
  EXPECT_EQ(call("command_stop", job, "read", "chat-2"),
            std::unexpected(CoreError::service("Command belongs to another chat.")));
  // Still running, so the stop from "chat-2" was refused without touching the job.
  EXPECT_EQ(member(call("command_status", job, "read"), "status"), R"("running")");
  // Stopping works at read access, since only "run_command" is refused there.
  auto stopped = call("command_stop", job, "read");
  EXPECT_EQ(member(stopped, "status"), R"("stopped")");
  EXPECT_EQ(member(stopped, "cancelled"), "true");
  // A well-formed ID with no job behind it passes the ID check and fails on the missing record,
  // unlike the "x" of the access test, which is an invalid ID.
  EXPECT_EQ(call("command_status", R"({"jobId":"00000000-0000-4000-8000-000000000000"})", "read"),
            std::unexpected(CoreError::service("No such file or directory.")));
}

TEST_F(CommandToolsTest, ACancelledPollEndsEarlyAndLeavesTheJob) {
  // This call has answered before the scope is cancelled below, so its tie to the job is already
  // cut and the job is not cancelled with the poll.
  auto started = call("run_command", R"({"command":"sleep 30","yield_ms":0})", "full");
  const std::string id = started->result.as_object().at("id").as_string().c_str();
  auto polled = run([&]() -> Task<Result<core::ToolOutcome>> {
    // 45000 is above the limit and is cut to 30000, which is still far longer than the 100 ms
    // after which the poll is cancelled.
    auto arguments = common::json::parse(R"({"jobId":")" + id + R"(","wait_ms":45000})").value();
    auto pending = co_await start_here(provider.call("command_status", std::move(arguments), context("full")));
    co_await common::async::sleep_for(100ms);
    core::cancel_with_reason(scope, "Stopped by you.");
    co_return co_await finish(pending);
  }());
  // A cancelled poll is still a successful answer: the call does not check the cancellation again
  // after the wait and returns the job's current record.
  EXPECT_EQ(member(polled, "status"), R"("running")");
}

TEST_F(CommandToolsTest, AChangeIsSentBeforeTheLastUpdate) {
  auto outcome = call("run_command", R"({"command":"echo x > a.txt"})", "full");
  EXPECT_EQ(member(outcome, "changedFiles"), R"(["a.txt"])");
  // The events are posted to a strand, so the last of them can arrive after the call has answered;
  // reading the emitter at once would be a race.
  ASSERT_TRUE(run(eventually([&] {
    auto events = emitter->taken();
    return !events.empty() && events.back().find(R"("status":"completed")") != std::string::npos;
  })));
  auto events = emitter->taken();
  // Guards the index below: with a single event, size() - 2 would wrap round to a huge unsigned
  // number.
  ASSERT_GE(events.size(), 2u);
  // The prefixes depend on "type" being written first in chat_listener, and the positions on the
  // file change being sent before the final record.
  EXPECT_TRUE(events[events.size() - 2].starts_with(R"({"type":"file-change","change":{"path":"a.txt")"));
  EXPECT_TRUE(events.back().starts_with(R"({"type":"command-job","chatId":"chat-1","job":{"id":")"));
}

TEST_F(CommandToolsTest, LongPollsLeaveTheBlockingPoolFree) {
  // A pool of four: eight chats waiting for their jobs must not take it.
  common::async::BlockingPool small_pool(4);
  // Shares the fixture's manager but does its blocking work on the small pool, so only that pool's
  // threads are at stake.
  CommandToolProvider small{manager, small_pool};
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    // With a yield of 0 each start returns at once, leaving eight running jobs, one for each chat
    // from "chat-0" to "chat-7".
    auto started = run(small.call("run_command", common::json::parse(R"({"command":"sleep 30","yield_ms":0})").value(),
                                  context("full", "chat-" + std::to_string(i))));
    ASSERT_TRUE(started) << started.error().text();
    ids.push_back(started->result.as_object().at("id").as_string().c_str());
  }
  run([&]() -> Task<void> {
    std::vector<std::future<Result<core::ToolOutcome>>> polls;
    for (int i = 0; i < 8; ++i) {
      auto arguments = common::json::parse(R"({"jobId":")" + ids[i] + R"(","wait_ms":30000})").value();
      polls.push_back(co_await start_here(small.call("command_status", std::move(arguments),
                                                     context("full", "chat-" + std::to_string(i)))));
    }
    // Gives the polls time to find their jobs and settle into their waits before the pool is
    // tried.
    co_await common::async::sleep_for(100ms);
    // The ninth chat's listing still runs on the pool at once.
    auto list = [this] { return manager->list_chat("chat-9"); };
    // If a waiting poll held a thread, four of the eight would fill the pool and this listing
    // would have to queue behind them.
    auto listed = co_await common::async::offload(small_pool, std::move(list));
    EXPECT_TRUE(listed.empty());
    // All eight are still waiting, so the listing was not served merely because a poll had ended
    // and freed a thread.
    for (auto& poll : polls) EXPECT_FALSE(common::async::testing::is_ready(poll));
    // One cancellation ends the eight polls, since their contexts share the scope.
    core::cancel_with_reason(scope, "Stopped by you.");
    // The polls use `small` and its pool, both local to this test, so they must be finished before
    // the test returns.
    for (auto& poll : polls) (void)co_await finish(poll);
  }());
}

TEST_F(CommandToolsTest, TheRegistrationCarriesTheFamilyTheRoleAndTheDesktopsTwoActions) {
  core::Unit unit = make_command_jobs_unit(manager, &runtime.blocking_pool());
  auto tables = core::build_unit_tables({}, {unit});
  ASSERT_TRUE(tables) << tables.error().text();
  // "command_stop" counts as read-only although it ends a job, in line with the provider, which
  // accepts it at read access.
  for (const auto& [name, read_only] : {std::pair{"run_command", false}, {"command_status", true}, {"command_stop", true}}) {
    const core::ToolTraits* traits = (*tables)->find_tool(name);
    ASSERT_NE(traits, nullptr) << name;
    EXPECT_EQ(traits->read_only, read_only) << name;
  }
  // No job has been started in this test, so the role answers false even when no project narrows
  // the question.
  EXPECT_FALSE(CommandJobRole(manager, &runtime.blocking_pool()).command_jobs_running(std::nullopt));
  // The rows are picked by position below, 0 for the list and 1 for the stop, so their order is
  // part of what is tested.
  ASSERT_EQ(unit.host_methods.size(), 2u);
  core::HostActionContext no_chat;
  for (const auto& row : unit.host_methods) {
    // Without a chat both actions are refused before their arguments matter: the empty object here
    // has no job ID either, yet the answer is about the chat.
    EXPECT_EQ(run(row.handler(bj::object{}, no_chat)), std::unexpected(CoreError::invalid("Choose a chat first.")));
  }
  core::HostActionContext chat;
  chat.chat_id = "chat-1";
  // With a chat chosen, the missing job ID gets as far as the manager's ID check and returns as a
  // service error.
  EXPECT_EQ(run(unit.host_methods[1].handler(bj::object{}, chat)),
            std::unexpected(CoreError::service("Invalid command ID.")));
  // A chat without jobs gets an empty array, not an error.
  EXPECT_EQ(common::json::to_string(run(unit.host_methods[0].handler(bj::object{}, chat))->value), "[]");
  // Without a manager (the method list) only the desktop's two names are registered.
  core::Unit listed = make_command_jobs_unit(nullptr, &runtime.blocking_pool());
  ASSERT_EQ(listed.host_methods.size(), 2u);
  EXPECT_EQ(listed.host_methods[0].name, "command-list");
  EXPECT_EQ(listed.host_methods[0].gates.before_ready, core::BeforeReady::Yes);
  EXPECT_EQ(listed.host_methods[1].name, "command-stop");
  // The tools need a manager to work on, so none are offered without one.
  EXPECT_TRUE(listed.tool_families.empty());
}

}  // namespace command_tools_test
}  // namespace brackmoor::engine::command_jobs_unit
