/*
 * Runs the workspace readers against one JSON workspace and compares what they return, mostly as
 * text. The fixture writes that workspace and opens a new core for each test, so edits made by one
 * test don't reach the next. Most tests walk a table of cases, and those that need another state
 * change the live workspace through the fixture's edit helpers before reading again. The last two
 * tests differ: one makes a holder of the workspace throw before reading, the other calls a plain
 * array helper that needs no core.
 */
#include "app-core/core/readers.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/records/named_settings.h"

#include <boost/json/serialize.hpp>

#include <functional>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// Two projects; chats that are visible, internal, orphaned, in a managed
// worktree and one with the empty id; change, activity and tool-result
// lists of every shape the readers meet; providers where a "claude-code"
// one comes before a "claude-native" one.
constexpr const char* kWorkspace = R"({
  "assistant": {"name": "Wren"},
  "providers": [
    {"id": "code", "kind": "claude-code", "protocol": "cli", "name": "Code", "command": "/usr/bin/claude-code",
     "models": [{"id": "m1", "name": "M1"}]},
    {"id": "native", "kind": "anthropic", "protocol": "claude-native", "name": "Native", "command": "/usr/bin/claude"},
    {"id": "or", "kind": "openrouter", "protocol": "responses", "name": "OR",
     "models": [{"id": "gpt", "name": "GPT", "efforts": ["low"]}, {"id": "mini", "name": "Mini"}]}
  ],
  "selection": {"providerId": "or", "modelId": "gpt", "effort": "low"},
  "projects": [
    {"id": "p1", "name": "Alpha", "path": "/src/alpha", "access": "workspace"},
    {"id": "p2", "name": "Beta", "path": "/src/beta", "access": "full"}
  ],
  "chats": [
    {"id": "plain", "projectId": "p1", "access": "ask",
     "selection": {"providerId": "or", "modelId": "mini", "effort": ""},
     "messages": [
       {"id": "u1", "role": "user"},
       {"id": "a1", "role": "assistant",
        "changes": [{"path": "no-id.txt"}, {"id": 7, "path": "int.txt"}, {"id": "7", "path": "text.txt"},
                    {"id": 7.0, "path": "float.txt"}, {"id": {"a": 1, "b": [1, 2]}, "path": "object.txt"}],
        "activities": [{"detailRef": 5}, {"detailRef": "ref-1"}],
        "toolResults": [{"id": "tr1", "chatId": "elsewhere", "output": "alpha"}]},
       {"id": "a2", "role": "assistant", "changes": [{"id": "ch-1", "path": "second.txt"}]}
     ]},
    {"id": "agent", "projectId": "p1", "internalAgent": true,
     "managedWorktree": {"id": "wt1", "parentProjectId": "p1", "path": "/src/wt1"},
     "messages": [{"id": "m", "role": "assistant", "changes": [{"id": "ch-agent"}],
                   "activities": [{"detailRef": "ref-agent"}], "toolResults": [{"id": "tr-agent"}]}]},
    {"id": "wt-chat", "projectId": "p1",
     "managedWorktree": {"id": "wt1", "parentProjectId": "p1", "path": "/src/wt1"}},
    {"id": "number-wt", "projectId": "p1", "managedWorktree": {"id": 2}},
    {"id": "native", "projectId": "p1", "internalNative": true},
    {"id": "orphan", "projectId": "gone",
     "messages": [{"id": "m", "role": "assistant", "changes": [{"id": "ch-orphan"}]}]},
    {"id": "beta", "projectId": "p2",
     "messages": [{"id": "m", "role": "assistant", "toolResults": [{"id": "tr1", "output": "beta"}]}]},
    {"id": "", "projectId": "p1"}
  ],
  "activeChatId": "plain",
  "contextSettings": {"threshold": 85, "autoCompact": false}
})";

// Stands for an empty optional in the expected columns. It differs from "" and from "null", so a
// missing result can't be mistaken for an empty id or for a JSON null that was found.
constexpr const char* kNone = "<none>";

// The value is serialized, so a text comes back with its JSON quotes: the id agent reads as
// "agent" with the quotes included. Members keep their stored order, so an expected object also
// fixes the order of its members.
std::string shown(const std::optional<bj::value>& value) { return value ? bj::serialize(*value) : kNone; }
// Gives the bare id without quotes, unlike the overload for JSON values. The chat with the empty
// id therefore shows as an empty string, which is still distinct from a chat that wasn't found.
std::string shown(const std::optional<Chat>& chat) { return chat ? chat->id : kNone; }

// GoogleTest builds a new fixture object for every TEST_F, so each test owns its core and may
// change it freely.
class ReadersTest : public CoreTest {
 protected:
  // The workspace has to be written before the core is opened, because the tests expect the opened
  // core to hold this data.
  void SetUp() override {
    write_workspace(parse(kWorkspace));
    core = open();
  }
  // Runs the change on the live state inside with_workspace. The result stays in this test's core,
  // so later steps of the same test see it.
  void edit(const std::function<void(WorkspaceState&)>& change) { with_workspace(*core, change); }
  // Replaces the whole settings object rather than merging into it. After a second call, names set
  // by the first are gone, which keeps table cases independent of each other. The text must be a
  // JSON object, or as_object() throws.
  void set_settings(std::string_view settings) {
    edit([&](WorkspaceState& workspace) { workspace.settings = parse(settings).as_object(); });
  }

  std::shared_ptr<AppCore> core;
};

// The internal chat "agent" stands before "wt-chat" in the list and both carry worktree "wt1". A
// lookup that skips internal chats therefore gives "wt-chat", while one that takes the first match
// gives "agent".
TEST_F(ReadersTest, ChatLookupsSkipInternalChatsOnlyWhereTheyAskForVisibleOnes) {
  struct Case {
    const char* label;
    // Each read turns its result into text, so readers with different return types can share one
    // table.
    std::function<std::string(AppCore&)> read;
    const char* expected;
  };
  const Case cases[] = {
      {"chat_copy finds an internal chat", [](AppCore& c) { return shown(chat_copy(c, "agent")); }, "agent"},
      {"chat_copy of a missing id", [](AppCore& c) { return shown(chat_copy(c, "missing")); }, kNone},
      {"project_chat_copy in its project", [](AppCore& c) { return shown(project_chat_copy(c, "plain", "p1")); },
       "plain"},
      {"project_chat_copy in another project", [](AppCore& c) { return shown(project_chat_copy(c, "plain", "p2")); },
       kNone},
      {"project_chat_copy of an agent chat", [](AppCore& c) { return shown(project_chat_copy(c, "agent", "p1")); },
       kNone},
      {"project_chat_copy of a native chat", [](AppCore& c) { return shown(project_chat_copy(c, "native", "p1")); },
       kNone},
      {"project_chat_copy without an id reads the empty id",
       [](AppCore& c) { return "[" + shown(project_chat_copy(c, std::nullopt, "p1")) + "]"; }, "[]"},
      {"chat_for_managed_worktree passes over the earlier internal chat",
       [](AppCore& c) { return shown(chat_for_managed_worktree(c, "wt1")); }, "wt-chat"},
      {"chat_for_managed_worktree needs a text id",
       [](AppCore& c) { return shown(chat_for_managed_worktree(c, "2")); }, kNone},
      {"managed_worktree_chat_id takes the earlier internal chat",
       [](AppCore& c) { return shown(managed_worktree_chat_id(c, "wt1")); }, R"("agent")"},
      {"managed_worktree_chat_id of an unknown worktree",
       [](AppCore& c) { return shown(managed_worktree_chat_id(c, "wt9")); }, kNone},
  };
  for (const Case& test : cases) EXPECT_EQ(test.read(*core), test.expected) << test.label;
}

// A chat works in its managed worktree's path if it has one, else in its project's path.
// "number-wt" has a worktree without a path, so it counts under "/src/alpha". Internal chats are
// listed too.
TEST_F(ReadersTest, ChatsInWorktreeFolderMatchesEachChatsWorkingFolder) {
  struct Case {
    const char* project_id;
    const char* folder;
    std::vector<std::string> expected;
  };
  // Folders are compared as exact text, so "/src/wt1/" with its trailing slash matches nothing.
  // The project "gone" isn't in the project list, so its chat "orphan" isn't returned even though
  // it names that project.
  const Case cases[] = {
      {"p1", "/src/alpha", {"plain", "number-wt", "native", ""}},
      {"p1", "/src/wt1", {"agent", "wt-chat"}},
      {"p1", "/src/wt1/", {}},
      {"p2", "/src/beta", {"beta"}},
      {"gone", "/src/alpha", {}},
  };
  for (const Case& test : cases) {
    // Comparing vectors checks order as well as content: the ids come back in the order of the
    // stored chats.
    EXPECT_EQ(chats_in_worktree_folder(*core, test.project_id, test.folder), test.expected)
        << test.project_id << " " << test.folder;
  }
}

// Looking for "7" passes over the earlier entry whose id is the number 7 and finds "text.txt". An
// empty change id doesn't match the entry that has no id, and changes of an internal chat can be
// found.
TEST_F(ReadersTest, ChangeByIdMatchesOnlyTextIds) {
  struct Case {
    const char* chat_id;
    const char* change_id;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", "ch-1", R"({"id":"ch-1","path":"second.txt"})"},
      {"plain", "7", R"({"id":"7","path":"text.txt"})"},
      {"plain", "", kNone},
      {"agent", "ch-agent", R"({"id":"ch-agent"})"},
      {"missing", "ch-1", kNone},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(shown(change_by_id(*core, test.chat_id, test.change_id)), test.expected)
        << test.chat_id << " " << test.change_id;
  }
}

// Here the id is an arbitrary JSON value taken from the arguments. An absent "changeId" and an
// absent "id" both count as null, so empty arguments select the first entry, "no-id.txt". This
// differs from change_by_id, where an empty text finds nothing.
TEST_F(ReadersTest, ChangeRecordComparesIdsAsJsonValues) {
  struct Case {
    const char* label;
    bj::object args;
    const char* expected_path;
  };
  // Boost.JSON compares signed and unsigned integers by value but keeps doubles apart. So an
  // unsigned 7 stops at "int.txt", while 7.0 goes past it and past the text "7" to reach
  // "float.txt".
  const Case cases[] = {
      {"no changeId matches the entry without an id", {}, "no-id.txt"},
      {"null matches the entry without an id", {{"changeId", nullptr}}, "no-id.txt"},
      {"an integer never matches its digits as text", {{"changeId", 7}}, "int.txt"},
      {"an unsigned integer matches the same signed one", {{"changeId", std::uint64_t{7}}}, "int.txt"},
      {"a text", {{"changeId", "7"}}, "text.txt"},
      {"a double never matches an integer", {{"changeId", 7.0}}, "float.txt"},
      {"objects compare by members, not order", parse(R"({"changeId": {"b": [1, 2], "a": 1}})").as_object(),
       "object.txt"},
      {"a later message", {{"changeId", "ch-1"}}, "second.txt"},
      {"a list matches nothing", {{"changeId", bj::array{7}}}, kNone},
  };
  for (const Case& test : cases) {
    const auto change = change_record(*core, "plain", test.args);
    // A missing change, a change that isn't an object and an object without "path" all end as a
    // null pointer, which the next line shows as the none marker.
    const bj::value* path = change && change->is_object() ? change->as_object().if_contains("path") : nullptr;
    EXPECT_EQ(path ? std::string(path->as_string()) : std::string(kNone), test.expected_path) << test.label;
  }
  // Empty arguments would match an entry in "plain", so the empty result here comes from the
  // unknown chat and not from the arguments.
  EXPECT_EQ(change_record(*core, "missing", {}), std::nullopt);
}

// Both refused chats do hold the change asked for. "agent" is turned down because it is internal,
// and "orphan" because its project "gone" doesn't exist, so there is no path to return.
TEST_F(ReadersTest, ChangeWithProjectPathNeedsAVisibleChatOfAnExistingProject) {
  const auto found = change_with_project_path(*core, "plain", "ch-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->project_path, "/src/alpha");
  EXPECT_EQ(bj::serialize(found->change), R"({"id":"ch-1","path":"second.txt"})");

  EXPECT_FALSE(change_with_project_path(*core, "agent", "ch-agent"));
  EXPECT_FALSE(change_with_project_path(*core, "orphan", "ch-orphan"));
  EXPECT_FALSE(change_with_project_path(*core, "plain", "ch-missing"));
}

// "plain" stores the number 5 as a detailRef, and the text "5" doesn't match it. The search stays
// within the given chat: "ref-1" belongs to "plain" and isn't found through "agent", though
// internal chats can be searched.
TEST_F(ReadersTest, ActivityDetailRefMustBeTheSameText) {
  struct Case {
    const char* chat_id;
    const char* reference;
    bool expected;
  };
  const Case cases[] = {
      {"plain", "ref-1", true}, {"plain", "5", false},         {"agent", "ref-agent", true},
      {"agent", "ref-1", false}, {"missing", "ref-1", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(has_activity_detail_ref(*core, test.chat_id, test.reference), test.expected)
        << test.chat_id << " " << test.reference;
  }
}

// Both projects hold a result named "tr1", so the project decides which one is found. Internal
// chats take part: "tr-agent" is found through "p1" but not through "p2".
TEST_F(ReadersTest, ProjectToolResultNamesTheChatItWasFoundIn) {
  struct Case {
    const char* project_id;
    const char* result_id;
    const char* expected;
  };
  // For "p1" the stored chatId "elsewhere" becomes "plain" and keeps its position between id and
  // output. The "beta" record has no chatId, so the new member goes at the end. The serialized
  // text would differ if the order changed.
  const Case cases[] = {
      // The stored "chatId" is replaced in its place.
      {"p1", "tr1", R"({"id":"tr1","chatId":"plain","output":"alpha"})"},
      {"p2", "tr1", R"({"id":"tr1","output":"beta","chatId":"beta"})"},
      {"p1", "tr-agent", R"({"id":"tr-agent","chatId":"agent"})"},
      {"p2", "tr-agent", kNone},
      {"p1", "tr9", kNone},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(shown(project_tool_result(*core, test.project_id, test.result_id)), test.expected)
        << test.project_id << " " << test.result_id;
  }
}

TEST_F(ReadersTest, ChatProjectAccessAndInfoRefuseAnythingButAVisibleProjectChat) {
  const auto plain = chat_project_access(*core, "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->project_path, "/src/alpha");
  // The chat's own access, "ask", wins over the "workspace" of its project.
  EXPECT_EQ(plain->access, "ask");
  EXPECT_TRUE(plain->active);

  const auto worktree = chat_project_access(*core, "wt-chat");
  ASSERT_TRUE(worktree);
  // "wt-chat" stores no access of its own, so it takes the value from project "p1".
  EXPECT_EQ(worktree->access, "workspace");
  EXPECT_FALSE(worktree->active);

  const auto info = chat_project_info(*core, "beta");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->project_id, "p2");
  EXPECT_EQ(info->project_name, "Beta");
  EXPECT_EQ(info->project_path, "/src/beta");
  EXPECT_EQ(info->access, "full");

  // Internal agent, internal native, missing project and unknown chat give the same error within
  // one reader, but the two readers word it differently. The ASSERT_FALSE checks come first
  // because error() may only be read when the result holds no value.
  for (const char* chat_id : {"agent", "native", "orphan", "missing"}) {
    const auto access = chat_project_access(*core, chat_id);
    ASSERT_FALSE(access) << chat_id;
    EXPECT_EQ(access.error(), CoreError::invalid("Choose a valid project chat first.")) << chat_id;
    const auto refused = chat_project_info(*core, chat_id);
    ASSERT_FALSE(refused) << chat_id;
    EXPECT_EQ(refused.error(), CoreError::invalid("Choose a project chat first.")) << chat_id;
  }

  // Without an active chat nothing is active.
  edit([](WorkspaceState& workspace) { workspace.active_chat_id.reset(); });
  EXPECT_FALSE(chat_project_access(*core, "plain")->active);
  EXPECT_EQ(active_chat_id(*core), std::nullopt);
}

TEST_F(ReadersTest, ProjectAndProfileReaders) {
  EXPECT_EQ(project_by_id(*core, "p2"), (ProjectRef{.id = "p2", .name = "Beta", .root = "/src/beta"}));
  EXPECT_EQ(project_by_id(*core, "gone"), std::nullopt);
  EXPECT_TRUE(project_exists(*core, "p1"));
  EXPECT_FALSE(project_exists(*core, "gone"));
  EXPECT_EQ(project_name(*core, "p1"), "Alpha");
  EXPECT_EQ(project_name(*core, "gone"), std::nullopt);
  // A missing project id is accepted and gives no name, the same result as an unknown id.
  EXPECT_EQ(project_name(*core, std::nullopt), std::nullopt);
  EXPECT_EQ(assistant_name(*core), "Wren");
  EXPECT_EQ(active_chat_id(*core), "plain");
  // The lambda returns the settings by value, so the checks below work on a copy taken inside the
  // read and not on the shared state.
  const auto compaction = read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.context_settings; });
  EXPECT_EQ(compaction.threshold, 85.0);
  EXPECT_FALSE(compaction.auto_compact);
}

// The steps build on each other: the erasures in the middle leave a single provider, and the table
// at the end relies on that count.
TEST_F(ReadersTest, ProviderReaders) {
  const auto providers = providers_snapshot(*core);
  ASSERT_EQ(providers.size(), 3u);
  EXPECT_EQ(providers[2].id, "or");
  EXPECT_EQ(providers[2].models.size(), 2u);

  // List order wins over the kind of match; the setting is null when absent.
  set_settings("{}");
  auto claude = claude_native_provider(*core);
  EXPECT_EQ(claude.command, "/usr/bin/claude-code");
  EXPECT_TRUE(claude.setting.is_null());
  set_settings(R"({"nativeClaude": {"enabled": true}})");
  EXPECT_EQ(bj::serialize(claude_native_provider(*core).setting), R"({"enabled":true})");
  // Removing "code" leaves "native" as the first provider that fits, now through its protocol
  // instead of its kind. The second erasure leaves "or", which fits neither way, so no command is
  // returned.
  edit([](WorkspaceState& workspace) { workspace.providers.erase(workspace.providers.begin()); });
  EXPECT_EQ(claude_native_provider(*core).command, "/usr/bin/claude");
  edit([](WorkspaceState& workspace) { workspace.providers.erase(workspace.providers.begin()); });
  EXPECT_EQ(claude_native_provider(*core).command, std::nullopt);

  struct Case {
    const char* settings;
    bool expected;
  };
  // The flag is on just for the JSON value true inside an object. The text "true", the number 1, a
  // bare true in place of the object and an absent setting all read as off.
  const Case cases[] = {
      {R"({"nativeClaude": {"enabled": true}})", true},
      {R"({"nativeClaude": {"enabled": "true"}})", false},
      {R"({"nativeClaude": {"enabled": 1}})", false},
      {R"({"nativeClaude": true})", false},
      {"{}", false},
  };
  for (const Case& test : cases) {
    set_settings(test.settings);
    const auto view = setup_providers_view(*core);
    EXPECT_EQ(view.native_claude_enabled, test.expected) << test.settings;
    // Only "or" is left after the two erasures above.
    EXPECT_EQ(view.providers.size(), 1u);
  }
}

// The callback supplies the description of each model and the reader supplies the grouping. The
// recorded calls show one call per model, by provider order and then model order. "native" has no
// models, so it causes no call but still gets an entry with an empty list.
TEST_F(ReadersTest, ModelCatalogViewDescribesEveryModelInOrder) {
  std::vector<std::string> asked;
  const auto view = model_catalog_view(*core, [&](const Provider& provider, const ModelInfo& model) {
    asked.push_back(provider.id + "/" + model.id);
    return bj::value{{"id", model.id}, {"provider", provider.name}};
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"code/m1", "or/gpt", "or/mini"}));
  EXPECT_EQ(bj::serialize(view),
            R"([{"providerId":"code","models":[{"id":"m1","provider":"Code"}]},)"
            R"({"providerId":"native","models":[]},)"
            R"({"providerId":"or","models":[{"id":"gpt","provider":"OR"},{"id":"mini","provider":"OR"}]}])");
}

// The choice is made in two steps: first the active chat's own selection or, if there is none, the
// workspace default; then the lookup of its provider and model. A failed lookup doesn't go back to
// the first step, so a chat that names a missing model gives nothing even though the default
// "or/gpt" would resolve.
TEST_F(ReadersTest, ActiveChatModelUsesTheActiveChatsOwnChoiceElseTheDefault) {
  struct Case {
    const char* label;
    std::function<void(WorkspaceState&)> change;
    const char* expected;  // provider/model/effort
  };
  // Index 0 is "plain", the active chat in the restored state, and it has a selection to change.
  // The effort isn't checked against the model: "m1" lists no efforts, yet "max" is returned as it
  // was set.
  const Case cases[] = {
      {"the active chat's own selection", [](WorkspaceState&) {}, "or/mini/"},
      {"an active id naming no chat", [](WorkspaceState& w) { w.active_chat_id = "missing"; }, "or/gpt/low"},
      {"no active chat", [](WorkspaceState& w) { w.active_chat_id.reset(); }, "or/gpt/low"},
      {"an active chat without a selection", [](WorkspaceState& w) { w.active_chat_id = "wt-chat"; }, "or/gpt/low"},
      {"the chat's own choice never falls back",
       [](WorkspaceState& w) { w.chats[0].selection->model_id = "gone"; }, kNone},
      {"a provider that is gone", [](WorkspaceState& w) { w.chats[0].selection->provider_id = "gone"; }, kNone},
      {"an effort the model does not list",
       [](WorkspaceState& w) { w.chats[0].selection = Selection{"code", "m1", "max"}; }, "code/m1/max"},
      {"no selection anywhere",
       [](WorkspaceState& w) {
         w.active_chat_id.reset();
         w.selection.reset();
       },
       kNone},
  };
  // Keeps the starting state as text, since the cases change chats and selections in place and
  // each has to begin from the same data.
  const std::string stored = read_workspace(
      *core, [](const WorkspaceState& workspace) { return bj::serialize(workspace_to_value(workspace)); });
  for (const Case& test : cases) {
    // Restoring comes before the case's own change, which would otherwise be overwritten.
    // ASSERT_TRUE can stand in this lambda because it returns void; on failure it leaves the
    // lambda before the optional is read.
    edit([&](WorkspaceState& workspace) {
      auto fresh = workspace_from_value(parse(stored));
      ASSERT_TRUE(fresh);
      workspace = std::move(*fresh);
      test.change(workspace);
    });
    const auto active = active_chat_model(*core);
    const std::string got = active.model ? active.model->provider.id + "/" + active.model->model.id + "/" +
                                               active.model->effort
                                         : kNone;
    EXPECT_EQ(got, test.expected) << test.label;
    // The project list is filled in every case, also when no model could be resolved.
    EXPECT_EQ(active.projects.size(), 2u) << test.label;
  }
}

// Settings are copied out of the core first and then interpreted by separate functions, which must
// cope with null and with the wrong JSON type.
TEST_F(ReadersTest, NamedSettingsCountOnlyTheirExactJsonTypes) {
  struct Case {
    const char* settings;
    std::function<std::string(AppCore&)> read;
    const char* expected;
  };
  // An absent setting reads as null.
  const auto copied = [](AppCore& c, std::string_view name) { return setting_copy(c, name).value_or(nullptr); };
  // A "palette" member wins over "accent" whenever it is present, even with the value null, which
  // is why that case shows "null" and not "red". Only an absent "palette" falls back to "accent".
  // A setting that isn't an object gives nothing.
  const auto palette = [&](AppCore& c) { return shown(appearance_palette(copied(c, "appearance"))); };
  const auto executable = [&](AppCore& c) { return native_claude_executable(copied(c, "nativeClaude")); };
  // The bool becomes a word so that this reader fits the table's text column.
  const auto auto_check = [&](AppCore& c) {
    return std::string(update_auto_check(copied(c, "updateSettings")) ? "on" : "off");
  };
  // Shows the optional itself without the null default of the helper above, so an absent setting
  // stays distinct from a stored null.
  const auto remote_access = [](AppCore& c) { return shown(setting_copy(c, "remoteAccess")); };
  const auto browser = [](AppCore& c) { return shown(setting_copy(c, "browser")); };
  const Case cases[] = {
      {R"({"remoteAccess": {"enabled": true}})", remote_access, R"({"enabled":true})"},
      {"{}", remote_access, kNone},
      {R"({"petAssistant": {"size": 2}})", [](AppCore& c) { return shown(setting_copy(c, "petAssistant")); },
       R"({"size":2})"},
      {R"({"browser": [1]})", browser, "[1]"},
      {"{}", browser, kNone},
      {R"({"appearance": {"accent": "red", "palette": "dusk"}})", palette, R"("dusk")"},
      {R"({"appearance": {"palette": null, "accent": "red"}})", palette, "null"},
      {R"({"appearance": {"accent": "red"}})", palette, R"("red")"},
      {R"({"appearance": {}})", palette, kNone},
      {R"({"appearance": "dark"})", palette, kNone},
      {"{}", palette, kNone},
      {R"({"nativeClaude": {"executable": "/opt/claude"}})", executable, "/opt/claude"},
      {R"({"nativeClaude": {"executable": 5}})", executable, ""},
      {"{}", executable, ""},
      {R"({"updateSettings": {"autoCheck": true}})", auto_check, "on"},
      {R"({"updateSettings": {"autoCheck": "true"}})", auto_check, "off"},
      {R"({"updateSettings": {"autoCheck": false}})", auto_check, "off"},
      {"{}", auto_check, "off"},
  };
  for (const Case& test : cases) {
    set_settings(test.settings);
    EXPECT_EQ(test.read(*core), test.expected) << test.settings;
  }
}

// An exception thrown while the workspace is held marks the lock as broken for later users. The
// catch lets the test go on, and both readers must then throw instead of returning data that a
// failed holder may have left half changed.
TEST_F(ReadersTest, ABrokenCoreLockStopsTheReader) {
  try {
    with_workspace(*core, [](WorkspaceState&) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(chat_copy(*core, "plain"), common::InternalFailure);
  EXPECT_THROW(setting_copy(*core, "updateSettings"), common::InternalFailure);
}

// The array mixes in near misses: a bare text "b", which isn't an object, and an object whose name
// is the number 5, which the text "5" doesn't match. Two objects are named "b" and the earlier
// one, with v 2, is taken. The array is const, so one case can't affect the next.
TEST(TakeNamedObject, TakesTheFirstObjectWithThatTextName) {
  const bj::array values = parse(R"(["b", {"name": 5}, {"name": "a", "v": 1}, {"name": "b", "v": 2},
                                    {"name": "b", "v": 3}])")
                               .as_array();
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {{"b", R"({"name":"b","v":2})"}, {"a", R"({"name":"a","v":1})"}, {"5", kNone}, {"c", kNone}};
  for (const Case& test : cases) EXPECT_EQ(shown(take_named_object(values, test.name)), test.expected) << test.name;
}

}  // namespace
}  // namespace brackmoor::core
