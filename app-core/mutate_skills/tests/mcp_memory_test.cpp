/*
 * Runs the MCP server and memory operations against a sample workspace whose host records each
 * action and answers it from a table, then compares the stored lists. The server tests follow both
 * halves of an operation: which actions the host was sent, in which order and with what value, and
 * what the workspace holds afterwards. The memory tests look at the stored specifics alone.
 * Failure tests take a copy of the list first and compare it at the end, so a partial change would
 * show.
 */
#include "app-core/mutate_skills/tests/operation_test_support.h"

#include <gtest/gtest.h>

namespace brackmoor::core::testing {
namespace {

namespace ops = mutations;

// A copy of one host action's name and value, kept so that a test can inspect it after the
// operation has finished.
struct SentAction {
  std::string name;
  bj::object value;
};

/// The sample workspace with three saved MCP servers and three specifics;
/// host actions are recorded and answered from `answers` by name.
class McpMemoryOperationsTest : public OperationTest {
 protected:
  void SetUp() override {
    // The odd entries are deliberate. A server without "id" and one with a numeric id show how ids
    // are compared, and "sp1" occurs twice so that a delete has more than one entry to remove.
    open_with({{"mcpServers", json(R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5}])")},
               {"specifics",
                json(R"([{"id":"sp1","text":"One","scope":"global","projectId":null,"createdAt":"2026-01-01T00:00:00.000Z"},)"
                     R"({"id":"sp2","text":"Two","scope":"project","projectId":"p1","createdAt":"2026-01-01T00:00:00.000Z"},)"
                     R"({"id":"sp1","text":"One again","scope":"global","projectId":null,"createdAt":"2026-01-01T00:00:00.000Z"}])")}});
    host->actions.on_host_action = [this](const std::string& name, const bj::object& value,
                                          const HostActionContext& context) -> Result<HostActionOutcome> {
      // Server operations act for no chat or project, so every action must arrive with both unset.
      EXPECT_FALSE(context.chat_id);
      EXPECT_FALSE(context.project);
      sent.push_back({name, value});
      auto answer = answers.find(name);
      // An action the test did not list succeeds with a null value, so a test lists only the
      // answers it depends on.
      if (answer == answers.end()) return HostActionOutcome{.value = nullptr, .effects = {}};
      return answer->second;
    };
    host->credentials.on_forget_credential = [this](std::string_view owner) { forgotten.emplace_back(owner); };
  }

  bj::array servers() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.mcp_servers; });
  }
  bj::array specifics() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.specifics; });
  }

  std::vector<std::string> sent_names() const {
    std::vector<std::string> names;
    for (const auto& action : sent) names.push_back(action.name);
    return names;
  }

  // Wraps a value as a successful outcome without effects.
  static HostActionOutcome answer(bj::value value) {
    return HostActionOutcome{.value = std::move(value), .effects = {}};
  }

  // Keyed by action name. The tests fill it with emplace, which leaves an existing key alone, so a
  // new answer for the same action needs a clear first.
  std::map<std::string, Result<HostActionOutcome>> answers;
  std::vector<SentAction> sent;
  std::vector<std::string> forgotten;
};

// Converts the projects with the same function as mcp_save, so the comparison shows that every
// project is sent in stored order, not how a single project is converted.
bj::array sample_projects_json(AppCore& core) {
  return read_workspace(core, [](const WorkspaceState& workspace) {
    bj::array projects;
    for (const auto& project : workspace.projects) projects.emplace_back(project_to_value(project));
    return projects;
  });
}

TEST_F(McpMemoryOperationsTest, SaveOfANewServerSendsNoExistingAndAppendsThePreparedEntry) {
  answers.emplace("core:mcp-prepare", answer(json(R"({"id":"new","name":"New","private":"enc"})")));
  // The requested value differs from the prepared answer, "env" against "private", so the checks
  // below can tell which of the two was passed on.
  const bj::value value = json(R"({"id":"new","name":"New","env":{"KEY":"v"}})");
  ASSERT_TRUE(apply(ops::mcp_save, value));

  ASSERT_EQ(sent_names(), (std::vector<std::string>{"core:mcp-prepare", "core:mcp-upsert"}));
  const bj::object& prepare = sent[0].value;
  ASSERT_EQ(prepare.size(), 3u);
  // Members are walked in order because comparing two JSON objects ignores order: this pins
  // "value", "existing", "projects" as the sequence.
  auto member = prepare.begin();
  EXPECT_EQ(member->key(), "value");
  EXPECT_EQ(member->value(), value);
  ++member;
  EXPECT_EQ(member->key(), "existing");
  EXPECT_TRUE(member->value().is_null());
  ++member;
  EXPECT_EQ(member->key(), "projects");
  EXPECT_EQ(member->value(), bj::value(sample_projects_json(*core)));
  // The second action carries the prepared entry, not the value the caller gave.
  EXPECT_EQ(sent[1].value, json(R"({"id":"new","name":"New","private":"enc"})").as_object());

  bj::array expected = json(R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5},)"
                            R"({"id":"new","name":"New","private":"enc"}])").as_array();
  EXPECT_EQ(servers(), expected);
}

TEST_F(McpMemoryOperationsTest, SaveOfAStoredServerSendsItAndReplacesItInPlace) {
  // Here "existing" is the stored entry expected in the prepare action, "prepared" the host's
  // answer to it, and "stored" the whole server list afterwards.
  struct Case {
    const char* value;
    const char* existing;
    const char* prepared;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"id":"srv","name":"Edited"})", R"({"id":"srv","name":"Old","secret":"x"})", R"({"id":"srv","name":"Edited"})",
       R"([{"id":"a","name":"A"},{"id":"srv","name":"Edited"},{"name":"no id"},{"id":5}])"},
      // A value without "id" matches the stored entry without one.
      {R"({"name":"Still none"})", R"({"name":"no id"})", R"({"name":"Still none"})",
       R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"Still none"},{"id":5}])"},
      // Ids compare as JSON values: the number 5 is not the text "5".
      {R"({"id":5,"name":"Five"})", R"({"id":5})", R"({"id":5,"name":"Five"})",
       R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5,"name":"Five"}])"},
      {R"({"id":"5"})", "null", R"({"id":"5"})",
       R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5},{"id":"5"}])"},
  };
  const bj::array original = servers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case starts from the same four servers, so no case depends on the one before it.
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.mcp_servers = original; });
    sent.clear();
    answers.clear();
    answers.emplace("core:mcp-prepare", answer(json(c.prepared)));
    ASSERT_TRUE(apply(ops::mcp_save, json(c.value)));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value.at("existing"), json(c.existing));
    // Comparing the whole list also proves the position: an edited "srv" stays second, while the
    // unmatched text "5" is appended as a fifth entry.
    EXPECT_EQ(servers(), json(c.stored).as_array());
  }
}

TEST_F(McpMemoryOperationsTest, SaveFailuresStoreNothing) {
  const bj::array original = servers();
  // With a turn running the save is refused before anything is sent to the host.
  add_running_turn(*core, "c1");
  auto result = apply(ops::mcp_save, json(R"({"id":"srv"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(result.error().display(), "Stop active chats before changing MCP configuration.");
  EXPECT_TRUE(sent.empty());
  // Ends the turn, otherwise the attempts below would stop at the same refusal and never reach the
  // host.
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });

  // A failed prepare ends the save: its error comes back unchanged and no upsert is sent.
  answers.emplace("core:mcp-prepare", std::unexpected(CoreError::invalid("Invalid MCP scope.")));
  result = apply(ops::mcp_save, json(R"({"id":"srv"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::invalid("Invalid MCP scope."));
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"core:mcp-prepare"}));

  sent.clear();
  answers.clear();
  answers.emplace("core:mcp-prepare", answer(json(R"({"id":"srv","name":"Prepared"})")));
  // Here prepare succeeds and applying fails. The entry must still not be stored, because the
  // workspace is written only after both actions succeed.
  answers.emplace("core:mcp-upsert", std::unexpected(CoreError::service("MCP server failed to start.")));
  result = apply(ops::mcp_save, json(R"({"id":"srv"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::service("MCP server failed to start."));
  EXPECT_EQ(sent_names(), (std::vector<std::string>{"core:mcp-prepare", "core:mcp-upsert"}));
  // One comparison covers all three failed attempts.
  EXPECT_EQ(servers(), original);
}

TEST_F(McpMemoryOperationsTest, DeleteRemovesTheServerAfterTheServiceAndForgetsItsCredential) {
  struct Case {
    const char* value;
    const char* id;
    const char* stored;
  };
  // The value may be the bare id or an object holding it. An id that no server has still goes to
  // the host and succeeds, leaving the list as it was. Only string ids match, so "5" does not
  // remove the server whose id is the number 5, and {"id":5} is sent as the empty id.
  const Case cases[] = {
      {R"("srv")", "srv", R"([{"id":"a","name":"A"},{"name":"no id"},{"id":5}])"},
      {R"({"id":"srv"})", "srv", R"([{"id":"a","name":"A"},{"name":"no id"},{"id":5}])"},
      {R"("gone")", "gone", R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5}])"},
      {R"("5")", "5", R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5}])"},
      {R"({"id":5})", "", R"([{"id":"a","name":"A"},{"id":"srv","name":"Old","secret":"x"},{"name":"no id"},{"id":5}])"},
  };
  const bj::array original = servers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.mcp_servers = original; });
    sent.clear();
    forgotten.clear();
    ASSERT_TRUE(apply(ops::mcp_delete, json(c.value)));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "core:mcp-remove");
    EXPECT_EQ(sent[0].value, (bj::object{{"id", c.id}}));
    EXPECT_EQ(servers(), json(c.stored).as_array());
    // The credential's owner is the id behind the prefix "mcp:", so "srv" gives "mcp:srv".
    EXPECT_EQ(forgotten, (std::vector<std::string>{std::string("mcp:") + c.id}));
  }
}

TEST_F(McpMemoryOperationsTest, DeleteFailuresRemoveNothing) {
  const bj::array original = servers();
  add_running_turn(*core, "c3");
  auto result = apply(ops::mcp_delete, json(R"("srv")"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(result.error().display(), "Stop active chats before removing an MCP server.");
  EXPECT_TRUE(sent.empty());
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });

  // When the host cannot remove the server, both the stored entry and its credential stay, since
  // they are dropped only after the host succeeds.
  answers.emplace("core:mcp-remove", std::unexpected(CoreError::service("MCP server could not stop.")));
  result = apply(ops::mcp_delete, json(R"("srv")"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::service("MCP server could not stop."));
  EXPECT_EQ(servers(), original);
  EXPECT_TRUE(forgotten.empty());
}

TEST_F(McpMemoryOperationsTest, MemorySaveAddsOrEditsThroughTheSpecificsRules) {
  // The padded text is stored trimmed, and the new entry lands behind the three from the setup, at
  // index 3.
  ASSERT_TRUE(apply(ops::memory_save, json(R"({"text":"  Use tabs.  ","scope":"project","projectId":"p2"})")));
  bj::array stored = specifics();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].at("text"), "Use tabs.");
  EXPECT_EQ(stored[3].at("projectId"), "p2");

  ASSERT_TRUE(apply(ops::memory_save, json(R"({"id":"sp2","text":"Two, edited"})")));
  stored = specifics();
  EXPECT_EQ(stored[1].at("text"), "Two, edited");
  // The entry was stored for project "p1". The edit names no scope, which counts as global.
  EXPECT_EQ(stored[1].at("scope"), "global");

  const bj::array before = specifics();
  // Each value breaks one rule: blank text, an id that is not stored, and a project that does not
  // exist.
  for (const char* value : {R"({"text":" "})", R"({"id":"nope","text":"x"})", R"({"text":"x","scope":"project","projectId":"p9"})"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(apply(ops::memory_save, json(value)));
  }
  EXPECT_EQ(specifics(), before);
}

TEST_F(McpMemoryOperationsTest, MemoryDeleteRemovesEveryEntryWithTheId) {
  const bj::array original = specifics();
  for (const char* value : {R"("sp1")", R"({"id":"sp1"})"}) {
    SCOPED_TRACE(value);
    // Restores the list, because the first round has already removed both "sp1" entries.
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.specifics = original; });
    ASSERT_TRUE(apply(ops::memory_delete, json(value)));
    // Both entries with the id go at once, leaving one of three, so repeating the delete finds
    // nothing and is refused.
    ASSERT_EQ(specifics().size(), 1u);
    EXPECT_EQ(specifics()[0].at("id"), "sp2");
    const auto again = apply(ops::memory_delete, json(value));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(again.error().display(), "Memory entry not found.");
  }
}

TEST_F(McpMemoryOperationsTest, MemoryDeleteOfAValueWithoutAnIdMatchesOnlyTheEmptyId) {
  const bj::array original = specifics();
  // All of these are read as the empty id, which no entry in the setup has, so each is refused.
  for (const char* value : {"42", "null", R"({"id":7})", R"("")", R"({})"}) {
    SCOPED_TRACE(value);
    const auto result = apply(ops::memory_delete, json(value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Memory entry not found.");
  }
  EXPECT_EQ(specifics(), original);

  // With an entry whose id really is empty, the value 42 now finds a match. Removing it brings
  // back the original list, so the other entries were not touched.
  with_workspace(*core, [&](WorkspaceState& workspace) {
    workspace.specifics.emplace_back(json(R"({"id":"","text":"Blank id","scope":"global"})"));
  });
  ASSERT_TRUE(apply(ops::memory_delete, json("42")));
  EXPECT_EQ(specifics(), original);
}

}  // namespace
}  // namespace brackmoor::core::testing
