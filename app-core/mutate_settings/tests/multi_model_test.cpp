/*
 * Drives multi_model_settings over a fixed workspace and checks how a chat enters and leaves the
 * mode. Switching on validates the Primary and then the Secondary role, makes the Primary the
 * chat's selection and remembers the earlier selection; switching off puts that one back if it
 * still resolves. Tests send JSON through outcome() or the two switch helpers and read the chat
 * back with chat_of(). Running turns and registry jobs are planted by hand to make a chat busy,
 * and with_workspace edits stored state that the mutation itself would not produce.
 */
#include "app-core/mutate_settings/settings_values.h"
#include "app-core/mutate_settings/tests/settings_test_support.h"

#include <regex>

namespace brackmoor::core::testing {
namespace {

using mutations::multi_model_settings;

// "oa" is an OpenAI-style provider; "ol" speaks the Ollama protocol and "zz"
// is a Zeredazad provider, both with a model without tool calling. "c1" has
// its own selection (Mini) and an allowance pause; "w1" is its worker chat,
// "w2" a worker of "c2"; "agent" is an internal agent chat.
constexpr const char* kWorkspace = R"({
  "providers": [
    {"id": "oa", "kind": "openai", "protocol": "responses", "name": "OpenAI",
     "models": [{"id": "gpt", "name": "GPT", "efforts": ["low", "high"]}, {"id": "mini", "name": "Mini"},
                {"id": "plain", "name": "Plain", "tools": false}, {"id": "bare", "name": ""}]},
    {"id": "ol", "kind": "local", "protocol": "ollama", "name": "Ollama",
     "models": [{"id": "llama", "name": "Llama", "tools": false}]},
    {"id": "zz", "kind": "zeredazad", "protocol": "responses", "name": "Z",
     "models": [{"id": "z1", "name": "Z1", "tools": false}]}
  ],
  "projects": [{"id": "p1", "name": "Site", "path": "/srv/site", "access": "workspace"}],
  "chats": [
    {"id": "c1", "projectId": "p1", "selection": {"providerId": "oa", "modelId": "mini", "effort": ""},
     "quotaPause": {"contextKey": "k", "windows": []}},
    {"id": "c2", "projectId": "p1"},
    {"id": "w1", "projectId": "p1", "internalAgent": true, "multiModelWorker": true, "parentChatId": "c1"},
    {"id": "w2", "projectId": "p1", "internalAgent": true, "multiModelWorker": true, "parentChatId": "c2"},
    {"id": "agent", "projectId": "p1", "internalAgent": true}
  ]
})";

// Starts each test from the same workspace, with a registry that holds no jobs until a test adds
// some.
class MultiModelTest : public SettingsTest {
 protected:
  void SetUp() override {
    subagents = registry;
    write_workspace(json(kWorkspace));
    core = open();
  }

  /// Switches c1 on with the two roles written as JSON.
  std::string switch_on(std::string_view primary, std::string_view secondary, std::string_view chat = "c1") {
    // The roles go in unquoted, so they must be complete JSON values, while the chat id is put in
    // quotes here.
    const std::string value = std::string(R"({"chatId":")") + std::string(chat) + R"(","enabled":true,"primary":)" +
                              std::string(primary) + R"(,"secondary":)" + std::string(secondary) + "}";
    return outcome(multi_model_settings, value);
  }
  // Sends no roles, as leaving the mode does not need them.
  std::string switch_off(std::string_view chat = "c1") {
    return outcome(multi_model_settings, std::string(R"({"chatId":")") + std::string(chat) + R"(","enabled":false})");
  }

  std::shared_ptr<RecordingSubagents> registry = std::make_shared<RecordingSubagents>();
};

// kGpt and kGptHigh differ in effort alone, which is enough to make them two distinct roles. kMini
// leaves effort out, which is read as empty text.
constexpr const char* kGpt = R"({"providerId":"oa","modelId":"gpt","effort":"low"})";
constexpr const char* kGptHigh = R"({"providerId":"oa","modelId":"gpt","effort":"high"})";
constexpr const char* kMini = R"({"providerId":"oa","modelId":"mini"})";

// Checks run in a fixed order: the chat, then everything about the Primary, then the Secondary,
// and last whether the two differ. That is why many rows can leave the Secondary out or empty and
// still get a message about the Primary.
TEST_F(MultiModelTest, RefusalsNameTheFirstFaultAndLeaveTheChatAlone) {
  struct Case {
    const char* value;
    const char* message;
  };
  // Models are looked up within the named provider, so llama under oa is unknown although ol has
  // it. A model with an empty name is shown by its id, as with bare. In the last row the effort 7
  // is not text and counts as empty, so both roles are the same Mini selection.
  const Case cases[] = {
      {R"({"enabled":true})", "Open a project chat first."},
      {R"({"chatId":"agent","enabled":true})", "Open a project chat first."},
      {R"({"chatId":"nope","enabled":false})", "Open a project chat first."},
      {R"({"chatId":"c1","enabled":true})", "Choose a Primary model."},
      {R"({"chatId":"c1","enabled":true,"primary":"oa/gpt","secondary":{}})", "Choose a Primary model."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"gpt"}})", "Choose a Secondary model."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"gone","modelId":"gpt"}})",
       "Choose a configured Primary provider and model."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"llama"},"secondary":{}})",
       "Choose a configured Primary provider and model."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":7},"secondary":{}})",
       "Choose a configured Primary provider and model."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"gpt"},"secondary":{"modelId":"gpt"}})",
       "Choose a configured Secondary provider and model."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"gpt","effort":"max"}})",
       "Primary effort \u201cmax\u201d is not supported by GPT."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"gpt"},)"
       R"("secondary":{"providerId":"oa","modelId":"bare","effort":"low"}})",
       "Secondary effort \u201clow\u201d is not supported by bare."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"plain"},"secondary":{}})",
       "Primary model Plain does not support tool calling, which Multi-Model Mode requires."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"gpt","effort":"low"},)"
       R"("secondary":{"providerId":"oa","modelId":"gpt","effort":"low"}})",
       "Choose a different Secondary model or effort. The same provider with a different model is fine."},
      {R"({"chatId":"c1","enabled":true,"primary":{"providerId":"oa","modelId":"mini","effort":7},)"
       R"("secondary":{"providerId":"oa","modelId":"mini","effort":""}})",
       "Choose a different Secondary model or effort. The same provider with a different model is fine."},
  };
  // One snapshot serves all rows, because a refusal must leave the chat exactly as it was.
  const Chat before = chat_of(*core, "c1");
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(multi_model_settings, c.value), c.message) << c.value;
    EXPECT_EQ(chat_of(*core, "c1"), before) << c.value;
  }
}

// A chat is busy when it has a running turn or an active job of its own. Both cases are tried
// separately.
TEST_F(MultiModelTest, ABusyChatIsRefusedOnlyOnceItIsFound) {
  const char* busy =
      "Multi-Model settings can change only while this chat is idle. Stop or finish the current response and its "
      "worker first.";
  add_running_turn(*core, "c1");
  // The agent chat is made busy too. It still gets the message about opening a project chat, so
  // the lookup comes before the busy check.
  add_running_turn(*core, "agent");
  EXPECT_EQ(switch_off(), busy);
  EXPECT_EQ(switch_off("agent"), "Open a project chat first.");
  // With the turns cleared, the refusals in the loop can come from the registry jobs alone.
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });

  for (const char* status : {"running", "stopping"}) {
    // An ordinary subagent blocks the change as well, not just a multi-model worker, and a job
    // that is still stopping counts as active.
    registry->jobs["c1"] = {{.id = "j1", .status = status, .mode = "subagent"}};
    EXPECT_EQ(switch_on(kGpt, kMini), busy) << status;
    EXPECT_FALSE(chat_of(*core, "c1").multi_model) << status;
  }
  // Neither a finished job of this chat nor a running job of another chat stands in the way.
  registry->jobs["c1"] = {{.id = "j1", .status = "completed", .mode = "multi-model"}};
  registry->jobs["c2"] = {{.id = "j2", .status = "running", .mode = "subagent"}};
  EXPECT_EQ(switch_on(kGpt, kMini), "ok");
  // The mutation refuses while work is going on and does not stop that work itself.
  EXPECT_TRUE(registry->stops.empty());
}

// A model without tool calling is refused under oa but accepted under ol and zz, here once as
// Primary and once as Secondary.
TEST_F(MultiModelTest, RolesThatDifferInModelOrEffortOrLackToolsOnLocalProvidersAreAccepted) {
  struct Case {
    const char* primary;
    const char* secondary;
  };
  const Case cases[] = {
      {kGpt, kMini},
      {kGpt, kGptHigh},
      {R"({"providerId":"ol","modelId":"llama"})", kMini},
      {kMini, R"({"providerId":"zz","modelId":"z1","effort":""})"},
  };
  // The mode is not switched off between rows, so each row also replaces the roles of an active
  // set-up.
  for (const auto& c : cases) {
    EXPECT_EQ(switch_on(c.primary, c.secondary), "ok") << c.primary << " " << c.secondary;
    const Chat chat = chat_of(*core, "c1");
    // Has to be an assertion that ends the test, since the lines below read through the optional.
    ASSERT_TRUE(chat.multi_model);
    // While the mode is on, the chat's own selection is the Primary role.
    EXPECT_EQ(chat.selection, chat.multi_model->primary);
    // The expected value is parsed from the same JSON by selection_from_value, which gives a
    // missing effort the same form on both sides.
    EXPECT_EQ(chat.multi_model->primary, selection_from_value(json(c.primary)).value());
    EXPECT_EQ(chat.multi_model->secondary, selection_from_value(json(c.secondary)).value());
  }
}

// Follows c1 through on, on again, off and on. Its selection goes from Mini to GPT low, to GPT
// high, back to Mini and then to GPT high.
TEST_F(MultiModelTest, SwitchingOnRemembersTheFirstSelectionAndSwitchingOffRestoresIt) {
  EXPECT_EQ(switch_on(kGpt, kMini), "ok");
  Chat chat = chat_of(*core, "c1");
  ASSERT_TRUE(chat.multi_model);
  const Selection mini{.provider_id = "oa", .model_id = "mini", .effort = ""};
  const Selection gpt_low{.provider_id = "oa", .model_id = "gpt", .effort = "low"};
  EXPECT_TRUE(chat.multi_model->enabled);
  EXPECT_EQ(chat.multi_model->primary, gpt_low);
  EXPECT_EQ(chat.multi_model->secondary, mini);
  // Mini is what c1 had selected in the workspace before the mode was switched on.
  EXPECT_EQ(chat.multi_model->restore_selection, mini);
  // w1 names c1 as its parent, yet it is not picked up: switching on does not search for a worker
  // when the chat has no earlier set-up naming one.
  EXPECT_FALSE(chat.multi_model->worker_chat_id);
  EXPECT_TRUE(chat.multi_model->extra.empty());
  ASSERT_TRUE(chat.multi_model->updated_at);
  // The time is stored as UTC text with exactly three digits for the milliseconds.
  EXPECT_TRUE(std::regex_match(*chat.multi_model->updated_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(chat.selection, gpt_low);
  // The allowance pause that c1 started with is removed when its selection changes to the Primary.
  EXPECT_FALSE(chat.quota_pause);

  // On again with other roles: the remembered selection is still the first one.
  EXPECT_EQ(switch_on(kGptHigh, kGpt), "ok");
  chat = chat_of(*core, "c1");
  // Remembering the current selection here would store GPT low, the earlier Primary, and the
  // user's own choice would be lost.
  EXPECT_EQ(chat.multi_model->restore_selection, mini);
  EXPECT_EQ(chat.selection, (Selection{.provider_id = "oa", .model_id = "gpt", .effort = "high"}));

  EXPECT_EQ(switch_off(), "ok");
  chat = chat_of(*core, "c1");
  EXPECT_EQ(chat.selection, mini);
  ASSERT_TRUE(chat.multi_model);
  // Switching off keeps the set-up and marks it disabled, so the last roles and the remembered
  // selection are still there.
  EXPECT_FALSE(chat.multi_model->enabled);
  EXPECT_EQ(chat.multi_model->primary.effort, "high");
  EXPECT_EQ(chat.multi_model->restore_selection, mini);
  EXPECT_TRUE(chat.multi_model->updated_at);

  // Off again, then on: the chat's own selection is remembered afresh.
  EXPECT_EQ(switch_on(kGptHigh, kMini), "ok");
  EXPECT_EQ(chat_of(*core, "c1").multi_model->restore_selection, mini);
}

// A remembered selection is resolved again before it is put back. If it fails, the chat ends with
// no selection and does not keep the Primary.
TEST_F(MultiModelTest, SwitchingOffDropsARememberedSelectionThatNoLongerResolves) {
  EXPECT_EQ(switch_on(kGpt, kMini), "ok");
  with_workspace(*core, [](WorkspaceState& workspace) {
    // The pointer is set for certain, because kWorkspace contains c1. The same holds for c2
    // further down.
    Chat* chat = nullptr;
    for (auto& candidate : workspace.chats)
      if (candidate.id == "c1") chat = &candidate;
    // The provider and model still exist, but GPT offers just low and high, so the effort alone
    // makes this selection invalid.
    chat->multi_model->restore_selection = Selection{.provider_id = "oa", .model_id = "gpt", .effort = "max"};
  });
  EXPECT_EQ(switch_off(), "ok");
  EXPECT_FALSE(chat_of(*core, "c1").selection);

  // c2 has no selection of its own, which does not prevent switching on.
  EXPECT_EQ(switch_on(kGpt, kGptHigh, "c2"), "ok");
  with_workspace(*core, [](WorkspaceState& workspace) {
    Chat* chat = nullptr;
    for (auto& candidate : workspace.chats)
      if (candidate.id == "c2") chat = &candidate;
    chat->multi_model->restore_selection = Selection{.provider_id = "oa", .model_id = "mini", .effort = ""};
    // Removes the provider of the remembered selection and of both roles. Switching off must still
    // succeed, so it cannot depend on the roles being valid.
    std::erase_if(workspace.providers, [](const Provider& p) { return p.id == "oa"; });
  });
  EXPECT_EQ(switch_off("c2"), "ok");
  EXPECT_FALSE(chat_of(*core, "c2").selection);
}

// The text "true" is not the boolean, so the call means off. For a chat with no set-up that is
// accepted and does not create a disabled one.
TEST_F(MultiModelTest, SwitchingOffAChatWithoutTheModeChangesNothing) {
  const Chat before = chat_of(*core, "c1");
  EXPECT_EQ(outcome(multi_model_settings, R"({"chatId":"c1","enabled":"true"})"), "ok");
  EXPECT_EQ(chat_of(*core, "c1"), before);
}

// Both chats are given a set-up that names w1, but w1 has c1 as its parent. c1 therefore keeps the
// worker and c2 loses it.
TEST_F(MultiModelTest, TheWorkerChatIsKeptOnlyWhileItBelongsToTheChat) {
  with_workspace(*core, [](WorkspaceState& workspace) {
    for (auto& chat : workspace.chats) {
      if (chat.id == "c1" || chat.id == "c2") {
        // This set-up is disabled and remembers no selection, so switching on has to take the
        // current one. The extra note is there to be lost.
        chat.multi_model = MultiModelConfig{.enabled = false,
                                            .primary = {.provider_id = "oa", .model_id = "gpt", .effort = ""},
                                            .secondary = {.provider_id = "oa", .model_id = "mini", .effort = ""},
                                            .restore_selection = std::nullopt,
                                            .worker_chat_id = "w1",
                                            .updated_at = std::nullopt,
                                            .extra = {{"note", "old"}}};
      }
    }
  });
  EXPECT_EQ(switch_on(kGpt, kMini), "ok");
  EXPECT_EQ(chat_of(*core, "c1").multi_model->worker_chat_id, "w1");
  // Switching on builds a new set-up and takes over the worker id, but not unknown extra fields.
  EXPECT_TRUE(chat_of(*core, "c1").multi_model->extra.empty());
  EXPECT_EQ(switch_on(kGpt, kMini, "c2"), "ok");
  EXPECT_FALSE(chat_of(*core, "c2").multi_model->worker_chat_id);
  // A disabled old set-up does not count: the chat's current selection is remembered.
  EXPECT_EQ(chat_of(*core, "c1").multi_model->restore_selection,
            (Selection{.provider_id = "oa", .model_id = "mini", .effort = ""}));
}

}  // namespace
}  // namespace brackmoor::core::testing
