#include "app-core/git_changes/worktree_chats.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "app-core/records/chat.h"
#include "common/json/json.h"

#include <string>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;
using testing::RecordingSubagents;

// p1 holds "src" (ask, with a selection), its worktree chat "wt" and an
// internal agent chat in the same worktree; "other" belongs to p2.
constexpr const char* kWorktreeWorkspace = R"({
  "projects": [{"id": "p1", "name": "One", "path": "/src/one", "access": "workspace"},
               {"id": "p2", "name": "Two", "path": "/src/two", "access": "workspace"}],
  "chats": [
    {"id": "src", "projectId": "p1", "access": "ask", "selection": {"providerId": "x", "modelId": "m", "effort": ""}},
    {"id": "wt", "projectId": "p1", "managedWorktree": {"id": "w1", "parentProjectId": "p1", "path": "/wt/w1"}},
    {"id": "agent", "projectId": "p1", "internalAgent": true, "parentChatId": "wt"},
    {"id": "plain", "projectId": "p1"},
    {"id": "other", "projectId": "p2", "access": "full"}
  ]
})";

// The host callback captures `this` and reads `commands_running` when it is called, so a test can
// flip the flag after the core is open.
class WorktreeChatsTest : public CoreTest {
 protected:
  // The workspace is written and the host callbacks are set before `open()`, so the core starts
  // with them in place.
  void SetUp() override {
    recording = std::make_shared<RecordingSubagents>();
    subagents = recording;
    write_workspace(parse(kWorktreeWorkspace));
    // Prefixing "/canonical" makes the resolved folder differ from the one passed in, which shows
    // which of the two ends up in the record. "/missing" is the one path that fails.
    host->environment.on_resolve_project_directory = [](const std::string& path) -> Result<std::string> {
      if (path == "/missing") return std::unexpected(CoreError::invalid("Choose a project directory."));
      return "/canonical" + path;
    };
    host->command_jobs.on_command_jobs_running = [this](std::optional<std::string>) { return commands_running; };
    core = open();
  }
  // Reads the chat in memory, not the saved file. A missing flag, a flag that is no boolean and a
  // false flag all read as not archived.
  bool archived(std::string_view chat_id) {
    const Chat chat = chat_of(*core, chat_id);
    const bj::value* flag = chat.extra.if_contains("worktreeArchived");
    return flag && flag->is_bool() && flag->get_bool();
  }
  std::size_t chat_count() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats.size(); });
  }

  std::shared_ptr<RecordingSubagents> recording;
  std::shared_ptr<AppCore> core;
  bool commands_running = false;
};

TEST_F(WorktreeChatsTest, AWorktreeChatTakesItsTitleFolderAndTheSourceChatsSettings) {
  run([this]() -> Task<void> {
    // Each é takes two bytes in UTF-8, so a cut by bytes would give another title. Cut at 100
    // characters, the 99 n's and the first é stay and the second é goes.
    const std::string name = std::string(99, 'n') + "\u00e9\u00e9";  // 101 characters
    bj::object managed = parse(R"({"id": "w2", "parentProjectId": "p1", "branch": "wh-w2", "baseCommit": "c"})")
                             .as_object();
    auto made = co_await create_worktree_chat(core, "p1", "/wt/w2", name, managed, std::string("src"));
    CO_ASSERT_TRUE(made);
    EXPECT_EQ(made->at("title"), bj::value("Worktree \u00b7 " + std::string(99, 'n') + "\u00e9"));
    EXPECT_EQ(made->at("access"), "ask");
    EXPECT_EQ(made->at("selection").at("modelId"), "m");
    // The text comparison also fixes the member order: the input has no "path", so the resolved
    // one is appended last.
    EXPECT_EQ(common::json::to_string(made->at("managedWorktree")),
              R"({"id":"w2","parentProjectId":"p1","branch":"wh-w2","baseCommit":"c","path":"/canonical/wt/w2"})");
    EXPECT_EQ(saved_chat(std::string(made->at("id").as_string())).at("projectId"), "p1");

    // A source chat of another project gives nothing.
    auto foreign = co_await create_worktree_chat(core, "p1", "/wt/w3", "x", managed, std::string("other"));
    CO_ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->at("access"), "inherit");
    EXPECT_TRUE(foreign->at("selection").is_null());

    // Counted after the two successful creations, so it is 5 + 2 = 7, and the three failing calls
    // below must leave it there.
    const std::size_t before = chat_count();
    EXPECT_EQ((co_await create_worktree_chat(core, "gone", "/wt/x", "x", managed, std::nullopt)).error().display(),
              "Parent project no longer exists.");
    EXPECT_EQ((co_await create_worktree_chat(core, "p1", "/missing", "x", managed, std::nullopt)).error().display(),
              "Choose a project directory.");
    // The chat is already in the workspace when the save fails, so the unchanged count proves that
    // the undo ran.
    block_saves();
    EXPECT_FALSE(co_await create_worktree_chat(core, "p1", "/wt/y", "x", managed, std::nullopt));
    unblock_saves();
    EXPECT_EQ(chat_count(), before) << "a failed save takes the chat back out";
  }());
}

TEST_F(WorktreeChatsTest, ArchivingTakesEveryChatOfTheWorktreeUnlessOneStillWorks) {
  run([this]() -> Task<void> {
    EXPECT_EQ((co_await archive_worktree_chats(core, "gone", true)).error().display(),
              "Worktree chat no longer exists.");
    EXPECT_EQ((co_await archive_worktree_chats(core, "plain", true)).error().display(),
              "This chat is not a managed worktree.");

    const std::string refusal = "Stop this worktree\u2019s chats and native sessions before archiving it.";
    // The job belongs to "agent" while the call names "wt", so the refusal shows that the other
    // chats of the worktree are checked too. It also shows that "stopping" still counts as
    // working.
    recording->jobs["agent"] = {SubagentJobSnapshot{.status = "stopping"}};
    EXPECT_EQ((co_await archive_worktree_chats(core, "wt", true)).error().display(), refusal);
    recording->jobs.clear();
    // With the jobs cleared, the host's running commands are the only reason left to refuse.
    commands_running = true;
    EXPECT_EQ((co_await archive_worktree_chats(core, "wt", true)).error().display(), refusal);
    commands_running = false;
    {
      CancelHandle turn = add_running_turn(*core, "wt");
      EXPECT_EQ((co_await archive_worktree_chats(core, "wt", true)).error().display(), refusal);
      EXPECT_FALSE(archived("wt")) << "a refusal changes nothing";
      // The turn is still running here: only archiving looks for work in progress.
      EXPECT_TRUE(co_await archive_worktree_chats(core, "wt", false)) << "restoring a running worktree is fine";
      // Empties the running set, since a turn left in it would make the archiving below fail for
      // the wrong reason.
      with_run_state(*core, [](RunState& run) { run.running.clear(); });
    }

    // Nothing is working any more, so this failure comes from the save, after the flag was already
    // set in memory.
    block_saves();
    EXPECT_FALSE(co_await archive_worktree_chats(core, "wt", true));
    unblock_saves();
    EXPECT_FALSE(archived("wt")) << "undone after the failed save";
    EXPECT_TRUE(co_await archive_worktree_chats(core, "wt", true));
    EXPECT_TRUE(archived("wt"));
    EXPECT_TRUE(archived("agent"));
    EXPECT_FALSE(archived("plain"));
    EXPECT_EQ(saved_chat("agent").at("worktreeArchived"), true);
    EXPECT_TRUE(co_await archive_worktree_chats(core, "wt", false));
    // Restoring writes false instead of removing the member, and `archived` treats both alike.
    EXPECT_FALSE(archived("agent"));
  }());
}

}  // namespace
}  // namespace brackmoor::core
