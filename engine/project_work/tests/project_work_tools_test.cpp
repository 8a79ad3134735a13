// The project work tools over real record stores in a scratch data folder
// and the real command tools: the schema document, the access and approval
// of the destructive tools, the lenient arguments, the events after a
// change, and check results saved as evidence that a fix may cite.
#include "engine/project_work/project_work_tools.h"

#include "app-core/core/tests/support/strict_approval_requester.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "common/async/blocking_pool.h"
#include "engine/command_jobs/command_tools.h"
#include "engine/record_stores/record_store_unit.h"
#include "files/jobs/job_manager.h"
#include "records/project_work/project_work_store.h"
#include "records/project_work/work_readers.h"
#include "records/record_stores/record_stores.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::engine::project_work_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace project_work_tools_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::CoreErrorKind;
using core::testing::StrictApprovalRequester;

/// Keeps every event, and serves the saved results they carry as the core's
/// look-up does (by id, within the project, with the holding chat).
class EventLog final : public core::ToolEventEmitter {
 public:
  // Events may be emitted on another thread than the one reading them, so the three methods here
  // take the mutex.
  void emit_event(bj::value event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Copies the type texts out, so the caller holds nothing that a later event could move.
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const bj::value& event : events) out.emplace_back(common::json::text_member(event, "type"));
    return out;
  }
  // Searches the events for a "record" member with that id and returns a copy of the first match.
  // Events without a record, such as "project-work-updated", are passed over, and a project other
  // than "p1" finds nothing. This is how a check's saved result becomes evidence a later update
  // can cite.
  std::optional<bj::value> saved(std::string_view project, std::string_view id) {
    std::lock_guard lock(mutex);
    if (project != "p1") return std::nullopt;
    for (const bj::value& event : events) {
      const bj::value* record = event.as_object().if_contains("record");
      if (record && common::json::text_member(*record, "id") == id) return *record;
    }
    return std::nullopt;
  }
  std::mutex mutex;
  std::vector<bj::value> events;
};

/// Approves, but only once the call's scope was cancelled: the late "yes"
/// of a user who answered after the turn stopped.
class LateApproval final : public core::ApprovalRequester {
 public:
  // Sets the flag before waiting, so a test can tell that the approval is pending and only then
  // cancel. Without a cancel this never answers.
  Task<bool> request_approval(bj::object, core::CancelHandle cancel) override {
    asked = true;
    co_await core::wait_cancelled(cancel);
    co_return true;
  }
  // Atomic because the test polls it while the call is still in progress.
  std::atomic<bool> asked = false;
};

/// A command family that answers a text instead of a job's record.
class TextCommands final : public core::ToolProvider {
 public:
  // Offers no definitions and answers any call with a plain JSON string, which has no members to
  // which a saved result could be added.
  bj::array definitions(const core::ToolScope&) override { return {}; }
  Task<Result<core::ToolOutcome>> call(std::string, bj::value, core::ToolCallContext) override {
    co_return core::ToolOutcome{.result = "done", .image = std::nullopt};
  }
};

// Wires the tools to real stores, a real job manager and an event log that doubles as the look-up
// for saved results. One scope, one log and one approval requester are shared by the calls of a
// test, so a test can cancel, count and inspect them from outside.
class ProjectWorkToolsTest : public common::async::testing::AsyncTest {
 protected:
  // The calls' context names this folder as the project path, so it has to exist before a command
  // runs.
  ProjectWorkToolsTest() { fs::create_directory(scratch.path() / "project"); }
  // Closes the manager while the runtime of the base class is still alive to run the coroutine,
  // and before the folders are removed. The test that starts "sleep 30" relies on this to end its
  // job.
  ~ProjectWorkToolsTest() override { run(manager->close(5s)); }

  // The blank provider name and the resolved model are deliberate: a report filed with this
  // context must name its reporter "prov-1" and "m1-2026", not " " and "m1".
  core::ToolCallContext context(std::string access) {
    core::ToolCallContext call;
    call.scope.chat_id = "chat-1";
    call.scope.project_id = "p1";
    call.scope.project_path = (scratch.path() / "project").string();
    call.scope.access = std::move(access);
    call.model.provider.id = "prov-1";
    call.model.provider.name = " ";
    call.model.model.id = "m1";
    call.model.model.extra["resolvedModel"] = "m1-2026";
    call.cancel = scope;
    call.emit_event = events;
    call.request_approval = approvals;
    return call;
  }

  // Access defaults to "full", under which the destructive tools run without asking, so tests that
  // are not about approval need not queue answers. The arguments must be valid JSON but may be any
  // JSON value.
  Result<core::ToolOutcome> call(std::string name, std::string_view arguments, std::string access = "full") {
    return run(tools->call(std::move(name), *common::json::parse(arguments), context(std::move(access))));
  }
  // Keeps only an error's text. Tests that care about its kind look at the outcome itself.
  static std::string text(const Result<core::ToolOutcome>& outcome) {
    return outcome ? common::json::to_string(outcome->result) : "error: " + outcome.error().text();
  }
  // Gives the value as JSON text, quotes included, so an id taken with it can be pasted straight
  // into the arguments of a later call.
  std::string member(const Result<core::ToolOutcome>& outcome, std::string_view pointer) {
    if (!outcome) return "error: " + outcome.error().text();
    boost::system::error_code ignored;
    const bj::value* value = outcome->result.find_pointer(pointer, ignored);
    return value ? common::json::to_string(*value) : "absent";
  }
  // Files a report with a single finding, which yields RPT-0001 and the open item ACT-0001 at
  // revision 1. A failed ASSERT leaves only this helper, not the test that called it.
  void add_item() {
    ASSERT_EQ(member(call("project_work_create_report", R"({"title":"R","summary":"","findings":[{"title":"a"}]})"),
                     "/createdItems"),
              "1");
  }

  // The project and the records live in separate folders. The members below are initialised in
  // order, and the tools come last because they are built from the stores, the events and the
  // manager.
  common::os::testing::TempDir scratch;
  common::os::testing::TempDir data;
  std::shared_ptr<records::RecordStores> stores = *records::open_record_stores(data.path(), data.path() / "none");
  std::shared_ptr<files::CommandJobManager> manager =
      *files::CommandJobManager::open(files::CommandJobSettings{.data_folder = data.path()});
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<StrictApprovalRequester> approvals = std::make_shared<StrictApprovalRequester>();
  core::CancelHandle scope = core::new_cancel_scope();
  // The look-up holds its own reference to the event log, so cited evidence is found among the
  // emitted events. The command tools and the project work tools share the runtime's pool here; a
  // later test separates them to stop just one.
  std::shared_ptr<ProjectWorkTools> tools = std::make_shared<ProjectWorkTools>(
      stores, [log = events](std::string_view p, std::string_view id) { return log->saved(p, id); },
      std::make_shared<command_jobs_unit::CommandToolProvider>(manager, runtime.blocking_pool()), runtime.blocking_pool());
};

/// Every object schema below `schema` says "additionalProperties": false.
void expect_closed_objects(const bj::value& schema, const std::string& where) {
  // Walks objects and arrays alike, extending the path with each member's name so a failure says
  // where it is. Array elements keep the path of their array.
  if (const bj::object* object = schema.if_object()) {
    // Only the text "object" marks a schema. A property that is itself named "type" holds a
    // schema, not that text, so it is not mistaken for one.
    if (const bj::value* type = object->if_contains("type"); type && *type == "object") {
      // A missing member is compared as null, which differs from false and so fails like a wrong
      // value.
      EXPECT_EQ(object->if_contains("additionalProperties") ? *object->if_contains("additionalProperties") : bj::value(),
                bj::value(false))
          << where;
      EXPECT_TRUE(object->contains("required")) << where;
    }
    // Goes into every member, not only "properties", so schemas nested under "items" are reached
    // as well.
    for (const bj::key_value_pair& member : *object) expect_closed_objects(member.value(), where + "/" + std::string(member.key()));
  } else if (const bj::array* array = schema.if_array()) {
    for (const bj::value& element : *array) expect_closed_objects(element, where);
  }
}

TEST_F(ProjectWorkToolsTest, DefinitionsFollowTheDocument) {
  const bj::array definitions = tools->definitions(core::ToolScope{});
  std::string names;
  for (const bj::value& definition : definitions) {
    const bj::object& tool = definition.as_object();
    names += std::string(tool.at("name").as_string()) + " ";
    std::string keys;
    // Boost.JSON objects keep their insertion order, so joining the keys also pins the order in
    // which the document is written.
    for (const bj::key_value_pair& member : tool) keys += std::string(member.key()) + " ";
    EXPECT_EQ(keys, "name description parameters ");
    std::string parameter_keys;
    for (const bj::key_value_pair& member : tool.at("parameters").as_object()) {
      parameter_keys += std::string(member.key()) + " ";
    }
    // The two check tools have their parameters in another order, with "additionalProperties"
    // second instead of last.
    const bool checks = tool.at("name") == "project_work_run_check" || tool.at("name") == "project_work_check_status";
    EXPECT_EQ(parameter_keys, checks ? "type additionalProperties properties required "
                                     : "type properties required additionalProperties ");
    expect_closed_objects(tool.at("parameters"), std::string(tool.at("name").as_string()));
  }
  // The order of the tools is fixed too, and the indexes used below depend on it: 0 is
  // create_report, 3 is update and 9 is run_check.
  EXPECT_EQ(names,
            "project_work_create_report project_work_list project_work_get project_work_update project_work_report "
            "project_work_close_report project_work_reopen_report project_work_delete_report project_work_delete_item "
            "project_work_run_check project_work_check_status ");
  EXPECT_EQ(definitions[9].at("description"),
            "Run a verification command through this chat\u2019s access and approval rules. Cite the successful "
            "savedResult.id when closing an Action Item. Running is not success.");
  // The patch takes the finding's evidence schema.
  boost::system::error_code ignored;
  EXPECT_EQ(*definitions[3].find_pointer("/parameters/properties/patch/properties/evidence", ignored),
            *definitions[0].find_pointer("/parameters/properties/findings/items/properties/evidence", ignored));
}

TEST_F(ProjectWorkToolsTest, DestructiveToolsFollowTheChatsAccess) {
  add_item();
  // One row for each access policy: the answer to queue, whether the user must be asked, and the
  // report's status or the refusal expected.
  struct Case {
    const char* access;
    StrictApprovalRequester::Answer answer;
    bool asked;
    const char* answer_text;
  };
  // "read" and an unknown policy refuse without asking, "ask" and "workspace" ask, and "full" runs
  // at once, so its Decline is never used. The "workspace" row has already closed RPT-0001 when
  // "full" closes it again, which still succeeds.
  const Case cases[] = {
      {"read", StrictApprovalRequester::Answer::Decline, false, "error: This chat has read-only access."},
      {"other", StrictApprovalRequester::Answer::Decline, false, "error: Invalid chat access policy."},
      {"ask", StrictApprovalRequester::Answer::Decline, true, "error: User declined this action. Do not retry it."},
      {"workspace", StrictApprovalRequester::Answer::Accept, true, "\"closed\""},
      {"full", StrictApprovalRequester::Answer::Decline, false, "\"closed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    approvals->requests.clear();
    // Queued only where a question is expected, so no unused answer is left over for a later row.
    if (c.asked) approvals->answers.push_back(c.answer);
    const std::size_t before = events->types().size();
    auto closed = call("project_work_close_report", R"({"ref":"RPT-0001"})", c.access);
    EXPECT_EQ(closed ? member(closed, "/report/status") : text(closed), c.answer_text);
    ASSERT_EQ(approvals->requests.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // Compared as text, so the order of the members counts as well. The detail carries the
      // call's arguments, here just the ref.
      EXPECT_EQ(common::json::to_string(approvals->requests[0]),
                R"({"chatId":"chat-1","title":"close report project work","detail":{"ref":"RPT-0001"},"path":")" +
                    (scratch.path() / "project").string() + "\"}");
    }
    // A close that succeeds emits exactly one event, and a refused or declined one emits none.
    EXPECT_EQ(events->types().size() - before, closed ? 1u : 0u);
  }
  // Reading, reporting and updating run under every access.
  EXPECT_EQ(member(call("project_work_update", R"({"ref":"ACT-0001","patch":{"title":"b"}})", "read"), "/revision"), "2");
}

TEST_F(ProjectWorkToolsTest, AStopWhileTheApprovalWaitsIsCancelledEvenIfTheUserThenApproves) {
  add_item();
  // Only this call gets the late approver; it still shares the fixture's scope, which is what the
  // test cancels.
  auto call_context = context("ask");
  auto late = std::make_shared<LateApproval>();
  call_context.request_approval = late;
  // Starts the call without waiting for its end, since it cannot finish before the cancel below.
  auto pending = run(common::async::testing::start_here(tools->call(
      "project_work_delete_item", *common::json::parse(R"({"ref":"ACT-0001","expectedRevision":1})"), call_context)));
  // The cancel must come after the question was asked. Otherwise the call could stop earlier and
  // the late approval would not be exercised.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return late->asked.load(); })));
  // Releases the approver, which then answers yes. The call must therefore look at the scope again
  // after the approval and not rely on the answer alone.
  core::cancel_with_reason(scope, "Stopped by you.");
  auto outcome = run(common::async::testing::finish(pending));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), CoreErrorKind::Cancelled);
  EXPECT_EQ(outcome.error().text(), "Stopped by you.");
  // Read straight from the store, because the fixture's scope is now cancelled.
  EXPECT_TRUE(records::get_work_item(*stores->project_work, "p1", "ACT-0001"));
}

TEST_F(ProjectWorkToolsTest, ArgumentsAreReadLenientlyAndStoreRefusalsAreStorageErrors) {
  add_item();
  // Zero, a negative, a fraction, text and a missing revision get one and the same refusal. The 3
  // is a valid positive number, so it reaches the comparison with the stored revision 1 and fails
  // there as out of date.
  const std::pair<const char*, const char*> deletes[] = {
      {R"({"ref":"ACT-0001","expectedRevision":0})", "error: Deleting an Action Item requires its current positive expectedRevision."},
      {R"({"ref":"ACT-0001","expectedRevision":-1})", "error: Deleting an Action Item requires its current positive expectedRevision."},
      {R"({"ref":"ACT-0001","expectedRevision":2.5})", "error: Deleting an Action Item requires its current positive expectedRevision."},
      {R"({"ref":"ACT-0001","expectedRevision":"1"})", "error: Deleting an Action Item requires its current positive expectedRevision."},
      {R"({"ref":"ACT-0001"})", "error: Deleting an Action Item requires its current positive expectedRevision."},
      {R"({"ref":"ACT-0001","expectedRevision":3})", "error: This item changed since you opened it. Refresh before deleting."},
  };
  // Each row is a refusal, so the same item serves for them all; the list that follows still
  // counts it.
  for (const auto& [arguments, answer] : deletes) EXPECT_EQ(text(call("project_work_delete_item", arguments)), answer);
  EXPECT_EQ(member(call("project_work_list", "{}"), "/total"), "1");
  // The limit -5 is replaced by the default and the filter finds no fixed item, whereas the 0 in
  // the next call is passed on and refused.
  EXPECT_EQ(member(call("project_work_list", R"({"status":"fixed","limit":-5})"), "/total"), "0");
  EXPECT_EQ(text(call("project_work_list", R"({"limit":0})")), "error: Use a limit of 1–100 and a nonnegative offset.");
  // A ref that is not text is read as absent, which lists the reports instead of fetching one. An
  // empty text is still a ref, so the next call is refused.
  EXPECT_EQ(member(call("project_work_report", R"({"ref":7})"), "/total"), "1");
  EXPECT_EQ(text(call("project_work_report", R"({"ref":""})")),
            "error: Report reference must be nonempty text up to 200 characters.");
  // A refusal by the store has the kind Storage, while a worker that never ran answers with
  // Service.
  auto storage = call("project_work_get", R"({"ref":"ACT-0009"})");
  EXPECT_EQ(storage.error().kind(), CoreErrorKind::Storage);
  // An array as arguments ends with the stopped worker's text. A null is read as an empty object,
  // so the next call gets as far as the title check.
  EXPECT_EQ(text(call("project_work_create_report", "[1]")), "error: Project work worker stopped.");
  EXPECT_EQ(text(call("project_work_create_report", "null")), "error: Report title must be nonempty text up to 180 characters.");
  EXPECT_EQ(text(call("project_work_nothing", "{}")), "error: Unknown project work tool.");
  // The reviewer: the provider's id for a blank name, the resolved model, the access.
  auto filed = call("project_work_create_report", R"({"title":"Other","summary":"","findings":[]})", "workspace");
  // The blank name gave way to the provider's id, the resolved model won over "m1", and the mode
  // is the access the call was made with.
  EXPECT_EQ(member(filed, "/report/reporter"), R"({"provider":"prov-1","model":"m1-2026","mode":"workspace"})");
}

TEST_F(ProjectWorkToolsTest, AnUpdateToInProgressAlsoSelectsTheItem) {
  add_item();
  // The events of add_item are already in the log, so the checks below look only at what comes
  // after this count.
  const std::size_t before = events->types().size();
  EXPECT_EQ(member(call("project_work_update", R"({"ref":"ACT-0001","patch":{"status":"in_progress"}})"), "/status"),
            "\"in_progress\"");
  std::vector<std::string> types = events->types();
  // The order matters: the board's change is announced before the selection of the item.
  EXPECT_EQ(std::vector<std::string>(types.begin() + static_cast<std::ptrdiff_t>(before), types.end()),
            (std::vector<std::string>{"project-work-updated", "project-work-selected"}));
  // The list is read without the mutex, which holds because the call has finished and nothing else
  // is emitting.
  EXPECT_EQ(common::json::to_string(events->events.back()), R"({"type":"project-work-selected","ref":"ACT-0001"})");
  EXPECT_EQ(common::json::to_string(events->events[before]), R"({"type":"project-work-updated","projectId":"p1"})");
  EXPECT_TRUE(call("project_work_get", R"({"ref":"ACT-0001"})").has_value());
  EXPECT_EQ(events->types().size(), before + 2) << "a read tells the window nothing";
}

TEST_F(ProjectWorkToolsTest, ChecksAreSavedWhateverTheySayAndOnlyASuccessfulOneFixes) {
  add_item();
  // The command exits with 1, yet the call itself succeeds: a failing check is a result to be
  // saved, not an error of the tool.
  auto failed = call("project_work_run_check", R"({"command":"printf no; exit 1"})");
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(member(failed, "/savedResult/tool"), "\"run_command\"");
  // This event carries the saved record, and the fixture's look-up finds cited evidence through
  // it.
  EXPECT_EQ(events->types().back(), "tool-result");
  auto passed = call("project_work_run_check", R"({"command":"true"})");
  // Both ids keep their JSON quotes, as the patch below needs them.
  const std::string failed_id = member(failed, "/savedResult/id");
  const std::string passed_id = member(passed, "/savedResult/id");
  // Left open inside the evidenceRefs array. After an id, "]}}}" closes the array, the
  // verification, the patch and the arguments, in that order.
  const std::string patch = R"({"ref":"ACT-0001","patch":{"status":"fixed","resolution":"r","verification":{"summary":"s","evidenceRefs":[)";
  // The refusal leaves the item as it was, so the same patch with the successful check's id can
  // still fix it.
  EXPECT_EQ(text(call("project_work_update", patch + failed_id + "]}}}")),
            "error: That saved check is incomplete or failed. Verify the fix successfully first.");
  EXPECT_EQ(member(call("project_work_update", patch + passed_id + "]}}}"), "/status"), "\"fixed\"");
  // A job polled while it still runs is saved as it is, and cannot fix anything.
  auto running = call("project_work_run_check", R"({"command":"sleep 30","yield_ms":0})");
  // With yield_ms at 0 the first call returns while "sleep 30" is still running, and its job id is
  // what the status tool polls.
  auto polled = call("project_work_check_status", R"({"jobId":)" + member(running, "/id") + "}");
  EXPECT_EQ(member(polled, "/savedResult/tool"), "\"command_status\"");
  EXPECT_EQ(member(polled, "/status"), "\"running\"");
  // A running job has not succeeded yet, so it is refused with the same text as the failed one.
  EXPECT_EQ(text(call("project_work_update", patch + member(polled, "/savedResult/id") + "]}}}")),
            "error: That saved check is incomplete or failed. Verify the fix successfully first.");
}

TEST_F(ProjectWorkToolsTest, AFloodingCheckKeepsTheCommandToolsLimitsAndIsSavedAsCut) {
  // Writes 5,000,000 bytes, far beyond the limit of 64000. The closing "exit 0" sets the shell's
  // exit status whatever the pipeline returned.
  auto flood = call("project_work_run_check", R"({"command":"yes flood | head -c 5000000; exit 0"})");
  ASSERT_TRUE(flood) << flood.error().text();
  // A cut output does not fail the check: the answer carries the command tools' own marks for it
  // and is saved all the same.
  EXPECT_EQ(member(flood, "/outputTruncated"), "true");
  EXPECT_EQ(member(flood, "/outputLimit"), "64000");
  EXPECT_EQ(member(flood, "/savedResult/tool"), "\"run_command\"");
}

TEST_F(ProjectWorkToolsTest, ACommandAnswerThatIsNotAnObjectSavesNothing) {
  // The look-up is left empty, since this call cites no evidence.
  ProjectWorkTools odd(stores, {}, std::make_shared<TextCommands>(), runtime.blocking_pool());
  auto outcome = run(odd.call("project_work_run_check", *common::json::parse(R"({"command":"true"})"), context("full")));
  // The answer "done" is a string and cannot be saved as a job's record, so the caller sees the
  // text of a stopped evidence worker.
  EXPECT_EQ(text(outcome), "error: Check evidence worker stopped.");
  // Nothing was written either: the folder for saved results was not even created.
  EXPECT_FALSE(fs::exists(data.path() / "tool-results"));
}

TEST_F(ProjectWorkToolsTest, WorkersThatNeverRunAnswerTheirStoppedTexts) {
  common::async::BlockingPool stopped(1);
  stopped.stop();
  // Two pools on purpose: the tools' own work goes to the stopped one, while the command tools
  // keep the running one.
  ProjectWorkTools halted(stores, {}, std::make_shared<command_jobs_unit::CommandToolProvider>(manager, runtime.blocking_pool()), stopped);
  auto listed = run(halted.call("project_work_list", bj::object(), context("full")));
  EXPECT_EQ(text(listed), "error: Project work worker stopped.");
  EXPECT_EQ(listed.error().kind(), CoreErrorKind::Service);
  // The command ran on the command tools' own pool; its record could not be saved.
  auto checked = run(halted.call("project_work_run_check", *common::json::parse(R"({"command":"true"})"), context("full")));
  EXPECT_EQ(text(checked), "error: Check evidence worker stopped.");
  EXPECT_FALSE(fs::exists(data.path() / "tool-results"));
  // The record store unit's role has a stopped text of its own, different from that of the check
  // evidence.
  record_stores_unit::ToolResultRole role(stores, &stopped);
  // Wraps the stored record in a ToolOutcome so that text() can read it. The lambda is a temporary
  // whose captures the coroutine uses, which holds because run() finishes within the same
  // expression.
  EXPECT_EQ(text(run([&]() -> Task<Result<core::ToolOutcome>> {
              auto stored = co_await role.store_tool_result("chat-1", "read_file", "x");
              if (!stored) co_return std::unexpected(std::move(stored.error()));
              co_return core::ToolOutcome{.result = std::move(*stored), .image = std::nullopt};
            }())),
            "error: Evidence worker stopped.");
}

TEST_F(ProjectWorkToolsTest, AClosedStoreAnswersItsText) {
  // Closes the store beneath tools that are still in use. Later calls must answer with an error
  // text.
  ASSERT_TRUE(records::close_project_work_store(*stores->project_work));
  EXPECT_EQ(text(call("project_work_list", "{}")), "error: Project work store is closed");
}

}  // namespace project_work_tools_test
}  // namespace brackmoor::engine::project_work_unit
