/*
 * Checks the lookups that decide, for a given project, whether git or the local history is used,
 * and which project a git request works on. Most tests open a core over one small workspace and
 * then replace settings or the active project in memory, so the lookups, asked through the core's
 * handle cell, have to follow the changing state. A cell without a core and the plain id search in
 * a JSON list are tested apart from that workspace.
 */
#include "app-core/core/git_lookups.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"

#include <string>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// "linked" names the listed account "gh", "stray" an account nobody lists,
// "number" a number; "plain" has none.
constexpr const char* kGitWorkspace = R"({
  "projects": [
    {"id": "linked", "name": "L", "path": "/src/l", "access": "workspace", "gitProviderId": "gh"},
    {"id": "stray", "name": "S", "path": "/src/s", "access": "ask", "gitProviderId": "other"},
    {"id": "number", "name": "N", "path": "/src/n", "access": "full", "gitProviderId": 7},
    {"id": "plain", "name": "P", "path": "/src/p", "access": "read"}
  ],
  "chats": [{"id": "c1", "projectId": "linked", "access": "read"}],
  "activeChatId": "c1"
})";

class GitLookupsTest : public CoreTest {
 protected:
  void SetUp() override {
    write_workspace(parse(kGitWorkspace));
    core = open();
  }
  void settings(std::string_view text) {
    // Replaces the whole settings object, so nothing from the case before carries over. Text that
    // is no JSON object throws at as_object().
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings = parse(text).as_object(); });
  }
  std::shared_ptr<AppCore> core;
};

TEST_F(GitLookupsTest, LinkedProjectsUseGitOnlyWhileGitIsOnAndLocalHistoryCanBeSwitchedOff) {
  struct Case {
    const char* settings;
    const char* project;
    bool has_provider;
    bool history;
  };
  const char* kOn = R"({"git": {"enabled": true, "providers": [{"id": "x"}, {"id": "gh"}]}})";
  // A project is linked only when its text id is found in the provider list: "gh" matches the
  // second entry, "other" and the number 7 match nothing. "enabled" has to be present and true,
  // and "providers" has to be an array. Local history goes the other way: it is off only for a
  // boolean false, so the text "false" leaves it on, and an unknown project is judged by the
  // settings alone.
  for (const Case& c : {
           Case{kOn, "linked", true, false},
           Case{kOn, "stray", false, true},
           Case{kOn, "number", false, true},
           Case{kOn, "plain", false, true},
           Case{kOn, "no such project", false, true},
           Case{R"({"git": {"enabled": false, "providers": [{"id": "gh"}]}})", "linked", false, true},
           Case{R"({"git": {"providers": [{"id": "gh"}]}})", "linked", false, true},
           Case{R"({"git": {"enabled": true, "providers": {"id": "gh"}}})", "linked", false, true},
           Case{R"({"localHistory": {"enabled": false}})", "plain", false, false},
           Case{R"({"localHistory": {"enabled": "false"}})", "plain", false, true},
           Case{R"({"localHistory": {"enabled": false}})", "no such project", false, false},
       }) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.project);
    settings(c.settings);
    EXPECT_EQ(project_has_git_provider(*core->handle_cell, c.project), c.has_provider);
    EXPECT_EQ(local_history_applies(*core->handle_cell, c.project), c.history);
  }
}

TEST_F(GitLookupsTest, WithoutACoreNothingAppliesAndNoProjectResolves) {
  // Without a core even local history answers false, although it is on by default for a project
  // with no provider.
  CoreHandleCell empty;
  EXPECT_FALSE(local_history_applies(empty, "plain"));
  EXPECT_FALSE(project_has_git_provider(empty, "plain"));
  EXPECT_EQ(resolve_git_project(empty, "plain").error().display(), "The application core is not available.");
}

TEST_F(GitLookupsTest, TheGitProjectIsTheRequestedOrTheActiveOneWithItsChatsAccess) {
  // The workspace names an active chat but no active project, and that chat's project "linked" is
  // not taken in its place.
  auto active = resolve_git_project(*core->handle_cell, std::nullopt);
  EXPECT_FALSE(active) << "no active project";
  EXPECT_EQ(active.error().display(), "Choose a project.");
  EXPECT_EQ(resolve_git_project(*core->handle_cell, "gone").error().display(), "Choose a project.");

  auto linked = resolve_git_project(*core->handle_cell, "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->folder, "/src/l");
  EXPECT_EQ(linked->linked_account, "gh");
  EXPECT_EQ(linked->active_chat_id, "c1");
  // The project itself says "workspace"; c1 is active, belongs to it and says "read", which wins.
  EXPECT_EQ(linked->access, "read") << "the active chat's access in its project";

  // The active chat belongs to another project: the project's own access, no chat.
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.active_project_id = "number"; });
  auto number = resolve_git_project(*core->handle_cell, std::nullopt);
  ASSERT_TRUE(number);
  EXPECT_EQ(number->project_id, "number");
  EXPECT_EQ(number->access, "full");
  EXPECT_FALSE(number->active_chat_id);
  EXPECT_FALSE(number->linked_account);
}

TEST(ListHasId, TextIdsMatchAndWithoutAnIdTheFirstEntryWithoutOne) {
  // The number 1 is not a text id, so asking for "1" finds nothing. Asking without an id needs an
  // entry that has no text id, which the second list lacks.
  const bj::array list = parse(R"([{"id": 1}, "x", {"id": "a"}])").as_array();
  EXPECT_TRUE(list_has_id(list, "a"));
  EXPECT_FALSE(list_has_id(list, "1"));
  EXPECT_TRUE(list_has_id(list, std::nullopt));
  EXPECT_FALSE(list_has_id(parse(R"([{"id": "a"}])").as_array(), std::nullopt));
}

}  // namespace
}  // namespace brackmoor::core
