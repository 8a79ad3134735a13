/*
 * Runs the chat operations create, select, delete and settings over the sample workspace and
 * checks the resulting records, the error texts and, for deletion, the order of host calls. The
 * fixtures add to the sample's four chats what their operation needs before the core is opened.
 * Requests go in as JSON text, and results are read back as copies of the workspace, so a copy
 * taken earlier can be compared with the state after a refusal. Table tests call SetUp again for
 * each row where an accepted row would disturb the next.
 */
#include "chat_mutation_test_support.h"

#include <regex>

namespace brackmoor::core {
namespace {

using testing::ChatMutationTest;
using testing::parse_json;
namespace ops = mutations;

// Expected from both chat_create and chat_settings, so the two must keep the same wording and
// limit.
constexpr const char* kTitleSentence = "Chat title is required (maximum 120 characters).";
constexpr const char* kBusy = "Stop this chat before changing its model or access.";

// Gives c1, the active chat, a managed worktree, so that the tests can see when a new chat takes
// it over and when it does not.
class ChatCreateTest : public ChatMutationTest {
 protected:
  void SetUp() override {
    bj::object document = workspace_with_providers();
    document["chats"].as_array()[0].as_object()["managedWorktree"] = parse_json(R"({"path":"/srv/site-wt"})");
    open_with(document);
  }
};

TEST_F(ChatCreateTest, BuildsANewChatAndOpensIt) {
  ASSERT_TRUE(apply(ops::chat_create, R"({"projectId":"p2","title":"  Plan  ",)"
                                      R"("selection":{"providerId":"openai","modelId":"gpt","effort":"low"}})"));
  const WorkspaceState state = workspace();
  ASSERT_EQ(state.chats.size(), 5u);
  const Chat& chat = state.chats.back();
  // The pattern asks for a random (version 4) UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(chat.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(chat.project_id, "p2");
  EXPECT_EQ(chat.title, "Plan");
  EXPECT_EQ(chat.access, "inherit");
  EXPECT_EQ(chat.selection, (Selection{"openai", "gpt", "low"}));
  // UTC in ISO 8601 form with exactly three digits of milliseconds.
  EXPECT_TRUE(std::regex_match(chat.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_TRUE(chat.messages.empty());
  // A missing queue and an empty one are both accepted.
  EXPECT_FALSE(chat.prompt_queue && !chat.prompt_queue->empty());
  // c1 (the active chat) carries a worktree, but of another project.
  EXPECT_TRUE(chat.extra.empty());
  EXPECT_EQ(state.active_chat_id, chat.id);
  EXPECT_EQ(state.active_project_id, "p2");
  // The id is reported through the context only when the new chat is not activated; here the
  // active chat already tells it.
  EXPECT_FALSE(created_chat_id);
}

// With activate off, the caller learns of the new chat only through created_chat_id. A missing
// title becomes "New chat", and a missing selection leaves the chat following the workspace-wide
// model.
TEST_F(ChatCreateTest, WithoutActivationTheActiveChatStaysAndTheNewIdIsReported) {
  ASSERT_TRUE(apply(ops::chat_create, R"({"projectId":"p2"})", /*activate=*/false));
  const WorkspaceState state = workspace();
  ASSERT_TRUE(created_chat_id);
  EXPECT_EQ(state.chats.back().id, *created_chat_id);
  EXPECT_EQ(state.chats.back().title, "New chat");
  EXPECT_FALSE(state.chats.back().selection);
  EXPECT_EQ(state.active_chat_id, "c1");
  EXPECT_EQ(state.active_project_id, "p1");
}

TEST_F(ChatCreateTest, TheActiveProjectIsTheDefaultAndItsActiveChatsWorktreeIsInherited) {
  // A projectId that is not a string counts as missing, so the active project p1 is used. Its
  // active chat c1 belongs to the same project, and so its worktree is passed on.
  ASSERT_TRUE(apply(ops::chat_create, R"({"projectId":7})"));
  const Chat chat = workspace().chats.back();
  EXPECT_EQ(chat.project_id, "p1");
  EXPECT_EQ(bj::value(chat.extra), parse_json(R"({"managedWorktree":{"path":"/srv/site-wt"}})"));
}

TEST_F(ChatCreateTest, RefusalsAddNoChat) {
  const std::string title120(120, 'x');
  struct Case {
    std::string value;
    const char* expected;
  };
  // The title limit is inclusive: 120 characters pass and 121 are refused. A title that is present
  // but null or a number is refused, while the last row, with no title at all, succeeds. A null
  // selection is the same as none.
  const Case cases[] = {
      {R"({"projectId":"p9"})", "Add a project first."},
      {R"({"title":""})", kTitleSentence},
      {R"({"title":"   "})", kTitleSentence},
      {R"({"title":null})", kTitleSentence},
      {R"({"title":5})", kTitleSentence},
      {R"({"title":")" + title120 + R"(x"})", kTitleSentence},
      {R"({"title":")" + title120 + R"("})", "<ok>"},
      {R"({"selection":{"providerId":"openai","modelId":"gpt","effort":"max"}})",
       "This effort is not supported by the selected model."},
      {R"({"selection":{"providerId":"local","modelId":"gpt"}})", "Choose a configured provider and model."},
      {R"({"selection":null})", "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Accepted rows add a chat, so each row reopens the workspace to count from four: 5 after
    // success, 4 after a refusal.
    SetUp();
    EXPECT_EQ(error_text(apply(ops::chat_create, c.value)), c.expected);
    EXPECT_EQ(workspace().chats.size(), std::string(c.expected) == "<ok>" ? 5u : 4u);
  }

  // With no projects and no active project there is nothing to default to, so even an empty
  // request is refused.
  bj::object empty = workspace_with_providers();
  empty["projects"] = bj::array();
  empty.erase("activeProjectId");
  open_with(empty);
  EXPECT_EQ(error_text(apply(ops::chat_create, "{}")), "Add a project first.");
}

// Adds a chat marked "internalNative", which exists in the workspace but may not be opened by
// hand.
class ChatSelectTest : public ChatMutationTest {
 protected:
  void SetUp() override {
    bj::object document = workspace_with_providers();
    document["chats"].as_array().push_back(parse_json(
        R"({"id":"native","projectId":"p2","title":"N","messages":[],"createdAt":"x","internalNative":true})"));
    open_with(document);
  }
};

TEST_F(ChatSelectTest, OpensAVisibleChatWithItsProject) {
  ASSERT_TRUE(apply(ops::chat_select, R"("c3")"));
  EXPECT_EQ(workspace().active_chat_id, "c3");
  EXPECT_EQ(workspace().active_project_id, "p2");

  // "agent" and "native" are real chats, yet they get the same answer as an unknown id or a value
  // that is not a string. c3 staying active shows that a refusal does not move the active chat.
  for (const char* value : {R"("agent")", R"("native")", R"("nope")", "42", "null"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(error_text(apply(ops::chat_select, value)), "Chat not found.");
    EXPECT_EQ(workspace().active_chat_id, "c3");
  }
}

/// "c1" has the worker chats "w1" and "w2"; "w3" is a worker of another
/// chat and "x1" names c1 as its parent without being a worker.
class ChatDeleteTest : public ChatMutationTest {
 protected:
  // Leaves eight chats in the order c1, w1, c2, c3, agent, w3, x1, w2. The workers of c1 stand
  // apart on purpose, so that a deletion has to pick them out from between chats that stay.
  void SetUp() override {
    bj::object document = workspace_with_providers();
    auto& chats = document["chats"].as_array();
    auto chat = [](const char* id, const char* parent, bool worker) {
      bj::object out{{"id", id}, {"projectId", "p1"}, {"title", id}, {"messages", bj::array()}, {"createdAt", "x"},
                     {"parentChatId", parent}};
      // The parent alone does not make a worker: x1 names c1 but lacks this flag, and so it
      // survives the deletion of c1.
      if (worker) out["multiModelWorker"] = true;
      return out;
    };
    chats.insert(chats.begin() + 1, chat("w1", "c1", true));
    chats.push_back(chat("w3", "c2", true));
    chats.push_back(chat("x1", "c1", false));
    chats.push_back(chat("w2", "c1", true));
    open_with(document);
  }
};

// The expected calls fix the order: the chat's own command jobs are stopped and the chat released,
// then its workers are stopped and unindexed in workspace order, and the chat itself is unindexed
// last. The active chat is cleared because it was deleted, but its project stays active.
TEST_F(ChatDeleteTest, RemovesTheChatWithItsWorkersAndKeepsTheOrderOfTheRest) {
  ASSERT_TRUE(apply(ops::chat_delete, R"("c1")"));
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"c2", "c3", "agent", "w3", "x1"}));
  EXPECT_FALSE(workspace().active_chat_id);
  EXPECT_EQ(workspace().active_project_id, "p1");
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"stop_command_jobs:c1", "release_chat:c1",
                                                     "stop_command_jobs:w1", "unindex_chat:w1",
                                                     "stop_command_jobs:w2", "unindex_chat:w2", "unindex_chat:c1"}));
}

TEST_F(ChatDeleteTest, TheChatsSubagentChatsGoWithItAndOneStillRunningRefusesTheDeletion) {
  // s1 and s2 are subagent chats, marked by internal_agent rather than by the worker flag, and
  // hang on c1 and c2. Deleting c1 must take s1 along and leave s2.
  with_workspace(*core, [](WorkspaceState& workspace) {
    for (const auto& [id, parent] : {std::pair{"s1", "c1"}, std::pair{"s2", "c2"}}) {
      Chat chat = new_chat_record();
      chat.id = id;
      chat.project_id = "p1";
      chat.internal_agent = true;
      chat.parent_chat_id = parent;
      workspace.chats.push_back(std::move(chat));
    }
  });
  ASSERT_TRUE(apply(ops::chat_delete, R"("c1")"));
  // Ten chats less c1, w1, w2 and s1 leave six. In the calls below, the subagent chat s1 comes
  // after the workers.
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"c2", "c3", "agent", "w3", "x1", "s2"}));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"stop_command_jobs:c1", "release_chat:c1", "stop_command_jobs:w1",
                                                     "unindex_chat:w1", "stop_command_jobs:w2", "unindex_chat:w2",
                                                     "stop_command_jobs:s1", "unindex_chat:s1", "unindex_chat:c1"}));

  host->clear_calls();
  // Now the running chat is a child of the one to be deleted. By the time s2 refuses, c2 has been
  // released and its worker w3 unindexed, but no record is removed: the count stays at six.
  add_running_turn(*core, "s2");
  EXPECT_EQ(error_text(apply(ops::chat_delete, R"("c2")")), "Stop the chat first.");
  EXPECT_EQ(chat_ids().size(), 6u);
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"stop_command_jobs:c2", "release_chat:c2", "stop_command_jobs:w3",
                                                     "unindex_chat:w3"}));
}

TEST_F(ChatDeleteTest, AnotherChatLeavesTheActiveChatAndAnUnknownIdRemovesNothing) {
  ASSERT_TRUE(apply(ops::chat_delete, R"("c3")"));
  EXPECT_EQ(workspace().active_chat_id, "c1");
  EXPECT_EQ(chat_ids(), (std::vector<std::string>{"c1", "w1", "c2", "agent", "w3", "x1", "w2"}));

  // A number matches no chat id. The operation still succeeds and removes nothing, unlike
  // chat_select, which answers "Chat not found."
  ASSERT_TRUE(apply(ops::chat_delete, "17"));
  EXPECT_EQ(chat_ids().size(), 7u);
}

// The refusal comes late: the chat's work is stopped first and only then is its running turn
// checked. j2 has already completed, so no stop is sent for it. j1 settles at the next listing, as
// the stop delay is 0 by default.
TEST_F(ChatDeleteTest, ARunningChatIsRefusedAfterItsWorkWasStopped) {
  recording->add_job("c1", {.id = "j1", .status = "running", .mode = "task"});
  recording->add_job("c1", {.id = "j2", .status = "completed", .mode = "task"});
  add_running_turn(*core, "c1");
  EXPECT_EQ(error_text(apply(ops::chat_delete, R"("c1")")), "Stop the chat first.");
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"stop_subagent:j1:c1", "settled:j1", "stop_command_jobs:c1",
                                                     "release_chat:c1"}));
  EXPECT_EQ(chat_ids().size(), 8u);
}

// w1 comes before w2 in the workspace and so has been stopped and unindexed when w2 refuses.
// Nothing is called for w2, c1 is not unindexed, and all eight records stay.
TEST_F(ChatDeleteTest, ARunningWorkerIsRefusedAfterTheWorkersBeforeItWereHandled) {
  add_running_turn(*core, "w2");
  EXPECT_EQ(error_text(apply(ops::chat_delete, R"("c1")")), "Stop the chat first.");
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"stop_command_jobs:c1", "release_chat:c1",
                                                     "stop_command_jobs:w1", "unindex_chat:w1"}));
  EXPECT_EQ(chat_ids().size(), 8u);
  EXPECT_EQ(workspace().active_chat_id, "c1");
}

TEST_F(ChatDeleteTest, WaitsForAStoppedJobToSettleBeforeStoppingCommandJobs) {
  // Five listings count the delay down to 0 and the sixth reports the job as completed, so the
  // deletion has to poll repeatedly.
  recording->set_stop_delay(5);
  // A job that is already "stopping" is sent a stop all the same. In this registry that call also
  // starts the countdown; without it the job would never settle.
  recording->add_job("c1", {.id = "j1", .status = "stopping", .mode = "multi-model"});
  ASSERT_TRUE(apply(ops::chat_delete, R"("c1")"));
  const auto calls = host->calls();
  // An assertion rather than an expectation, because the lines below index the first three calls.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "stop_subagent:j1:c1");
  EXPECT_EQ(calls[1], "settled:j1");
  EXPECT_EQ(calls[2], "stop_command_jobs:c1");
}

TEST_F(ChatDeleteTest, GivesUpWaitingForAJobAfterFiveSeconds) {
  // A negative delay keeps the job "stopping" for good, so only the operation's own time limit can
  // end the wait.
  recording->set_stop_delay(-1);
  recording->add_job("c1", {.id = "j1", .status = "running", .mode = "task"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(apply(ops::chat_delete, R"("c1")"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound allows a little less than five seconds for timer slack, the upper one leaves
  // room for a slow machine. Five chats left, of eight, show that the deletion goes on after the
  // wait instead of failing.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(8000));
  EXPECT_EQ(chat_ids().size(), 5u);
}

/// c1 is idle with its own selection and an allowance pause; c3 is in
/// Multi-Model Mode with "gpt" (low) as Primary and the local "llama" as
/// Secondary.
class ChatSettingsTest : public ChatMutationTest {
 protected:
  void SetUp() override {
    bj::object document = workspace_with_providers();
    auto& chats = document["chats"].as_array();
    auto& c1 = chats[0].as_object();
    c1["selection"] = parse_json(R"({"providerId":"openai","modelId":"gpt","effort":"low"})");
    c1["access"] = "ask";
    c1["quotaPause"] = parse_json(R"({"contextKey":"k1","windows":[],"pausedAt":1})");
    auto& c3 = chats[2].as_object();
    c3["selection"] = parse_json(R"({"providerId":"openai","modelId":"gpt","effort":"low"})");
    c3["quotaPause"] = parse_json(R"({"contextKey":"k3","windows":[],"pausedAt":3})");
    // "note" is a member the program does not know, and "workerChatId" names a chat that is not in
    // the workspace; both must come through a change of the pair untouched.
    c3["multiModel"] = parse_json(
        R"({"enabled":true,"primary":{"providerId":"openai","modelId":"gpt","effort":"low"},)"
        R"("secondary":{"providerId":"local","modelId":"llama","effort":""},)"
        R"("restoreSelection":{"providerId":"openai","modelId":"gpt","effort":""},)"
        R"("workerChatId":"w9","updatedAt":"2026-01-01T00:00:00.000Z","note":1})");
    open_with(document);
  }
};

TEST_F(ChatSettingsTest, ChangesSelectionAccessAndTitle) {
  // An access of its own clears the allowance pause as a selection does.
  ASSERT_TRUE(apply(ops::chat_settings, R"({"id":"c1","access":"read"})"));
  Chat chat = workspace().chats[0];
  EXPECT_EQ(chat.access, "read");
  EXPECT_FALSE(chat.quota_pause);

  // The request leaves out the effort, which is stored as an empty text, and the blanks around the
  // title are trimmed.
  ASSERT_TRUE(apply(ops::chat_settings, R"({"id":"c1","selection":{"providerId":"local","modelId":"llama"},)"
                                        R"("access":"full","title":"  Renamed "})"));
  chat = workspace().chats[0];
  EXPECT_EQ(chat.selection, (Selection{"local", "llama", ""}));
  EXPECT_EQ(chat.access, "full");
  EXPECT_EQ(chat.title, "Renamed");
  EXPECT_FALSE(chat.quota_pause);

  // An explicit null removes the chat's own selection, whereas a missing member would leave it as
  // it is.
  ASSERT_TRUE(apply(ops::chat_settings, R"({"id":"c1","selection":null,"access":"inherit"})"));
  chat = workspace().chats[0];
  EXPECT_FALSE(chat.selection);
  EXPECT_EQ(chat.access, "inherit");
}

// Here an empty text, a null or a wrong type counts as not given, although chat_create refuses the
// same titles. Whole records are compared, so a change to any compared member would show.
TEST_F(ChatSettingsTest, EmptyOrMissingMembersLeaveTheChatAlone) {
  const Chat before = workspace().chats[0];
  for (const char* value : {R"({"id":"c1"})", R"({"id":"c1","access":"","title":""})",
                            R"({"id":"c1","access":3,"title":null})"}) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(apply(ops::chat_settings, value));
    EXPECT_EQ(workspace().chats[0], before);
  }
  // A title alone keeps the allowance pause.
  ASSERT_TRUE(apply(ops::chat_settings, R"({"id":"c1","title":"T"})"));
  EXPECT_TRUE(workspace().chats[0].quota_pause);
}

// Several rows pair a valid title with a bad member: the unchanged records prove that everything
// is checked before anything is written.
TEST_F(ChatSettingsTest, RefusalsChangeNothing) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // The row with both a bad access and an unknown provider gets the model's error, so the
  // selection is checked before the access. Access levels are case-sensitive: "Full" is refused.
  // For c3, local "llama" would equal its Secondary, and "plain" cannot call tools, so neither may
  // become its Primary.
  const Case cases[] = {
      {R"({"id":"nope","title":"T"})", "Chat not found."},
      {R"({"title":"T"})", "Chat not found."},
      {R"({"id":"c1","access":"admin","title":"T"})", "Invalid access level."},
      {R"({"id":"c1","access":"Full"})", "Invalid access level."},
      {R"({"id":"c1","title":"   "})", kTitleSentence},
      {R"({"id":"c1","title":"T","selection":{"providerId":"openai","modelId":"gpt","effort":"max"}})",
       "This effort is not supported by the selected model."},
      {R"({"id":"c1","access":"admin","selection":{"providerId":"x","modelId":"gpt"}})",
       "Choose a configured provider and model."},
      {R"({"id":"c3","selection":null})", "Turn off Multi-Model Mode before following the global model."},
      {R"({"id":"c3","selection":{"providerId":"local","modelId":"llama","effort":""},"title":"T"})",
       "Choose a different Secondary model or effort. The same provider with a different model is fine."},
      {R"({"id":"c3","selection":{"providerId":"openai","modelId":"plain"}})",
       "Primary model Plain does not support tool calling, which Multi-Model Mode requires."},
  };
  // One snapshot serves all rows, since no row may change a chat and the core is not reopened
  // between them.
  const WorkspaceState before = workspace();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error_text(apply(ops::chat_settings, c.value)), c.expected);
    EXPECT_EQ(workspace().chats, before.chats);
  }
}

// The effort goes from low to high in both the chat's selection and the pair's primary, which must
// stay equal. The rest of the pair, "restoreSelection", "updatedAt" and the unknown "note"
// included, is expected back unchanged.
TEST_F(ChatSettingsTest, InMultiModelModeASelectionBecomesThePrimaryOfThePair) {
  ASSERT_TRUE(apply(ops::chat_settings, R"({"id":"c3","selection":{"providerId":"openai","modelId":"gpt","effort":"high"}})"));
  const Chat chat = workspace().chats[2];
  EXPECT_EQ(chat.selection, (Selection{"openai", "gpt", "high"}));
  EXPECT_FALSE(chat.quota_pause);
  ASSERT_TRUE(chat.multi_model);
  EXPECT_EQ(bj::value(multi_model_to_value(*chat.multi_model)),
            parse_json(R"({"enabled":true,"primary":{"providerId":"openai","modelId":"gpt","effort":"high"},)"
                       R"("secondary":{"providerId":"local","modelId":"llama","effort":""},)"
                       R"("restoreSelection":{"providerId":"openai","modelId":"gpt","effort":""},)"
                       R"("workerChatId":"w9","updatedAt":"2026-01-01T00:00:00.000Z","note":1})"));
}

TEST_F(ChatSettingsTest, ADisabledModeLetsTheChatFollowTheGlobalModel) {
  // Only the switch is turned off and the pair stays stored. With it on, the same request is
  // refused, as the table of refusals shows.
  with_workspace(*core, [](WorkspaceState& workspace) { workspace.chats[2].multi_model->enabled = false; });
  ASSERT_TRUE(apply(ops::chat_settings, R"({"id":"c3","selection":null})"));
  const Chat chat = workspace().chats[2];
  EXPECT_FALSE(chat.selection);
  EXPECT_FALSE(chat.quota_pause);
  // The stored pair keeps its old Primary: a selection is carried over to it only while the mode
  // is on.
  EXPECT_EQ(chat.multi_model->primary, (Selection{"openai", "gpt", "low"}));
}

// A chat is busy through a running turn or through a subagent job that is running or stopping.
// Either refuses the whole request, even a title that has nothing to do with the model or access.
TEST_F(ChatSettingsTest, ABusyChatIsRefusedEvenForATitle) {
  const Chat before = workspace().chats[0];
  add_running_turn(*core, "c1");
  EXPECT_EQ(error_text(apply(ops::chat_settings, R"({"id":"c1","title":"T"})")), kBusy);
  with_run_state(*core, [&](RunState& run) { run.running.clear(); });

  for (const char* status : {"running", "stopping"}) {
    SCOPED_TRACE(status);
    SetUp();
    // The completed job is listed first, so the check has to look past it to find the one still at
    // work.
    recording->add_job("c1", {.id = "j1", .status = "completed", .mode = "task"});
    recording->add_job("c1", {.id = "j2", .status = status, .mode = "task"});
    EXPECT_EQ(error_text(apply(ops::chat_settings, R"({"id":"c1","title":"T"})")), kBusy);
    EXPECT_EQ(workspace().chats[0], before);
  }
  // Neither a completed job of its own nor a running job of another chat makes c1 busy.
  SetUp();
  recording->add_job("c1", {.id = "j1", .status = "completed", .mode = "task"});
  recording->add_job("c2", {.id = "j2", .status = "running", .mode = "task"});
  EXPECT_TRUE(apply(ops::chat_settings, R"({"id":"c1","title":"T"})"));
}

}  // namespace
}  // namespace brackmoor::core
