/*
 * Checks that an action the user has reviewed is compared again with the workspace as it now
 * stands. The fixture opens a core on a small fixed workspace for each test, and recheck() turns
 * the outcome into text, empty for success, so that a case is just a context and a string. One
 * test runs a table of contexts against the untouched workspace. The other keeps its contexts
 * fixed and edits the workspace between checks.
 */
#include "app-core/core/secret_action_lookups.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"

#include <string>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// "tree" works in the managed worktree /src/p-tree; "stranger" belongs to q.
constexpr const char* kActionWorkspace = R"({
  "projects": [
    {"id": "p", "name": "P", "path": "/src/p", "access": "workspace"},
    {"id": "q", "name": "Q", "path": "/src/q", "access": "read"}
  ],
  "chats": [
    {"id": "c", "projectId": "p", "access": "workspace"},
    {"id": "tree", "projectId": "p", "access": "full",
     "managedWorktree": {"parentProjectId": "p", "path": "/src/p-tree"}},
    {"id": "stranger", "projectId": "q"}
  ]
})";

class SecretActionLookupsTest : public CoreTest {
 protected:
  void SetUp() override {
    write_workspace(parse(kActionWorkspace));
    core = open();
  }
  std::string recheck(const ActionContext& context) {
    Status checked = recheck_action_context(*core->handle_cell, context);
    return checked ? "" : checked.error().display();
  }
  std::shared_ptr<AppCore> core;
};

// The path must match exactly, so a trailing slash already refuses, and a chat with a managed
// worktree is held to the worktree's path: "tree" passes with "/src/p-tree" and fails with
// "/src/p". A chat of another project is reported like one that is gone. Access is not ranked:
// "full" passes on the "workspace" project, while on a read-only one everything but "read"
// refuses, "ask" included.
TEST_F(SecretActionLookupsTest, TheReviewedProjectFolderChatAndAccessMustStillHoldInThisOrder) {
  struct Case {
    ActionContext context;
    const char* refusal;
  };
  const Case cases[] = {
      {{"p", "/src/p", "c", "workspace"}, ""},
      {{"p", "/src/p", std::nullopt, "full"}, ""},
      {{"p", "/src/p-tree", "tree", "full"}, ""},
      {{"gone", "/src/p", "c", "read"}, "The project no longer exists."},
      {{"p", "/src/p/", "c", "read"}, "The project folder changed while reviewing this action."},
      {{"p", "/src/p", "tree", "read"}, "The project folder changed while reviewing this action."},
      {{"p", "/src/p", "gone", "read"}, "The chat no longer exists."},
      {{"p", "/src/p", "stranger", "read"}, "The chat no longer exists."},
      {{"q", "/src/q", std::nullopt, "read"}, ""},
      {{"q", "/src/q", std::nullopt, "ask"}, "The project or chat now has read-only access."},
      {{"q", "/src/q", "stranger", "workspace"}, "The project or chat now has read-only access."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context.project_id + " " + c.context.project_path + " " + c.context.chat_id.value_or("-"));
    EXPECT_EQ(recheck(c.context), c.refusal);
  }
}

TEST_F(SecretActionLookupsTest, ChangesMadeWhileTheUserReviewedAreSeen) {
  const ActionContext context{"p", "/src/p", "c", "workspace"};
  with_workspace(*core, [](WorkspaceState& workspace) { find_chat(workspace, "c")->access = "read"; });
  EXPECT_EQ(recheck(context), "The project or chat now has read-only access.");
  EXPECT_EQ(recheck(ActionContext{"p", "/src/p", "c", "read"}), "") << "an action that only reads still may";
  with_workspace(*core, [](WorkspaceState& workspace) { find_project(workspace, "p")->path = "/src/moved"; });
  // The chat is still read-only here, so the context now fails on both folder and access. Getting
  // the folder's text shows that the folder is compared first.
  EXPECT_EQ(recheck(context), "The project folder changed while reviewing this action.");

  CoreHandleCell empty;
  EXPECT_EQ(recheck_action_context(empty, context).error().display(), "The application core is not available.");
}

}  // namespace
}  // namespace brackmoor::core
