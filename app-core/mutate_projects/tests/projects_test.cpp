/*
 * Runs the mutations that create, edit, select and delete projects against a core opened on a
 * sample workspace, with doubles standing in for the host and the subagents. A test arranges the
 * doubles or the core's running turns, applies one operation with a JSON value, then compares the
 * resulting workspace, the error and the calls the host recorded. Refusals are checked against a
 * full copy of the workspace taken beforehand, so a partial change shows up. The deletion tests
 * also read the archive folder on disk, because a project must be archived before it leaves the
 * workspace.
 */
#include "app-core/mutate_projects/operations.h"
#include "app-core/mutate_projects/removed_projects.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "app-core/mutate_base/helpers.h"
#include "common/json/json.h"

#include <algorithm>
#include <map>
#include <regex>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
namespace fs = std::filesystem;
namespace json = common::json;

// Both messages contain a typographic apostrophe, and the tests compare whole errors, so a plain
// apostrophe in either place would fail them.
constexpr const char* kBusyEdit = "Stop this project\u2019s active chats before editing its access or folder.";
constexpr const char* kBusyDelete = "Stop this project\u2019s chats and background work before deleting it.";

/// Where the fake host's folder check finds directories.
const std::map<std::string, std::string> kFolders = {
    {"/srv/new", "/srv/new"}, {"/srv/site/../site", "/srv/site"}, {"/srv/docs", "/srv/docs"}};

// The members are public because the case tables hold lambdas that take a ProjectsTest&. Inside a
// TEST_F body, which is a derived class, protected members cannot be reached through a base
// reference; the using line opens up host for the same reason.
class ProjectsTest : public CoreTest {
 public:
  using CoreTest::host;

  void SetUp() override {
    // Both pointers share one recorder, so jobs a test puts into fake_subagents are the ones the
    // core's busy test finds.
    subagents = fake_subagents;
    // The lookup is by exact text: "/srv/site/../site" gives "/srv/site", while "/srv/missing" or
    // a path with stray spaces is refused.
    host->environment.on_resolve_project_directory = [](const std::string& path) -> Result<std::string> {
      auto found = kFolders.find(path);
      if (found == kFolders.end()) return std::unexpected(CoreError::invalid("Choose a project directory."));
      return found->second;
    };
    // This double also acts as a check: a mutation that sends another host action, or that names a
    // chat or project in the context, fails the test. The project is expected in the arguments
    // instead, which are recorded before the answer is looked at. native_answer is read at call
    // time, so a test can change it after SetUp.
    host->actions.on_host_action = [this](const std::string& method, const bj::object& args,
                                          const HostActionContext& context) -> Result<HostActionOutcome> {
      EXPECT_EQ(method, "core:native-running");
      EXPECT_FALSE(context.chat_id.has_value());
      EXPECT_FALSE(context.project.has_value());
      native_args.push_back(args);
      if (!native_answer) return std::unexpected(native_answer.error());
      return HostActionOutcome{.value = *native_answer, .effects = {}};
    };
  }

  /// The sample workspace with a third project, an extra member on "p1",
  /// two collapsed projects and "c1" of "p1" active.
  std::shared_ptr<AppCore> open_projects() {
    bj::value workspace = sample_workspace();
    bj::object& root = workspace.get_object();
    bj::array& projects = root["projects"].get_array();
    projects[0].get_object()["gitProviderId"] = "gh";
    projects.push_back(json::parse(R"({"id":"p3","name":"Ops","path":"/srv/ops","access":"read"})").value());
    root["sidebar"] = json::parse(R"({"collapsedProjects":["p1","p2"]})").value();
    root["activeProjectId"] = "p1";
    root["activeChatId"] = "c1";
    write_workspace(workspace);
    auto core = open();
    // Opening may call the host too; dropping those calls lets the tests compare the complete call
    // list of one mutation.
    host->clear_calls();
    return core;
  }

  using Arrange = std::function<void(ProjectsTest&, AppCore&)>;

  /// open_projects with idle doubles, then `arrange` makes the project busy (or not).
  std::shared_ptr<AppCore> open_arranged(const Arrange& arrange) {
    // One fixture object serves every row of a case table, so each double goes back to idle here;
    // otherwise a native_answer of true would leak into the next row. The arrange step comes after
    // opening because it may add a running turn to the core.
    native_answer = bj::value(false);
    host->command_jobs.on_command_jobs_running = nullptr;
    fake_subagents->jobs.clear();
    auto core = open_projects();
    arrange(*this, *core);
    return core;
  }

  // The context is a local that lives until run has returned the status, so it outlasts the
  // operation that works with it.
  Status apply(const std::shared_ptr<AppCore>& core, MutationOperation operation, const bj::value& value) {
    MutationContext context{.core = core, .host = core->host, .activate = true, .created_chat_id = std::nullopt};
    return run(operation(context, value));
  }
  // The text is JSON, so a project id needs its own quotes: R"("p2")" passes the string p2, while
  // "42" passes a number.
  Status apply_json(const std::shared_ptr<AppCore>& core, MutationOperation operation, std::string_view value) {
    return apply(core, operation, json::parse(value).value());
  }

  // Returns a copy, so a state taken before a mutation stays as it was and can be compared
  // afterwards.
  static WorkspaceState workspace_of(AppCore& core) {
    return read_workspace(core, [](const WorkspaceState& workspace) { return workspace; });
  }

  // The error_code overload turns a missing folder into an empty list instead of an exception. The
  // order of the entries is unspecified, so callers rely on the count or on there being a single
  // file.
  std::vector<fs::path> archive_files() const {
    std::vector<fs::path> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(data / "removed-projects", ignored)) files.push_back(entry.path());
    return files;
  }

  std::shared_ptr<testing::RecordingSubagents> fake_subagents = std::make_shared<testing::RecordingSubagents>();
  // The value false means idle; a test sets true for native work, or an error for a check that
  // failed.
  Result<bj::value> native_answer = bj::value(false);
  std::vector<bj::object> native_args;
};

// The whole text must match in lower case, with 4 opening the third group and 8, 9, a or b opening
// the fourth, which are the version and variant marks of a random UUID.
bool is_uuid_v4(const std::string& text) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, shape);
}

TEST_F(ProjectsTest, ProjectCreatesWithANewIdAtTheEnd) {
  // The first value has spaces around its path and name, which must be trimmed; the second carries
  // an id that no project has, which creates a project under a fresh id instead of adopting
  // "nope".
  for (const char* value : {R"({"path":" /srv/new ","name":"  New one ","access":"ask"})",
                            R"({"id":"nope","path":"/srv/new","name":"New one","access":"ask"})"}) {
    SCOPED_TRACE(value);
    auto core = open_projects();
    ASSERT_TRUE(apply_json(core, mutations::project, value));
    const WorkspaceState workspace = workspace_of(*core);
    ASSERT_EQ(workspace.projects.size(), 4u);
    const Project& created = workspace.projects.back();
    EXPECT_TRUE(is_uuid_v4(created.id)) << created.id;
    EXPECT_EQ(created.name, "New one");
    EXPECT_EQ(created.path, "/srv/new");
    EXPECT_EQ(created.access, "ask");
    EXPECT_TRUE(created.extra.empty());
    EXPECT_EQ(workspace.active_project_id, created.id);
    // Only the active project moves: "c1" stays the active chat although it belongs to "p1".
    EXPECT_EQ(workspace.active_chat_id, "c1");
    // A new project is not busy-tested.
    EXPECT_TRUE(native_args.empty());
    // The recorded path has no spaces, so trimming happens before the host is asked.
    EXPECT_EQ(host->calls(), std::vector<std::string>({"resolve_project_directory:/srv/new"}));
  }
}

TEST_F(ProjectsTest, ProjectEditsInPlaceKeepingExtrasAndClearsAllowancePauses) {
  auto core = open_projects();
  // Makes sure the sample chat starts out paused, since the later check that the pause is gone
  // would otherwise prove nothing.
  ASSERT_TRUE(chat_of(*core, "c2").quota_pause.has_value());
  // Moves the selection away from "p1", so that the edit making "p1" active again can be seen.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_project_id = "p2"; });
  ASSERT_TRUE(apply_json(core, mutations::project,
                    R"({"id":"p1","path":"/srv/site/../site","name":"Site 2","access":"full"})"));
  const WorkspaceState workspace = workspace_of(*core);
  ASSERT_EQ(workspace.projects.size(), 3u);
  // The edit did not send gitProviderId, yet it survives, and the stored path is the host's
  // resolved form rather than the text that was sent.
  EXPECT_EQ(project_to_value(workspace.projects[0]),
            json::parse(R"({"id":"p1","name":"Site 2","path":"/srv/site","access":"full","gitProviderId":"gh"})")
                .value());
  EXPECT_EQ(workspace.projects[1].id, "p2");
  EXPECT_EQ(workspace.active_project_id, "p1");
  EXPECT_EQ(workspace.active_chat_id, "c1");
  EXPECT_FALSE(chat_of(*core, "c2").quota_pause.has_value());
  ASSERT_EQ(native_args.size(), 1u);
  EXPECT_EQ(native_args[0], json::parse(R"({"projectId":"p1"})").value().get_object());
  // The order matters: both busy checks come before the folder is resolved, so an edit that is
  // refused as busy never reaches the folder check.
  EXPECT_EQ(host->calls(), std::vector<std::string>({"host_action:core:native-running", "command_jobs_running:p1",
                                                     "resolve_project_directory:/srv/site/../site"}));
}

TEST_F(ProjectsTest, ProjectRefusalsLeaveTheWorkspaceAlone) {
  // Each text is just past its limit: 101 characters against 100 for the name, and a slash plus
  // 4096 letters, 4097 in all, for the path.
  const std::string long_name(101, 'n');
  const std::string long_path = "/" + std::string(4096, 'p');
  // 100 two-byte characters are within the limit.
  std::string wide_name;
  // This makes 200 bytes but 100 characters, so a limit counted in bytes would wrongly refuse the
  // name.
  for (int i = 0; i < 100; ++i) wide_name += "\u00e9";
  struct Case {
    std::string value;
    const char* error;  ///< nullptr: accepted
  };
  // The last row is a bare string, so path, name and access are all absent, and the folder message
  // shows which check comes first. "Full" is refused because access levels are matched with their
  // case.
  const Case cases[] = {
      {R"({"name":"A","access":"ask"})", "Project folder is required (maximum 4096 characters)."},
      {R"({"path":"   ","name":"A","access":"ask"})", "Project folder is required (maximum 4096 characters)."},
      {R"({"path":7,"name":"A","access":"ask"})", "Project folder is required (maximum 4096 characters)."},
      {R"({"path":")" + long_path + R"(","name":"A","access":"ask"})",
       "Project folder is required (maximum 4096 characters)."},
      {R"({"path":"/srv/missing","name":"A","access":"ask"})", "Choose a project directory."},
      // The folder is checked before the name.
      {R"({"path":"/srv/missing","name":"","access":"ask"})", "Choose a project directory."},
      {R"({"path":"/srv/new","access":"ask"})", "Project name is required (maximum 100 characters)."},
      {R"({"path":"/srv/new","name":null,"access":"ask"})", "Project name is required (maximum 100 characters)."},
      {R"({"path":"/srv/new","name":")" + long_name + R"(","access":"ask"})",
       "Project name is required (maximum 100 characters)."},
      {R"({"path":"/srv/new","name":")" + wide_name + R"(","access":"ask"})", nullptr},
      {R"({"path":"/srv/new","name":"A","access":"inherit"})", "Invalid access level."},
      {R"({"path":"/srv/new","name":"A","access":"Full"})", "Invalid access level."},
      {R"({"path":"/srv/new","name":"A"})", "Invalid access level."},
      {R"({"path":"/srv/new","name":"A","access":null})", "Invalid access level."},
      {R"("p1")", "Project folder is required (maximum 4096 characters)."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.value.substr(0, 80));
    // Each row opens the sample afresh, so the project added by the one accepted row does not
    // carry over into the next.
    auto core = open_projects();
    const WorkspaceState before = workspace_of(*core);
    const Status result = apply_json(core, mutations::project, test.value);
    if (!test.error) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid(test.error));
    EXPECT_TRUE(workspace_of(*core) == before);
  }
}

TEST_F(ProjectsTest, ProjectEditWaitsUntilNothingWorksInTheProject) {
  struct Case {
    const char* name;
    ProjectsTest::Arrange arrange;
    bool busy;
  };
  // The chats "c1", "c2" and "agent" belong to "p1", and "c3" belongs to "p2", so work in "c3"
  // must not hold up an edit of "p1". Of the native answers only the boolean true blocks: the
  // string "true" and a failed check both let the edit through. Subagent jobs block while
  // "running" or "stopping", not once "completed" or "failed".
  const Case cases[] = {
      {"idle", [](ProjectsTest&, AppCore&) {}, false},
      {"turn of a chat of the project", [](ProjectsTest&, AppCore& core) { add_running_turn(core, "c2"); }, true},
      {"turn of an internal chat of the project", [](ProjectsTest&, AppCore& core) { add_running_turn(core, "agent"); },
       true},
      {"turn in another project", [](ProjectsTest&, AppCore& core) { add_running_turn(core, "c3"); }, false},
      {"native work", [](ProjectsTest& test, AppCore&) { test.native_answer = bj::value(true); }, true},
      {"native answer not the value true", [](ProjectsTest& test, AppCore&) { test.native_answer = bj::value("true"); },
       false},
      {"native check failed",
       [](ProjectsTest& test, AppCore&) { test.native_answer = std::unexpected(CoreError::service("down")); }, false},
      {"command job",
       [](ProjectsTest& test, AppCore&) {
         // Answers true only when asked about "p1", so this row also proves that the edited
         // project's id reaches the host.
         test.host->command_jobs.on_command_jobs_running = [](std::optional<std::string> id) { return id == "p1"; };
       },
       true},
      {"command job of another project",
       [](ProjectsTest& test, AppCore&) {
         test.host->command_jobs.on_command_jobs_running = [](std::optional<std::string> id) { return id == "p2"; };
       },
       false},
      {"running subagent",
       [](ProjectsTest& test, AppCore&) { test.fake_subagents->jobs["c2"] = {{"j1", "running", "subagent"}}; }, true},
      {"stopping subagent",
       [](ProjectsTest& test, AppCore&) {
         // One unfinished job is enough, even when it is listed after a completed one.
         test.fake_subagents->jobs["c1"] = {{"j1", "completed", "subagent"}, {"j2", "stopping", "multi-model"}};
       },
       true},
      {"finished subagents only",
       [](ProjectsTest& test, AppCore&) {
         test.fake_subagents->jobs["c1"] = {{"j1", "completed", "subagent"}, {"j2", "failed", "subagent"}};
         test.fake_subagents->jobs["c3"] = {{"j3", "running", "subagent"}};
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto core = open_arranged(test.arrange);
    const WorkspaceState before = workspace_of(*core);
    // Only a rename: the test is made for every edit.
    const Status result =
        apply_json(core, mutations::project, R"({"id":"p1","path":"/srv/site/../site","name":"Renamed","access":"workspace"})");
    if (test.busy) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::invalid(kBusyEdit));
      EXPECT_TRUE(workspace_of(*core) == before);
      // The folder is not looked at.
      const auto calls = host->calls();
      EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                               [](const std::string& call) { return call.starts_with("resolve_project_directory"); }));
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(workspace_of(*core).projects[0].name, "Renamed");
    }
  }
}

TEST_F(ProjectsTest, ProjectSelectMakesItActiveAndClearsTheChat) {
  auto core = open_projects();
  // "c3" belongs to "p2", the project about to be selected, so the test shows that the chat is
  // cleared even when it would fit the new project.
  with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_chat_id = "c3"; });
  ASSERT_TRUE(apply_json(core, mutations::project_select, R"("p2")"));
  WorkspaceState workspace = workspace_of(*core);
  EXPECT_EQ(workspace.active_project_id, "p2");
  EXPECT_FALSE(workspace.active_chat_id.has_value());

  // The values are an id in the wrong case, an empty id, a number, null and an object around a
  // real id; all get the same answer as an unknown project.
  for (const char* value : {R"("P1")", R"("")", "42", "null", R"({"id":"p1"})"}) {
    SCOPED_TRACE(value);
    // Puts a chat back before each refusal, since a refusal that wrongly cleared it could not be
    // noticed otherwise.
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.active_chat_id = "c1"; });
    const Status result = apply_json(core, mutations::project_select, value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid("Project not found."));
    workspace = workspace_of(*core);
    EXPECT_EQ(workspace.active_project_id, "p2");
    EXPECT_EQ(workspace.active_chat_id, "c1");
  }
  // Neither the selection nor the refusals ask the host anything, so selecting is not held up by
  // running work.
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(ProjectsTest, ProjectDeleteArchivesAndRemovesTheProjectWithItsChats) {
  auto core = open_projects();
  const WorkspaceState before = workspace_of(*core);
  // The times taken before and after the deletion bound the one in the archive's file name.
  const std::int64_t start = now_millis();
  ASSERT_TRUE(apply_json(core, mutations::project_delete, R"("p1")"));
  const std::int64_t end = now_millis();

  const WorkspaceState workspace = workspace_of(*core);
  ASSERT_EQ(workspace.projects.size(), 2u);
  EXPECT_EQ(workspace.projects[0].id, "p2");
  EXPECT_EQ(workspace.projects[1].id, "p3");
  ASSERT_EQ(workspace.chats.size(), 1u);
  EXPECT_EQ(workspace.chats[0].id, "c3");
  EXPECT_EQ(workspace.sidebar.collapsed_projects, std::vector<std::string>({"p2"}));
  // With "p1" gone, the selection passes to "p2", the first project left, and no chat is active.
  EXPECT_EQ(workspace.active_project_id, "p2");
  EXPECT_FALSE(workspace.active_chat_id.has_value());
  // Each removed chat is released and then unindexed before the next one, in workspace order. "c3"
  // does not appear, and no folder is resolved for a deletion.
  EXPECT_EQ(host->calls(),
            std::vector<std::string>({"host_action:core:native-running", "command_jobs_running:p1", "release_chat:c1",
                                      "unindex_chat:c1", "release_chat:c2", "unindex_chat:c2", "release_chat:agent",
                                      "unindex_chat:agent"}));

  const auto files = archive_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  ASSERT_TRUE(name.starts_with("p1-") && name.ends_with(".json")) << name;
  // Eight characters are not digits: three for "p1-" and five for ".json". A name such as
  // "p1-123.json" has 11 characters, so substr(3, 3) gives "123".
  const std::int64_t millis = std::stoll(name.substr(3, name.size() - 8));
  EXPECT_GE(millis, start);
  EXPECT_LE(millis, end);
  // The archive holds whole chats, so only its owner may read or write it.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string text = data.read("removed-projects/" + name);
  const bj::value archive = json::parse(text).value();
  EXPECT_EQ(json::to_string(archive), text);  // one compact object
  bj::array chats;
  for (const auto& chat : before.chats) {
    if (chat.project_id == "p1") chats.emplace_back(chat_to_value(chat));
  }
  bj::object expected;
  expected["project"] = project_to_value(before.projects[0]);
  expected["chats"] = std::move(chats);
  // The time inside the archive comes from the same millisecond value as its file name, so the two
  // cannot differ.
  expected["removedAt"] = format_timestamp(millis);
  EXPECT_EQ(archive, bj::value(expected));
  // Guards the comparison above: had the chats lost their messages before the deletion, both sides
  // would agree on empty lists.
  EXPECT_EQ(archive.at("chats").at(0).at("messages").get_array().size(), 1u);
}

TEST_F(ProjectsTest, TheArchivesSayWhichChatsTheyKeep) {
  // The return type is spelled out because the two returns, nullopt and a set, would not deduce to
  // one type.
  const auto archived_ids = [&]() -> std::optional<std::set<std::string>> {
    auto archived = archived_chats(data.path());
    if (!archived) return std::nullopt;
    return archived->chat_ids;
  };
  // A missing folder gives an empty set and not nullopt, which is kept for archives that cannot be
  // read.
  EXPECT_EQ(archived_ids(), std::set<std::string>()) << "no archive yet";
  auto core = open_projects();
  ASSERT_TRUE(apply_json(core, mutations::project_delete, R"("p2")"));
  ASSERT_TRUE(apply_json(core, mutations::project_delete, R"("p1")"));
  // "p2" brings "c3" and "p1" the other three, so the result is gathered over both archives.
  EXPECT_EQ(archived_ids(), (std::set<std::string>{"c1", "c2", "c3", "agent"}));
  // A write cut short and a file of another kind hold no project's chats.
  data.write("removed-projects/p9-1.json.0b3c9d2e-0000-4000-8000-000000000001.tmp", "{");
  data.write("removed-projects/notes.txt", "kept by hand");
  EXPECT_EQ(archived_ids(), (std::set<std::string>{"c1", "c2", "c3", "agent"}));
  // Each text fails at a different step: the JSON does not end, a chat has no id, or "chats" is
  // not an array. The same file is overwritten each time, and the two good archives beside it do
  // not rescue the result.
  for (const char* damaged : {"{", R"({"chats":[{"title":"no id"}]})", R"({"chats":{}})"}) {
    SCOPED_TRACE(damaged);
    data.write("removed-projects/p9-2.json", damaged);
    EXPECT_EQ(archived_ids(), std::nullopt) << "an archive not read whole leaves its chats unknown";
  }
}

TEST_F(ProjectsTest, ProjectDeleteMovesOrClearsTheActiveProject) {
  struct Case {
    std::vector<std::string> deleted;
    std::optional<std::string> active_project;
    std::optional<std::string> active_chat;
  };
  const Case cases[] = {
      // Another project than the active one leaves the selection alone.
      {{"p2"}, "p1", "c1"},
      {{"p1"}, "p2", std::nullopt},
      {{"p3", "p2", "p1"}, std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deleted.size());
    // Clears the archives of the row before, so that the count at the end equals the number of
    // projects deleted in this row.
    fs::remove_all(data / "removed-projects");
    auto core = open_projects();
    // The order of the ids matters: in the last row "p1" stays active until it is deleted last,
    // when no project is left to take over.
    for (const auto& id : test.deleted) ASSERT_TRUE(apply(core, mutations::project_delete, bj::value(id)));
    const WorkspaceState workspace = workspace_of(*core);
    EXPECT_EQ(workspace.active_project_id, test.active_project);
    EXPECT_EQ(workspace.active_chat_id, test.active_chat);
    EXPECT_EQ(archive_files().size(), test.deleted.size());
  }
}

TEST_F(ProjectsTest, ProjectDeleteRefusalsRemoveNothingAndWriteNoArchive) {
  struct Case {
    const char* name;
    const char* value;
    ProjectsTest::Arrange arrange;
    const char* error;
  };
  // An id of the wrong type is treated like an unknown one. The busy rows use both projects, and
  // "c3" is the chat that ties the subagent to "p2".
  const Case cases[] = {
      {"unknown project", R"("p9")", [](ProjectsTest&, AppCore&) {}, "Project not found."},
      {"not a string", "1", [](ProjectsTest&, AppCore&) {}, "Project not found."},
      {"command job", R"("p1")",
       [](ProjectsTest& test, AppCore&) {
         test.host->command_jobs.on_command_jobs_running = [](auto) { return true; };
       },
       kBusyDelete},
      {"running turn", R"("p1")", [](ProjectsTest&, AppCore& core) { add_running_turn(core, "c1"); }, kBusyDelete},
      {"native work", R"("p2")", [](ProjectsTest& test, AppCore&) { test.native_answer = bj::value(true); },
       kBusyDelete},
      {"subagent", R"("p2")",
       [](ProjectsTest& test, AppCore&) { test.fake_subagents->jobs["c3"] = {{"j", "running", "subagent"}}; },
       kBusyDelete},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto core = open_arranged(test.arrange);
    const WorkspaceState before = workspace_of(*core);
    const Status result = apply_json(core, mutations::project_delete, test.value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid(test.error));
    EXPECT_TRUE(workspace_of(*core) == before);
    // Not even the folder may appear, so the refusal has to come before any work on the archive.
    EXPECT_FALSE(fs::exists(data / "removed-projects"));
    const auto calls = host->calls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.starts_with("release_chat"); }));
  }
}

TEST_F(ProjectsTest, ProjectDeleteNeedsAPlainArchiveName) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The id becomes the start of a file name, so separators, a NUL, the names "." and ".." and ids
  // over 200 characters are refused. Leading dots alone are allowed, as "..hidden" shows. The NUL
  // row passes its length of 3, because the literal would otherwise end after "a".
  const Case cases[] = {
      {"../escape", false},
      {"a/b", false},
      {".", false},
      {"..", false},
      {std::string("a\0b", 3), false},
      {std::string(201, 'x'), false},
      {std::string(200, 'x'), true},
      {"..hidden", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.id.substr(0, 20));
    bj::value workspace = sample_workspace();
    workspace.get_object()["projects"].get_array()[1].get_object()["id"] = bj::string(test.id);
    for (auto& chat : workspace.get_object()["chats"].get_array()) {
      // The chats of "p2" must follow its new id, or they would point to a project that is no
      // longer there.
      if (chat.at("projectId").as_string() == "p2") chat.get_object()["projectId"] = bj::string(test.id);
    }
    write_workspace(workspace);
    // Calls open directly, because open_projects would write the sample workspace again over the
    // changed id.
    auto core = open();
    host->clear_calls();
    const WorkspaceState before = workspace_of(*core);
    // Building the value directly avoids having to escape the NUL and other odd characters in JSON
    // text.
    const Status result = apply(core, mutations::project_delete, bj::value(bj::string(test.id)));
    if (test.safe) {
      ASSERT_TRUE(result) << result.error().display();
      ASSERT_EQ(archive_files().size(), 1u);
      EXPECT_TRUE(archive_files()[0].filename().string().starts_with(test.id + "-"));
      // The next accepted row expects exactly one archive, so this one has to go first.
      fs::remove_all(data / "removed-projects");
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Storage);
    // Only the start is compared, because the rest of the name holds the time of the deletion.
    EXPECT_TRUE(result.error().text().starts_with("unsafe path: " + test.id + "-")) << result.error().text();
    EXPECT_TRUE(workspace_of(*core) == before);
    EXPECT_FALSE(fs::exists(data / "removed-projects"));
  }
}

TEST_F(ProjectsTest, ProjectDeleteStopsWhenTheArchiveCannotBeWritten) {
  auto core = open_projects();
  // A regular file now takes the folder's name, so no archive can be created beneath it.
  data.write("removed-projects", "not a folder");
  const WorkspaceState before = workspace_of(*core);
  const Status result = apply_json(core, mutations::project_delete, R"("p1")");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::storage("Not a directory (os error 20)"));
  EXPECT_TRUE(workspace_of(*core) == before);
  // Both busy checks ran, but no chat was released or unindexed: the archive has to be written
  // first, so a failure here loses nothing.
  EXPECT_EQ(host->calls(), std::vector<std::string>({"host_action:core:native-running", "command_jobs_running:p1"}));
}

}  // namespace
}  // namespace brackmoor::core
