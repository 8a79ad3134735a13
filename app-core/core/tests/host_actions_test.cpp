/*
 * Drives run_host_action from request to answer: checks on the chat, the project and running work
 * come first, then the scripted host is called with the arguments and a context, and then the
 * effects it returned are applied in order. The tests watch both ends of that path: the calls the
 * host noted, and the memory, saved document and events left behind. The host's reply and its
 * effects together decide what the caller gets back. The fixture unlocks the core first, because
 * an engaged app lock makes the call fail and drops the effects.
 */
#include "app-core/core/host_actions.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/scripted_mutations.h"

namespace brackmoor::core {
namespace {

using testing::CoreTest;
namespace json = common::json;

// Fixture with an unlocked core over the sample workspace and one more chat, "native", that is
// marked internal. The members below the helpers record what the scripted host was called with.
class HostActionTest : public CoreTest {
 protected:
  void SetUp() override {
    core = open_sample();
    set_app_locked(*core, false);
    Chat native = new_chat_record();
    native.id = "native";
    native.project_id = "p1";
    // This mark is what makes the methods for visible chats refuse the chat; its project p1 is a
    // known one, so the project check is not the cause.
    native.internal_native = true;
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.chats.push_back(native); });
    // Drops whatever the host noted during set-up, so that a test can compare the whole call list.
    host->clear_calls();
  }

  // Runs the action to its end and hands back its answer. Malformed test JSON throws at value()
  // before the action is started.
  Result<bj::value> act(std::string method, std::string_view args) {
    return run(run_host_action(core, std::move(method), json::parse(args).value()));
  }

  /// Answers every host action with `reply` and `effects`, keeping what it was called with.
  void answer(bj::value reply, std::vector<CoreEffect> effects = {}) {
    // The reply and the effects are captured by copy because the handler outlives this call and
    // may run many times.
    host->actions.on_host_action =
        [this, reply, effects](const std::string& method, const bj::object& args,
                               const HostActionContext& context) -> Result<HostActionOutcome> {
          seen_method = method;
          seen_args = args;
          seen_context = context;
          return HostActionOutcome{.value = reply, .effects = effects};
        };
  }

  /// Whether the workspace in memory holds the named setting.
  bool has_setting(std::string_view name) {
    return read_workspace(*core, [&](const WorkspaceState& workspace) { return workspace.settings.contains(name); });
  }

  // Keeps only the calls of the action itself. Other noted host calls, such as the question about
  // command jobs, are left out, so an empty list means that the action never reached the host.
  std::vector<std::string> host_actions() {
    std::vector<std::string> out;
    for (const auto& call : host->calls()) {
      if (call.starts_with("host_action:")) out.push_back(call);
    }
    return out;
  }

  std::shared_ptr<AppCore> core;
  std::string seen_method;
  bj::object seen_args;
  // Empty until the host is reached. The copy keeps the scope available after the call, so that a
  // test can still read why it ended.
  std::optional<HostActionContext> seen_context;
};

TEST_F(HostActionTest, ChatAndProjectChecksComeBeforeTheHost) {
  struct Case {
    const char* method;
    const char* args;
    const char* error;  ///< nullptr: the call reaches the host
  };
  // An unknown chat is refused by both methods tried. An internal chat is refused only where a
  // visible one is needed: "agent" passes for cloud-list and stops pick-files, and that check
  // comes before the one on the project. An unknown project is refused even beside a good chat,
  // unless native-start carries authOnly as a boolean true; the text "true" does not count, nor
  // does the flag on pick-directory. Ids that are not text, such as 5 and 7, do not lead to a
  // refusal.
  const Case cases[] = {
      {"cloud-list", R"({"chatId":"nobody"})", "Chat not found."},
      {"pick-files", R"({"chatId":"nobody"})", "Chat not found."},
      {"pick-files", R"({"chatId":"agent","projectId":"nope"})", "Open a chat first."},
      {"open-with-open", R"({"chatId":"native"})", "Open a chat first."},
      {"pick-files", R"({"chatId":"c1"})", nullptr},
      {"cloud-list", R"({"chatId":"agent"})", nullptr},
      {"git-state", R"({"projectId":"nope"})", "Choose a project first."},
      {"git-state", R"({"chatId":"c1","projectId":"nope"})", "Choose a project first."},
      {"native-start", R"({"authOnly":true,"projectId":"nope"})", nullptr},
      {"native-start", R"({"authOnly":"true","projectId":"nope"})", "Choose a project first."},
      {"pick-directory", R"({"authOnly":true,"projectId":"nope"})", "Choose a project first."},
      {"cloud-list", R"({"chatId":5,"projectId":7})", nullptr},
  };
  answer(bj::value("reached"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    host->clear_calls();
    auto result = act(c.method, c.args);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
      EXPECT_EQ(result.error().display(), c.error);
      // A refusal has to come before the host is asked, or a picker could open for a request that
      // is then turned down.
      EXPECT_TRUE(host_actions().empty());
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, bj::value("reached"));
      EXPECT_EQ(host_actions(), std::vector<std::string>{"host_action:" + std::string(c.method)});
    }
  }
}

TEST_F(HostActionTest, EveryVisibleChatMethodRefusesAnInternalChat) {
  // The scripted answer would succeed, so a refusal can only come from the checks ahead of the
  // host.
  answer(nullptr);
  for (const char* method : {"pick-files", "pick-images", "attach-file", "cloud-stage", "attach-image", "cloud-upload",
                             "open-with-open", "restore-change"}) {
    SCOPED_TRACE(method);
    auto result = act(method, R"({"chatId":"agent"})");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Open a chat first.");
  }
  EXPECT_TRUE(host_actions().empty());
}

TEST_F(HostActionTest, GitSettingMethodsWaitForEveryRunningChat) {
  answer(bj::value(true));
  // The running turn is in c3, while the requests name c1, p1 or nothing at all. The ids therefore
  // do not narrow the check: one running chat anywhere blocks these methods.
  add_running_turn(*core, "c3");
  for (const char* method : {"git-link", "git-remove", "git-connect", "git-enabled", "git-identity"}) {
    for (const char* args : {R"({})", R"({"chatId":"c1"})", R"({"projectId":"p1"})"}) {
      SCOPED_TRACE(std::string(method) + " " + args);
      auto result = act(method, args);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "Finish active chats before changing Git settings.");
    }
  }
  EXPECT_TRUE(host_actions().empty());
  // git-state is not among the blocked methods and passes while c3 is still running.
  EXPECT_TRUE(act("git-state", "{}"));
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });
  EXPECT_TRUE(act("git-link", "{}"));
}

TEST_F(HostActionTest, RestoringAFileWaitsForTheChatAndItsProjectsCommandJobs) {
  answer(bj::value(true));
  // The handler reads this by reference, so the test can change the host's answer between two
  // calls.
  bool jobs_running = false;
  host->command_jobs.on_command_jobs_running = [&](std::optional<std::string>) { return jobs_running; };

  add_running_turn(*core, "c1");
  auto running = act("restore-change", R"({"chatId":"c1"})");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().display(), "Stop active work in this project before restoring a file.");
  EXPECT_EQ(host->calls(), std::vector<std::string>{});  // the host is not asked while the chat runs

  // With the chat stopped the check moves on to the command jobs, which are asked for by c1's
  // project, p1.
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });
  jobs_running = true;
  auto jobs = act("restore-change", R"({"chatId":"c1"})");
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().display(), "Stop active work in this project before restoring a file.");
  EXPECT_EQ(host->calls(), std::vector<std::string>{"command_jobs_running:p1"});

  host->clear_calls();
  jobs_running = false;
  // With a project but no chat in the arguments, the jobs question carries no project, as the
  // empty end of the noted call shows, although p2 was given. The list is compared in order: the
  // jobs are asked about first, and the action follows.
  EXPECT_TRUE(act("restore-change", R"({"projectId":"p2"})"));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"command_jobs_running:", "host_action:restore-change"}));
}

TEST_F(HostActionTest, TheHostGetsTheArgumentsAsReceivedAndTheChatsContextUntilItAnswers) {
  std::optional<bool> cancelled_during;
  std::size_t listed_during = 0;
  host->actions.on_host_action = [&](const std::string&, const bj::object& args,
                                     const HostActionContext& context) -> Result<HostActionOutcome> {
    seen_args = args;
    seen_context = context;
    // Both samples are taken while the host is still at work. The scope must not be cancelled yet
    // and has to be the one listed in the run state; after the answer it is too late to see
    // either.
    cancelled_during = is_cancelled(context.scope);
    listed_during = with_run_state(*core, [](const RunState& run) { return run.session_scopes.size(); });
    return HostActionOutcome{.value = bj::value("fine"), .effects = {}};
  };
  // The arguments name p2 while chat c1 belongs to p1. They are passed on untouched, with the
  // unknown member "extra", yet the project in the context follows the chat.
  auto result = act("cloud-list", R"({"chatId":"c1","projectId":"p2","extra":[1]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(json::to_string(seen_args), R"({"chatId":"c1","projectId":"p2","extra":[1]})");
  ASSERT_TRUE(seen_context);
  EXPECT_EQ(seen_context->chat_id, "c1");
  EXPECT_EQ(seen_context->project, (ChatProject{.id = "p1", .name = "Site", .root = "/srv/site"}));
  EXPECT_EQ(seen_context->access, "workspace");
  EXPECT_EQ(cancelled_during, false);
  EXPECT_EQ(listed_during, 1u);
  // The scope is ended once the host has answered, and the copy taken by the handler sees that
  // too.
  EXPECT_EQ(cancel_reason(seen_context->scope), "done");
}

TEST_F(HostActionTest, AFailingHostActionIsAnsweredUnchangedAndItsScopeStillEnds) {
  host->actions.on_host_action = [&](const std::string&, const bj::object&,
                                     const HostActionContext& context) -> Result<HostActionOutcome> {
    seen_context = context;
    return std::unexpected(CoreError::service("The picker closed."));
  };
  auto result = act("pick-directory", "{}");
  ASSERT_FALSE(result);
  // The whole error is compared, so neither its kind nor its text may be changed on the way out.
  EXPECT_EQ(result.error(), CoreError::service("The picker closed."));
  // A failed action has to end its scope just as a successful one does, or the scope would stay
  // live after its call is over.
  EXPECT_EQ(cancel_reason(seen_context->scope), "done");
}

TEST_F(HostActionTest, SettingAndGitProviderEffectsSaveButSendNoEvent) {
  answer(bj::object{{"linked", true}},
         {SettingEffect{.name = "customThing", .value = bj::object{{"on", true}}},
          ProjectGitProviderEffect{.project_id = "p2", .provider_id = "gh-1"}});
  auto result = act("git-link", R"({"projectId":"p2"})");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(json::to_string(*result), R"({"linked":true})");
  // These two effects change the workspace without announcing it. An event goes out here only when
  // the host also asks for a state refresh or adds a message.
  EXPECT_TRUE(events->taken().empty());

  // The provider id is looked up in the file and in memory, since one could be updated without the
  // other. Index 1 is project p2 in both.
  const bj::object saved = saved_document();
  EXPECT_EQ(json::to_string(saved.at("settings").at("customThing")), R"({"on":true})");
  EXPECT_EQ(saved.at("projects").at(1).at("gitProviderId"), bj::value("gh-1"));
  const bj::value linked = read_workspace(
      *core, [](const WorkspaceState& workspace) { return workspace.projects[1].extra.at("gitProviderId"); });
  EXPECT_EQ(linked, bj::value("gh-1"));
}

TEST_F(HostActionTest, AStateRefreshWithoutAReplyAnswersTheStateView) {
  answer(nullptr, {StateRefreshEffect{}});
  auto result = act("cloud-status", "{}");
  ASSERT_TRUE(result);
  // Read after the call: the answer, the event and the current state have to be the same view. The
  // host's null reply is what lets the view take the place of the answer.
  const bj::value view = workspace_state_view(*core);
  EXPECT_EQ(*result, view);
  auto delivered = events->taken();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(json::to_string(delivered[0]), json::to_string(bj::object{{"type", "state-updated"}, {"state", view}}));
}

TEST_F(HostActionTest, AnAddedMessageWithAReplyAnswersStateAndValue) {
  answer(bj::value("attached"),
         {ChatMessageEffect{.chat_id = "c1",
                            .message = json::parse(R"({"id":"m2","role":"user","content":"see file","at":"2026-01-02T00:00:00.000Z"})").value()}});
  auto result = act("attach-file", R"({"chatId":"c1"})");
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(result->is_object());
  const bj::object& reply = result->get_object();
  // Exactly two members, with "state" in front. The order can be tested because a Boost.JSON
  // object keeps the order of insertion.
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.begin()->key(), "state");
  EXPECT_EQ(reply.at("state"), bj::value(workspace_state_view(*core)));
  EXPECT_EQ(reply.at("value"), bj::value("attached"));

  EXPECT_EQ(chat_of(*core, "c1").messages.back().id, "m2");
  // c1 starts with one message, so two in the file show that the new one was added to the old and
  // saved.
  EXPECT_EQ(saved_chat("c1").at("messages").get_array().size(), 2u);
  auto calls = host->calls();
  // The changed chat has to be handed to the index as well. Only the presence of that call is
  // checked, not its place among the others.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "index_chat:c1"), calls.end());
  // The message effect sends the event by itself, without a StateRefreshEffect in the list, and
  // sends it once.
  EXPECT_EQ(events->types(), std::vector<std::string>{"state-updated"});
}

TEST_F(HostActionTest, TheFirstFailingEffectEndsTheCallAndKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    CoreEffect failing;
    const char* error;
  };
  const Case cases[] = {
      {"provider of an unknown project", ProjectGitProviderEffect{.project_id = "nope", .provider_id = "gh"},
       "Choose a project."},
      {"message for an unknown chat",
       ChatMessageEffect{.chat_id = "nobody", .message = bj::object{{"id", "m3"}, {"role", "user"}}}, "Chat not found."},
      {"mutation without its work", MutationEffect{.operation = "chat-rename", .value = nullptr},
       "This action is not available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing effect stands second of four. "first" is applied and saved before it and is not
    // rolled back; "third" and the refresh come after it and must not happen, so no event goes
    // out.
    answer(nullptr, {SettingEffect{.name = "first", .value = 1}, c.failing,
                     SettingEffect{.name = "third", .value = 3}, StateRefreshEffect{}});
    auto result = act("cloud-status", "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(saved_document().at("settings").at("first"), bj::value(1));
    EXPECT_FALSE(has_setting("third"));
    EXPECT_TRUE(events->taken().empty());
    // The cases share one core, so the setting is taken out of memory again before the next one
    // starts.
    with_workspace(*core, [&](WorkspaceState& workspace) { workspace.settings.erase("first"); });
  }
}

TEST_F(HostActionTest, AMessageThatIsNoMessageRecordIsRefusedWithTheReadersText) {
  // The record has an id but no role, so it cannot be read as a message. The error text is checked
  // only for the name of the missing member.
  answer(nullptr, {ChatMessageEffect{.chat_id = "c1", .message = bj::object{{"id", "m3"}}}});
  auto result = act("attach-file", R"({"chatId":"c1"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_NE(result.error().display().find("role"), std::string::npos) << result.error().display();
  // The chat keeps its single message; nothing of the unreadable record may be added.
  EXPECT_EQ(chat_of(*core, "c1").messages.size(), 1u);
}

TEST_F(HostActionTest, ASaveThatFailsEndsTheCallWithItsError) {
  block_saves();
  answer(nullptr, {SettingEffect{.name = "first", .value = 1}, SettingEffect{.name = "second", .value = 2}});
  auto result = act("cloud-status", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Storage) << result.error().display();
  // The save for the first setting has already failed, so the second must not even be applied in
  // memory. Whether the first stays in memory is left open here.
  EXPECT_FALSE(has_setting("second"));
}

TEST_F(HostActionTest, MutationEffectsGoThroughTheMutationWorkAndChangeNoState) {
  std::vector<std::string> applied;
  work.mutations = std::make_shared<testing::ScriptedMutations>([&](std::string operation,
                                                                    bj::value value) -> CoreCommandTask {
    applied.push_back(operation + " " + json::to_string(value));
    // The result of a mutation is dropped; the caller gets the host's own "done" instead.
    co_return bj::value("ignored");
  });
  // The core from SetUp was opened before this work was set, so a new one is opened to take it up.
  // It needs its own unlocking.
  core = open_sample();
  set_app_locked(*core, false);
  answer(bj::value("done"), {MutationEffect{.operation = "chat-rename", .value = bj::object{{"id", "c1"}}},
                             MutationEffect{.operation = "chat-pin", .value = nullptr}});
  auto result = act("history-operation", "{}");
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, bj::value("done"));
  // Both mutations run in the order of the effects, and a null value is handed on as null.
  EXPECT_EQ(applied, (std::vector<std::string>{R"(chat-rename {"id":"c1"})", "chat-pin null"}));
  EXPECT_TRUE(events->taken().empty());
}

TEST_F(HostActionTest, AnAppLockDuringTheActionDropsEveryEffect) {
  // The lock engages inside the host call, after the checks ahead of it have passed. It can
  // therefore be noticed only if the lock is looked at again before the first effect is applied.
  host->actions.on_host_action = [&](const std::string&, const bj::object&,
                                     const HostActionContext&) -> Result<HostActionOutcome> {
    set_app_locked(*core, true);  // a "lock-now" of another request
    return HostActionOutcome{.value = nullptr, .effects = {SettingEffect{.name = "first", .value = 1}, StateRefreshEffect{}}};
  };
  auto result = act("cloud-status", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Locked);
  EXPECT_EQ(result.error().display(), "Wrenhollow is locked.");
  EXPECT_FALSE(has_setting("first"));
  EXPECT_TRUE(events->taken().empty());
}

}  // namespace
}  // namespace brackmoor::core
