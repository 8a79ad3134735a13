// The subagents unit over a real core: its commands' gates and their
// answers from the job registry, and the delegation tools' gates in a turn
// and each agent_ tool's answer past them.
#include "app-core/subagents/subagents_unit.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "app-core/turn/tests/support/tool_call_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

namespace json = common::json;

std::string error_of(const Result<bj::value>& result) {
  return result ? "<success " + json::to_string(*result) + ">" : result.error().display();
}

/// The sample workspace with one running job "j1" of chat "c1".
class SubagentCommandsTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    registry->jobs["c1"] = {SubagentJobSnapshot{
        .id = "j1", .status = "running", .name = "Scout", .parent_chat_id = "c1", .chat_id = "agent"}};
    subagents = registry;
    units = {subagents_unit()};
    core = open_sample();
  }

  std::shared_ptr<testing::RecordingSubagents> registry = std::make_shared<testing::RecordingSubagents>();
  std::shared_ptr<AppCore> core;
};

TEST_F(SubagentCommandsTest, OnlyTheListIsServedBeforeStartUpAndNoneWhileLocked) {
  auto early = call_command(core, "subagent-list", R"({"chatId":"c1"})");
  ASSERT_TRUE(early) << error_of(early);
  EXPECT_EQ(early->as_array().size(), 1u);
  expect_refused_before_start_and_while_locked(core, {"subagent-detail", "subagent-stop"},
                                               R"({"chatId":"c1","id":"j1"})");
  auto locked = call_command(core, "subagent-list", R"({"chatId":"c1"})");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), common::CoreErrorKind::Locked);
  EXPECT_TRUE(registry->stops.empty());
}

TEST_F(SubagentCommandsTest, TheCommandsAnswerFromTheRegistry) {
  mark_ready(*core);
  auto listed = call_command(core, "subagent-list", R"({"chatId":"c1"})");
  ASSERT_TRUE(listed) << error_of(listed);
  ASSERT_EQ(listed->as_array().size(), 1u);
  EXPECT_EQ(listed->as_array()[0].at("name"), bj::value("Scout"));
  EXPECT_EQ(json::to_string(*call_command(core, "subagent-list", R"({"chatId":"c2"})")), "[]");

  auto detail = call_command(core, "subagent-detail", R"({"chatId":"c1","id":"j1"})");
  ASSERT_TRUE(detail) << error_of(detail);
  EXPECT_EQ(detail->at("id"), bj::value("j1"));
  EXPECT_EQ(json::to_string(detail->at("activities")), "[]");
  EXPECT_EQ(error_of(call_command(core, "subagent-detail", R"({"chatId":"c2","id":"j1"})")),
            "Subagent not found in this chat.");

  (void)call_command(core, "subagent-stop", R"({"chatId":"c1","id":"j1"})");
  EXPECT_EQ(registry->stops, std::vector<std::string>{"j1@c1"});
}

/// A running turn of chat "c1" with the subagents unit among the core's units.
class DelegationToolsTest : public testing::ToolCallTest {
 protected:
  DelegationToolsTest() { extra_units = {subagents_unit()}; }
};

TEST_F(DelegationToolsTest, TheGatesRefuseBeforeAnythingRunsAndAnOpenGateReachesTheUnit) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* error;
  };
  const Case cases[] = {
      {"agent_spawn", "{", "Subagents are disabled for this task. Continue with your own tools."},
      {"agent_whatever", "{", "Subagents are disabled for this task. Continue with your own tools."},
      {"worker_wait", "{}", "Multi-Model delegation is not enabled for this task. Do the work within your own tools."},
      // The worker gate comes after the arguments are read.
      {"worker_assign", "{",
       "Invalid arguments for worker_assign: expected a valid JSON object. No tool was executed. Correct the "
       "arguments using the tool schema and call it again; continue the current task without repeating completed "
       "work."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(call(test.name, test.arguments), json::to_string(bj::object{{"error", test.error}}));
  }
  EXPECT_TRUE(family->calls().empty());
  EXPECT_TRUE(stored_tools().empty());

  // Past the gate the unit answers, not the registry: this core has no job registry.
  turn->subagents_enabled = true;
  turn->tools.push_back(testing::ScriptedTools::definition("agent_list"));
  EXPECT_EQ(call("agent_list", "{}"), R"({"error":"Delegation is disabled for this chat."})");
  EXPECT_TRUE(family->calls().empty());
}


/// A running turn of chat "c1" with subagents on and a registry holding
/// the running job "j1" of that chat.
class AgentToolsTest : public testing::ToolCallTest {
 protected:
  AgentToolsTest() {
    extra_units = {subagents_unit()};
    registry->jobs["c1"] = {SubagentJobSnapshot{
        .id = "j1", .status = "running", .name = "Scout", .parent_chat_id = "c1", .chat_id = "agent"}};
    subagents = registry;
  }
  void SetUp() override {
    ToolCallTest::SetUp();
    with_workspace(*core, [](WorkspaceState& workspace) { workspace.subagents.enabled = true; });
    turn->subagents_enabled = true;
    for (const char* name : {"agent_list", "agent_wait", "agent_stop", "agent_other"}) {
      turn->tools.push_back(testing::ScriptedTools::definition(name));
    }
  }

  std::shared_ptr<testing::RecordingSubagents> registry = std::make_shared<testing::RecordingSubagents>();
};

TEST_F(AgentToolsTest, EachAgentToolAnswersFromTheRegistryAndAnotherNameIsRefused) {
  struct Case {
    const char* name;
    const char* arguments;
    // What the reply holds: the start of its output, or the whole refusal.
    const char* reply;
  };
  const Case cases[] = {
      {"agent_list", "{}", R"("output":{"jobs":[{"id":"j1","parentChatId":"c1",)"},
      {"agent_wait", R"({"id":"j1","timeout_ms":5})", R"("output":{"id":"j1","parentChatId":"c1",)"},
      // The registry double refuses every stop as already finished.
      {"agent_stop", R"({"id":"j1"})", R"({"error":"already finished"})"},
      {"agent_other", "{}", R"({"error":"Unknown subagent action."})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string reply = call(test.name, test.arguments);
    EXPECT_NE(reply.find(test.reply), std::string::npos) << reply;
  }
  EXPECT_EQ(registry->stops, std::vector<std::string>{"j1@c1"});
  EXPECT_TRUE(family->calls().empty());
}

}  // namespace
}  // namespace brackmoor::core
