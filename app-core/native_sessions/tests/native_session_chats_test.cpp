/*
 * Exercises how a terminal session's chat is looked up, how its tools are told apart by name, and
 * how an empty one is thrown away. The fixture writes one workspace file and opens a core on it,
 * so the tests read chats from the core's memory and from the saved file. A lookup yields a
 * context, which the tool scope is then built from. A discard guard acts when it goes out of
 * scope, unless its chat id was taken or moved out first.
 */
#include "app-core/native_sessions/native_session_chats.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brackmoor::core::testing {
namespace {

using common::async::testing::eventually;

// "s1" and "wt" are session chats of "p1" ("wt" works in a managed worktree
// of it), "c1" an ordinary chat of "p1", "orphan" a session chat whose
// project is gone, "busy" a session chat that holds a message.
constexpr const char* kChatsWorkspace = R"({"setupComplete":true,
  "projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"}],
  "chats":[
    {"id":"s1","projectId":"p1","title":"Session","messages":[],"internalNative":true},
    {"id":"wt","projectId":"p1","title":"Worktree","messages":[],"internalNative":true,"access":"read",
     "managedWorktree":{"parentProjectId":"p1","path":"/srv/site-wt"}},
    {"id":"c1","projectId":"p1","title":"One","messages":[]},
    {"id":"orphan","projectId":"gone","title":"Orphan","messages":[],"internalNative":true},
    {"id":"busy","projectId":"p1","title":"Busy","internalNative":true,
     "messages":[{"id":"m1","role":"user","content":"hi","at":"2026-01-01T00:00:00.000Z"}]}]})";

class NativeSessionChatTest : public CoreTest {
 protected:
  void SetUp() override {
    write_workspace(parse(kChatsWorkspace));
    core = open();
  }

  // Looks in the core's memory, not in the saved file, which can lag behind until a save has run.
  bool has_chat(std::string_view chat_id) {
    return read_workspace(*core, [&](const WorkspaceState& workspace) {
      return std::any_of(workspace.chats.begin(), workspace.chats.end(),
                         [&](const Chat& chat) { return chat.id == chat_id; });
    });
  }

  // The host double notes its calls as text such as "unindex_chat:s1", so the whole text must
  // match.
  bool host_was_called(const std::string& call) {
    const auto calls = host->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::shared_ptr<AppCore> core;
};

TEST(ProjectWorkToolName, PicksTheBoardsPrefixAndTheHistoryTool) {
  struct Case {
    std::string_view name;
    bool expected;
  };
  // A name passes if it starts with the 13 bytes "project_work_" or equals "project_history". The
  // match is case-sensitive, and the bare prefix passes although it names no tool; whether a tool
  // exists is decided later, against the offered definitions.
  const Case cases[] = {
      {"project_work_", true},  // the bare prefix: 13 bytes
      {"project_work", false},  // 12 bytes
      {"project_work_list", true},   {"project_work_run_check", true}, {"project_history", true},
      {"project_historyx", false},   {"Project_history", false},       {"Project_work_list", false},
      {"project_workx_list", false}, {"run_command", false},           {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_project_work_tool(c.name), c.expected);
  }
}

TEST_F(NativeSessionChatTest, ASessionChatGivesItsProjectAccessAndGitSwitch) {
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["git"] = bj::object{{"enabled", true}}; });
  struct Case {
    std::string_view chat_id;
    std::string_view root;
    std::string_view access;
  };
  // "wt" shows that the chat's own worktree path and access win over its project's: the root
  // becomes /srv/site-wt and the access "read", while the id and name stay those of "p1".
  for (const Case& c : {Case{"s1", "/srv/site", "workspace"}, Case{"wt", "/srv/site-wt", "read"}}) {
    SCOPED_TRACE(std::string(c.chat_id));
    auto context = native_session_chat_context(*core, c.chat_id);
    ASSERT_TRUE(context) << context.error().display();
    EXPECT_EQ(context->chat_id, c.chat_id);
    EXPECT_EQ(context->project, (ChatProject{.id = "p1", .name = "Site", .root = std::string(c.root)}));
    EXPECT_EQ(context->access, c.access);
    EXPECT_FALSE(context->internal_chat);
    EXPECT_TRUE(context->git_enabled);

    const ToolScope scope = native_session_tool_scope(*context);
    EXPECT_EQ(scope.chat_id, c.chat_id);
    EXPECT_EQ(scope.project_id, "p1");
    EXPECT_EQ(scope.project_name, "Site");
    EXPECT_EQ(scope.project_path, c.root);
    EXPECT_EQ(scope.access, c.access);
    EXPECT_FALSE(scope.internal_chat);
    EXPECT_TRUE(scope.git_enabled);
  }

  // A "git" setting whose "enabled" is not JSON true leaves Git off.
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.settings["git"] = bj::object{{"enabled", "yes"}}; });
  auto context = native_session_chat_context(*core, "s1");
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->git_enabled);
}

TEST_F(NativeSessionChatTest, AChatThatIsNoSessionChatOrHasNoProjectIsRefused) {
  struct Case {
    std::string_view chat_id;
    std::string_view refusal;
  };
  // An ordinary chat gets the same refusal as a missing one. The project is looked at after the
  // chat, so "orphan" gets past the first check and fails on its project.
  const Case cases[] = {
      {"c1", "This native session's chat no longer exists."},
      {"missing", "This native session's chat no longer exists."},
      {"orphan", "Choose a project first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chat_id));
    auto context = native_session_chat_context(*core, c.chat_id);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), CoreError::invalid(std::string(c.refusal)));
  }
}

TEST_F(NativeSessionChatTest, ReleasingTheGuardRemovesAnEmptySessionChatAndSaves) {
  { NativeChatDiscardGuard guard("s1", core); }
  // The chat is gone from memory as soon as the guard's scope closes. The file follows later,
  // hence the wait below.
  EXPECT_FALSE(has_chat("s1"));
  EXPECT_TRUE(host_was_called("unindex_chat:s1"));
  run([&]() -> Task<void> {
    EXPECT_TRUE(co_await eventually([&] { return data.read("workspace.json").find("\"s1\"") == std::string::npos; }));
  }());

  // A session chat with a message, and an ordinary chat, stay.
  { NativeChatDiscardGuard guard("busy", core); }
  { NativeChatDiscardGuard guard("c1", core); }
  EXPECT_TRUE(has_chat("busy"));
  // "c1" is as empty as "s1" was, so it is the session mark that decides here, whereas "busy" is
  // kept for its message.
  EXPECT_TRUE(has_chat("c1"));
}

TEST_F(NativeSessionChatTest, ADisarmedOrMovedFromGuardReleasesNothing) {
  {
    NativeChatDiscardGuard guard("s1", core);
    // Taking the id disarms the guard: the second take finds nothing, and the guard's end leaves
    // the chat alone.
    EXPECT_EQ(guard.take_chat_id(), "s1");
    EXPECT_EQ(guard.take_chat_id(), std::nullopt);
  }
  EXPECT_TRUE(has_chat("s1"));
  EXPECT_FALSE(host_was_called("unindex_chat:s1"));

  {
    NativeChatDiscardGuard first("s1", core);
    NativeChatDiscardGuard second(std::move(first));
    // A move hands over the duty to discard. If the source kept its id, its own end would still
    // remove the chat that the second guard had given up.
    EXPECT_EQ(first.take_chat_id(), std::nullopt);  // NOLINT(bugprone-use-after-move): it is the point
    EXPECT_EQ(second.take_chat_id(), "s1");
  }
  EXPECT_TRUE(has_chat("s1"));
}

}  // namespace
}  // namespace brackmoor::core::testing
