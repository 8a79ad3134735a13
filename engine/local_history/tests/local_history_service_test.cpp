// The checked entry of local history over a real core: status and the
// checks that hold for every caller, checkpoints of one repository in turn
// and of two side by side, an outside writer holding the store, the model
// tool's own checks, and the turn's checkpoints.
#include "engine/local_history/local_history_service.h"
#include "engine/local_history/local_history_unit.h"
#include "engine/local_history/project_history_tool.h"
#include "engine/local_history/tests/support/history_service_fixture.h"
#include "engine/local_history/worktree_records.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "local-git/repository/tests/support/history_fixture.h"
#include "services/lock/app_lock.h"

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>

namespace brackmoor::engine::local_history_unit {
namespace {

namespace fs = std::filesystem;
using common::async::testing::finish;
using common::async::testing::is_ready;
using common::async::testing::start_here;
using local_git::testing::chomp;
using local_git::testing::OutsideFlock;
using testing::error_of;

// Adds the one thing the tool tests need beyond the fixture: a call context. It names project 1 by
// the same id and folder as project(1), so tool calls and act(1, ...) reach the same store.
class LocalHistoryServiceTest : public testing::HistoryServiceTest {
 protected:
  // The default scope is made anew at each call, so cancelling one context leaves the others
  // running. Pass a scope to share it with the test.
  core::ToolCallContext tool_context(std::string access, core::CancelHandle cancel = core::new_cancel_scope()) {
    core::ToolCallContext context;
    context.scope.project_id = "p1";
    context.scope.project_name = "One";
    context.scope.project_path = one.string();
    context.scope.access = std::move(access);
    context.cancel = std::move(cancel);
    return context;
  }
};

TEST_F(LocalHistoryServiceTest, StatusAndTheChecksEveryCallerMeets) {
  // The closure is a temporary that lives until run returns. The coroutine reaches `this` through
  // it, so the task must finish inside run and not be kept for later.
  run([this]() -> Task<void> {
    auto status = co_await act(1, R"({"action": "status"})");
    // Comparing the serialised text pins the order of the members as well as their values.
    EXPECT_EQ(common::json::to_string(status.value()),
              R"({"enabled":true,"source":"local","limits":{"files":3000,"fileBytes":1000000,"totalBytes":20000000}})");
    EXPECT_FALSE(fs::exists(data / "local-history")) << "status opens no store";

    // An explicit checkpoint fails while the setting is off, whereas status still answers and
    // reports it. The turn's own checkpoints, tested further down, succeed without doing anything
    // instead.
    settings(R"({"localHistory": {"enabled": false}})");
    EXPECT_EQ((co_await act(1, R"({"action": "status"})")).value().at("enabled"), false);
    EXPECT_EQ(error_of(co_await act(1, R"({"action": "checkpoint"})")),
              "Automatic local history is disabled for this project.");
    settings("{}");

    // Without a text action the log is read; "Checkpoint" is no checkpoint.
    EXPECT_EQ(common::json::to_string((co_await act(1, R"({"action": 5})")).value()),
              R"({"commits":[],"nextBefore":null})");
    EXPECT_EQ(error_of(co_await act(1, R"({"action": "Checkpoint"})")), "Unknown local history action.");

    // The lock comes last because it refuses even status, which the disabled setting let through.
    set_locked(true);
    EXPECT_EQ(error_of(co_await act(1, R"({"action": "status"})")), "Unlock Wrenhollow to view history.");
  }());
}

TEST_F(LocalHistoryServiceTest, CheckpointsOfOneRepositoryRunInTurnOthersBesideThem) {
  run([this]() -> Task<void> {
    CO_ASSERT_TRUE(co_await act(1, R"({"action": "log"})"));  // makes the store
    // The lock file lies inside the store folder, so the log above has to create the store first.
    auto outside = std::make_unique<OutsideFlock>(repository(1) / "writer.lock");
    CO_ASSERT_TRUE(outside->held());
    // 4,001 characters is one more than the maxLength of 4000 in the tool's definition, the
    // smallest message that must fail.
    const std::string too_long = R"({"action": "checkpoint", "message": ")" + std::string(4'001, 'x') + "\"}";
    // Both tasks are started but not awaited, so they queue while the outside writer holds the
    // store. The first is bound to fail, which shows that a failed checkpoint still passes the
    // turn on to the next one.
    auto failing = co_await start_here(act(1, too_long));
    auto after = co_await start_here(act(1, R"({"action": "checkpoint", "message": "second"})"));
    // The other project's checkpoint is not held up by the first repository.
    auto other = co_await act(2, R"({"action": "checkpoint"})");
    EXPECT_TRUE(other) << error_of(other);
    EXPECT_FALSE(is_ready(failing));
    EXPECT_FALSE(is_ready(after));
    // The two waiting checkpoints share one entry, and the other project's entry went away when
    // its checkpoint ended. Two keys here would mean an entry per caller or one left behind.
    EXPECT_EQ(service->repository_locks.live_keys(), 1u);
    // Release before finishing: both tasks wait for this lock, so awaiting them first would not
    // end.
    outside->release();
    EXPECT_EQ(error_of(co_await finish(failing)), "Checkpoint message is too long.");
    auto second = co_await finish(after);
    EXPECT_TRUE(second) << error_of(second);
    // The log holds a single subject, so the overlong message left no commit behind.
    EXPECT_EQ(chomp(git(1, {"log", "--format=%s", "main"})), "second");
    EXPECT_EQ(service->repository_locks.live_keys(), 0u) << "no entry outlives its checkpoints";
  }());
}

TEST_F(LocalHistoryServiceTest, TheToolsOwnChecksComeFirst) {
  run([this]() -> Task<void> {
    ProjectHistoryTool tool(service);
    // The worktree actions are absent from the enum, and the calls below show that the tool
    // refuses them by name too, although the service's own entry accepts them.
    EXPECT_EQ(common::json::to_string(tool.definitions(core::ToolScope{})),
              R"([{"name":"project_history","description":"Review this project's private local Git checkpoints to )"
              R"(trace changes, inspect earlier file contents or record a checkpoint. Source history is bounded and )"
              R"(excludes ignored files and common credentials; partial captures retain unseen files. No network or )"
              R"(installed Git required.","parameters":{"type":"object","additionalProperties":false,"properties":)"
              R"({"action":{"type":"string","enum":["status","log","diff","show","checkpoint"]},"before":)"
              R"({"type":"string"},"commit":{"type":"string"},"path":{"type":"string"},"message":{"type":"string",)"
              R"("maxLength":4000},"limit":{"type":"integer","minimum":1,"maximum":100}},"required":["action"]}}])");
    // The arguments are parsed before the task is returned, so the view need not outlive this
    // call. The tool is held by reference and must outlive the task.
    const auto call = [&](std::string_view args, core::ToolCallContext context) {
      return tool.call("project_history", boost::json::parse(args), std::move(context));
    };
    core::CancelHandle stopped = core::new_cancel_scope();
    core::cancel_with_reason(stopped, "Stopped by you.");
    // Two refusals could apply here, a cancelled scope and an action the tool does not know. The
    // Cancelled kind shows that cancellation is looked at first; the same call with a live scope
    // then gets the other answer.
    auto cancelled = co_await call(R"({"action": "worktree-create"})", tool_context("full", stopped));
    EXPECT_EQ(cancelled.error().kind(), common::CoreErrorKind::Cancelled);
    auto worktree = co_await call(R"({"action": "worktree-create"})", tool_context("full"));
    EXPECT_EQ(worktree.error().display(), "Unknown local history action.");
    set_locked(true);
    auto read_only = co_await call(R"({"action": "checkpoint"})", tool_context("read"));
    EXPECT_EQ(read_only.error().display(), "Read-only chats cannot create checkpoints.") << "before the lock";
    set_locked(false);
    // This has to stand before the log call, which creates the folder. It proves that the refusals
    // above were given without opening a store.
    EXPECT_FALSE(fs::exists(data / "local-history")) << "nothing opened";
    auto log = co_await call(R"({"action": "log"})", tool_context("read"));
    EXPECT_TRUE(log) << (log ? "" : log.error().display());
    // "ask" access is enough for a checkpoint; of the access values tried here, "read" is the one
    // refused.
    auto taken = co_await call(R"({"action": "checkpoint"})", tool_context("ask"));
    EXPECT_TRUE(taken) << (taken ? "" : taken.error().display());
  }());
}

TEST_F(LocalHistoryServiceTest, TheTurnsCheckpointsAndWhereLocalHistoryDoesNotApply) {
  run([this]() -> Task<void> {
    LocalHistoryRole role(service);
    const core::ProjectRef first = project(1);
    settings(R"({"localHistory": {"enabled": false}})");
    EXPECT_TRUE(co_await role.checkpoint_local_history(first, "c1", "Before"));
    EXPECT_FALSE(fs::exists(data / "local-history")) << "quietly nothing";
    settings("{}");
    EXPECT_TRUE(co_await role.checkpoint_local_history(first, "c1", "Before"));
    // The file changes between the two checkpoints, so the second has new content to record.
    common::os::testing::write_plain(one / "a.txt", "changed\n");
    EXPECT_TRUE(co_await role.checkpoint_local_history(first, "c1", "Finished"));
    // Git lists the newest first. The subject joins the label and the chat id: "Before" and "c1"
    // give "Before chat c1".
    EXPECT_EQ(git(1, {"log", "--format=%s", "main"}), "Finished chat c1\nBefore chat c1\n");
  }());
}

TEST_F(LocalHistoryServiceTest, HistoryConfigureAnswersWithTheSettingForTheCore) {
  // No service or core takes part: the function answers with a value for the caller and an effect
  // that carries the setting, and the test checks that both hold the same object.
  auto on = history_configure(boost::json::parse(R"({"enabled": false})").as_object());
  ASSERT_TRUE(on);
  EXPECT_EQ(common::json::to_string(on->value), R"({"enabled":false})");
  ASSERT_EQ(on->effects.size(), 1u);
  const auto& effect = std::get<core::SettingEffect>(on->effects[0]);
  EXPECT_EQ(effect.name, "localHistory");
  EXPECT_EQ(common::json::to_string(effect.value), R"({"enabled":false})");
  // Nothing is converted to a boolean: the text "false", a missing member, null and the number 0
  // are each refused.
  for (const char* args : {R"({"enabled": "false"})", "{}", R"({"enabled": null})", R"({"enabled": 0})"}) {
    auto refused = history_configure(boost::json::parse(args).as_object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Choose whether local history is enabled.") << args;
  }
}

}  // namespace
}  // namespace brackmoor::engine::local_history_unit
