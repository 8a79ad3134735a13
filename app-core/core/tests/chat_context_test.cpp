/*
 * Checks how a chat's access, working folder and project are worked out from the workspace. The
 * access and worktree tests use plain records without a core, so those rules are tested alone. The
 * resolve tests replace the workspace of an opened core and go through resolve_chat_workspace,
 * which also makes a cancel scope and lists it in the run state. That list holds weak handles, and
 * what it contains depends on the order in which scopes are made, cancelled and released.
 */
#include "app-core/core/chat_context.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"

namespace brackmoor::core {
namespace {

using testing::CoreTest;

Project project(std::string id, std::string path, std::string access) {
  // The id is copied and not moved, because the name is built from it in the next member.
  return Project{.id = id, .name = "Name of " + id, .path = std::move(path), .access = std::move(access), .extra = {}};
}

Chat chat(std::string id, std::string project_id, std::optional<std::string> parent = std::nullopt) {
  Chat record = new_chat_record();
  record.id = std::move(id);
  record.project_id = std::move(project_id);
  record.parent_chat_id = std::move(parent);
  return record;
}

// The path is a JSON value and not a string, so that a test can store one that is not text.
bj::object worktree(std::string_view parent_project, bj::value path) {
  return bj::object{{"parentProjectId", parent_project}, {"path", std::move(path)}};
}

TEST(EffectiveAccessTest, AChatNarrowsItsProjectAndNeverWidensIt) {
  struct Case {
    const char* project;
    const char* chat;
    const char* expected;
  };
  // From narrow to wide the values are read, ask, workspace, full, and the narrower of the two
  // wins: "ask" with "full" gives "ask". "inherit" takes the project's value. Unknown text on
  // either side gives "read", and case counts, so "Full" and "Inherit" are unknown.
  const Case cases[] = {
      {"ask", "full", "ask"},          {"full", "workspace", "workspace"}, {"workspace", "inherit", "workspace"},
      {"Full", "full", "read"},        {"full", "write", "read"},          {"full", "read", "read"},
      {"full", "Inherit", "read"},     {"read", "inherit", "read"},        {"", "ask", "read"},
      {"workspace", "ask", "ask"},     {"full", "full", "full"},           {"ask", "inherit", "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.project) + " / " + c.chat);
    Chat record = chat("c", "p");
    record.access = c.chat;
    EXPECT_EQ(effective_access(project("p", "/p", c.project), record), c.expected);
  }
}

class WorktreeTest : public ::testing::Test {
 protected:
  /// Chats "c0" (the root) to "c<depth>", each the child of the one before, all in project "p".
  void chain(int depth) {
    workspace.chats.push_back(chat("c0", "p"));
    for (int i = 1; i <= depth; ++i) workspace.chats.push_back(chat("c" + std::to_string(i), "p", "c" + std::to_string(i - 1)));
  }
  // The id has to exist, since the result is dereferenced unchecked. The reference points into
  // workspace.chats, so chats are added first and looked up afterwards.
  Chat& at(std::string_view id) { return *find_chat(workspace, id); }
  std::string root_of(std::string_view id) { return chat_worktree_context(workspace, workspace.projects[0], at(id)).root; }

  // "p" has to stay the first project, because root_of passes projects[0] for each chat.
  WorkspaceState workspace = [] {
    WorkspaceState state;
    state.projects.push_back(project("p", "/srv/p", "full"));
    state.projects.push_back(project("other", "/srv/other", "full"));
    return state;
  }();
};

TEST_F(WorktreeTest, AParentInTheSameProjectLendsItsWorktree) {
  chain(1);
  at("c0").extra["managedWorktree"] = worktree("p", "/srv/p-tree");
  EXPECT_EQ(root_of("c1"), "/srv/p-tree");
  const ChatProject context = chat_worktree_context(workspace, workspace.projects[0], at("c1"));
  // Only the root comes from the worktree; the id and the name remain the project's.
  EXPECT_EQ(context, (ChatProject{.id = "p", .name = "Name of p", .root = "/srv/p-tree"}));
}

TEST_F(WorktreeTest, TheChatsOwnWorktreeComesFirst) {
  chain(1);
  at("c0").extra["managedWorktree"] = worktree("p", "/srv/parent-tree");
  at("c1").extra["managedWorktree"] = worktree("p", "/srv/own-tree");
  EXPECT_EQ(root_of("c1"), "/srv/own-tree");
}

TEST_F(WorktreeTest, AWorktreeThatDoesNotFitTheProjectLeavesTheProjectFolder) {
  struct Case {
    const char* name;
    bj::value member;
  };
  const Case cases[] = {
      {"made from another project", worktree("other", "/srv/tree")},
      {"path not text", worktree("p", 5)},
      {"parent project not text", bj::object{{"parentProjectId", 1}, {"path", "/srv/tree"}}},
      {"not an object", bj::value("/srv/tree")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // chain() appends, so without this the next row would add a second "c0" and "c1", and the
    // lookup could return the old ones.
    workspace.chats.clear();
    chain(1);
    at("c0").extra["managedWorktree"] = c.member;
    EXPECT_EQ(root_of("c1"), "/srv/p");
    // A member of any shape still ends the search at that chat.
    EXPECT_EQ(find_managed_worktree_chat(workspace, at("c1")), &at("c0"));
  }
}

TEST_F(WorktreeTest, TheSearchLooksAtMostSevenAncestorsUp) {
  // Makes nine chats, c0 to c8. From c7 the eight examined are c7 down to c0, so the worktree is
  // found. From c8 they are c8 down to c1, and the search stops one short of c0.
  chain(8);
  at("c0").extra["managedWorktree"] = worktree("p", "/srv/p-tree");
  EXPECT_EQ(root_of("c7"), "/srv/p-tree");  // c0 is the eighth chat examined
  EXPECT_EQ(root_of("c8"), "/srv/p");
  EXPECT_EQ(find_managed_worktree_chat(workspace, at("c8")), nullptr);
}

TEST_F(WorktreeTest, AParentInAnotherProjectOrMissingEndsTheSearch) {
  workspace.chats.push_back(chat("elsewhere", "other"));
  // The worktree names project "p" and would fit the child. It is passed over because the chat
  // that holds it belongs to another project.
  workspace.chats.back().extra["managedWorktree"] = worktree("p", "/srv/p-tree");
  workspace.chats.push_back(chat("child", "p", "elsewhere"));
  workspace.chats.push_back(chat("orphan", "p", "nobody"));
  EXPECT_EQ(root_of("child"), "/srv/p");
  EXPECT_EQ(find_managed_worktree_chat(workspace, at("orphan")), nullptr);
}

class ResolveTest : public CoreTest {
 protected:
  void SetUp() override {
    core = open();
    WorkspaceState state;
    state.projects.push_back(project("p1", "/srv/one", "workspace"));
    state.projects.push_back(project("p2", "/srv/two", "ask"));
    Chat narrowed = chat("c1", "p1");
    narrowed.access = "ask";
    state.chats.push_back(narrowed);
    // A second chat with the id "c1", in another project, shows which of the two a lookup picks.
    Chat duplicate = chat("c1", "p2");
    state.chats.push_back(duplicate);
    // Its project id matches no project in the state.
    state.chats.push_back(chat("homeless", "gone"));
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace = std::move(state); });
  }
  ChatWorkspace resolve(std::optional<std::string> chat_id, std::optional<std::string> project_id) {
    return resolve_chat_workspace(*core, chat_id, project_id);
  }
  std::vector<WeakCancelHandle> session_scopes() {
    // Returns a copy, so the handles can be examined after the run state has been released.
    return with_run_state(*core, [](const RunState& run) { return run.session_scopes; });
  }
  std::shared_ptr<AppCore> core;
};

TEST_F(ResolveTest, AFoundChatDecidesTheProjectAndTheAccess) {
  // The first chat with the id wins, and a given project id is ignored.
  ChatWorkspace found = resolve("c1", "p2");
  EXPECT_EQ(found.chat_id, "c1");
  ASSERT_TRUE(found.project);
  EXPECT_EQ(*found.project, (ChatProject{.id = "p1", .name = "Name of p1", .root = "/srv/one"}));
  // The chat's "ask" narrows the "workspace" access of p1.
  EXPECT_EQ(found.access, "ask");
  EXPECT_FALSE(is_cancelled(found.scope));
}

TEST_F(ResolveTest, WithoutAChatTheGivenProjectAndItsOwnAccessTextAreUsed) {
  // No chat id and an id that matches nothing take the same path, and an unknown id is not passed
  // on in the result.
  for (const auto& chat_id : {std::optional<std::string>(), std::optional<std::string>("nobody")}) {
    ChatWorkspace found = resolve(chat_id, "p2");
    EXPECT_EQ(found.chat_id, std::nullopt);
    ASSERT_TRUE(found.project);
    EXPECT_EQ(*found.project, (ChatProject{.id = "p2", .name = "Name of p2", .root = "/srv/two"}));
    EXPECT_EQ(found.access, "ask");
  }
}

TEST_F(ResolveTest, WhatIsNotFoundStaysAbsent) {
  // A chat that exists but whose project is missing keeps its id. The project id given by the
  // caller is not used in its place, so p1 does not appear.
  ChatWorkspace homeless = resolve("homeless", "p1");
  EXPECT_EQ(homeless.chat_id, "homeless");
  EXPECT_EQ(homeless.project, std::nullopt);
  EXPECT_EQ(homeless.access, std::nullopt);

  ChatWorkspace nothing = resolve("nobody", "nothing");
  EXPECT_EQ(nothing.chat_id, std::nullopt);
  EXPECT_EQ(nothing.project, std::nullopt);
  EXPECT_EQ(nothing.access, std::nullopt);
}

TEST_F(ResolveTest, EveryScopeIsListedForShutdownAndFinishedOnesAreSweptOut) {
  ChatWorkspace kept = resolve("c1", std::nullopt);
  ChatWorkspace done = resolve("c1", std::nullopt);
  { ChatWorkspace dropped = resolve("c1", std::nullopt); }
  // Cancelled but still held, while the dropped scope above has no owner left. Both entries stay
  // listed, so the count is still 3: the sweep happens when the next scope is made.
  cancel_with_reason(done.scope, "done");
  EXPECT_EQ(session_scopes().size(), 3u);

  // Sweeps out the two finished entries and adds its own: 3 - 2 + 1 = 2.
  ChatWorkspace next = resolve(std::nullopt, "p1");
  std::vector<WeakCancelHandle> listed = session_scopes();
  ASSERT_EQ(listed.size(), 2u);
  // The listed entries are the living scopes, in the order they were made.
  cancel_with_reason(listed[0].lock().value(), "first");
  EXPECT_EQ(cancel_reason(kept.scope), "first");
  EXPECT_FALSE(is_cancelled(next.scope));
  cancel_with_reason(listed[1].lock().value(), "second");
  EXPECT_EQ(cancel_reason(next.scope), "second");
}

TEST_F(ResolveTest, TheStateViewCarriesTheWorkspaceAndTheAppVersion) {
  const bj::object view = workspace_state_view(*core);
  EXPECT_EQ(view.at("appVersion"), "1.2.3");
  // Both chats with the id "c1" are counted; the view does not merge duplicates.
  EXPECT_EQ(view.at("chats").get_array().size(), 3u);
}

}  // namespace
}  // namespace brackmoor::core
