/*
 * Checks how prepare_turn turns a prompt into a running turn: what it refuses and in which order,
 * what it writes to the chat, and what it hands on in PreparedTurn. Tests edit a JSON workspace,
 * open a core from it, call prepare_turn and then read the chat and the run state back. The edits
 * must come before open_turns, since a core that is already open is changed through with_workspace
 * instead. A tool family that counts its listings tells whether a turn was built once or twice.
 * The last tests cover changes during the build, turns built ahead, and several threads starting
 * the same chat.
 */
#include "app-core/turn/prepare_turn.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tool_provider.h"
#include "app-core/turn/tests/support/turn_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

using testing::parse;
using testing::TurnTest;
namespace json = common::json;

class PrepareTurnTest : public TurnTest {
 protected:
  // Fixes the chat, the environment and the worklist note, so a test names just what it varies.
  // The environment and the note turn up again in the expected system prompt and in worklist_note.
  Result<PreparedTurn> prepare(const std::shared_ptr<AppCore>& core, std::string prompt,
                               std::vector<std::string> images = {}, std::vector<std::string> files = {},
                               TurnOptions options = {}) {
    return prepare_turn(core, "c1", std::move(prompt), std::move(images), std::move(files), std::move(options),
                        parse(R"({"os":"Debian"})"), "worklist");
  }

  /// The chat and the run state as a comparable text.
  static std::string snapshot(AppCore& core) {
    std::string text = json::to_string(chat_to_value(chat_of(core, "c1")));
    text += with_run_state(core, [](RunState& run) {
      std::string listed;
      for (const auto& [id, turn] : run.running) listed += "|running:" + id;
      return listed;
    });
    return text;
  }
};

/// A tool family whose first listing runs a change, as another request may
/// while a turn is being built; it notes the scope of every listing.
class ChangingFamily final : public ToolProvider {
 public:
  // Runs inside the first listing and is empty afterwards. Left unset, a listing does nothing but
  // note its scope.
  std::function<void()> change;
  std::vector<ToolScope> scopes;

  bj::array definitions(const ToolScope& scope) override {
    // Noted before the change runs, so the first entry holds the scope the build started with and
    // the last entry the scope of the build that counted.
    scopes.push_back(scope);
    // exchange empties the member before the call. If the change makes the turn be built anew, the
    // second listing finds nothing to run and the build can finish.
    if (auto once = std::exchange(change, nullptr)) once();
    return bj::array();
  }
  // Preparing a turn lists tools without calling them, so a call is answered with an error.
  Task<Result<ToolOutcome>> call(std::string, bj::value, ToolCallContext) override {
    co_return std::unexpected(CoreError::invalid("unexpected"));
  }
};

// Distinct attachment ids "id0" to "id(n-1)"; zero gives an empty list.
std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("id" + std::to_string(i));
  return out;
}

// Several cases break two rules at once to pin down the order. With 5 images and 9 files the file
// limit answers, and with 5 images and 8 files the image limit does. A blank message in a chat
// whose model is gone reports the missing model.
TEST_F(PrepareTurnTest, EachRefusalComesInItsOrderAndChangesNothing) {
  struct Case {
    const char* name;
    // Edits the JSON before the core is opened.
    std::function<void()> workspace_change;
    // Acts on the open core, for states that are not part of the workspace: locked, closing,
    // installing an update, or already running.
    std::function<void(AppCore&)> core_change;
    std::string prompt;
    std::size_t images;
    std::size_t files;
    std::string expected;
  };
  // One character over the limit of 100,000.
  const std::string too_long(100001, 'x');
  const std::vector<Case> cases = {
      {"no project", [this] { workspace["projects"] = bj::array(); }, nullptr, "hi", 0, 0,
       "Choose a project first."},
      {"archived worktree",
       [this] {
         first_chat()["managedWorktree"] = parse(R"({"path":"/w","parentProjectId":"p1"})");
         first_chat()["worktreeArchived"] = true;
       },
       nullptr, "hi", 0, 0, "Restore this archived worktree before continuing its chats."},
      {"broken pair before the model",
       [this] {
         first_chat()["multiModel"] = parse(
             R"({"enabled":true,"primary":{"providerId":"gone","modelId":"x","effort":""},)"
             R"("secondary":{"providerId":"prov","modelId":"m1","effort":""}})");
       },
       nullptr, "hi", 0, 0,
       "Multi-Model Mode: the Primary provider for \u201cx\u201d was removed. Open Multi-Model Mode in this chat to "
       "choose another model, or turn the mode off. No request was sent."},
      {"no model, though the message is blank too",
       [this] { first_chat()["selection"] = parse(R"({"providerId":"prov","modelId":"gone","effort":""})"); },
       nullptr, "   ", 0, 0, "Configure a provider and model first."},
      {"blank message", nullptr, nullptr, " \t\u3000 ", 0, 0, "Message is required (maximum 100000 characters)."},
      {"message too long", nullptr, nullptr, too_long, 0, 0, "Message is required (maximum 100000 characters)."},
      {"files before images", nullptr, nullptr, "hi", 5, 9, "Attach up to eight text files per message."},
      {"five images", nullptr, nullptr, "hi", 5, 8, "Attach up to four images per message."},
      {"locked", nullptr, [](AppCore& core) { set_app_locked(core, true); }, "hi", 0, 0,
       "Wait until the app is unlocked and the update restart has finished."},
      {"closing", nullptr, [](AppCore& core) { with_run_state(core, [](RunState& run) { run.closing = true; }); }, "hi",
       0, 0, "Wait until the app is unlocked and the update restart has finished."},
      {"installing an update", nullptr,
       [](AppCore& core) { with_run_state(core, [](RunState& run) { run.update_installing = true; }); }, "hi", 0, 0,
       "Wait until the app is unlocked and the update restart has finished."},
      {"already working", nullptr, [](AppCore& core) { add_running_turn(core, "c1"); }, "hi", 0, 0,
       "This chat is already working."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from a new workspace, because the edits of the one before would otherwise
    // trigger their refusal first.
    workspace = turn_workspace(data.path().string());
    if (test.workspace_change) test.workspace_change();
    auto core = open_turns();
    if (test.core_change) test.core_change(*core);
    // Taken after core_change, so the lock or running entry that the case itself set up is not
    // counted as an effect of the refused call.
    const std::string before = snapshot(*core);
    auto prepared = prepare(core, test.prompt, ids(test.images), ids(test.files));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().display(), test.expected);
    EXPECT_EQ(snapshot(*core), before);
  }
  auto core = open_turns();
  // Calls prepare_turn directly, since the helper is tied to "c1". An unknown chat is refused even
  // though the other arguments are empty.
  auto missing = prepare_turn(core, "nope", "hi", {}, {}, {}, bj::value(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Choose a chat first.");
}

// The prompt loses its outer blanks but keeps the inner ones in content and prompt_text. The title
// folds inner blanks as well: the three spaces and the tab become single spaces.
TEST_F(PrepareTurnTest, AddsTheTwoMessagesWithTheirExactMembersAndRegistersTheTurn) {
  auto core = open_turns();
  auto prepared = prepare(core, "  fix   the\tlogin bug ", {"img1", "img2"}, {"f1"});
  ASSERT_TRUE(prepared) << prepared.error().display();
  const Chat chat = chat_of(*core, "c1");
  ASSERT_EQ(chat.messages.size(), 2u);
  EXPECT_EQ(chat.title, "fix the login bug");

  bj::object user = message_to_value(chat.messages[0]);
  // The generated id is compared with the returned one before it is erased. The rest can then be
  // compared as one text, members in order.
  EXPECT_EQ(user.at("id").as_string(), prepared->user_message_id);
  user.stable_erase("id");
  user.stable_erase("at");
  // Images come first and carry just an id; files follow and are marked with a kind.
  EXPECT_EQ(json::to_string(user),
            R"({"role":"user","content":"fix   the\tlogin bug","attachments":[{"id":"img1"},{"id":"img2"},)"
            R"({"id":"f1","kind":"file"}]})");

  bj::object assistant = message_to_value(chat.messages[1]);
  const std::string assistant_id(assistant.at("id").as_string());
  assistant.stable_erase("id");
  assistant.stable_erase("at");
  // The assistant message exists from the start, empty and "running", and already names the model,
  // provider and endpoint of the turn. Events of the turn later fill the same message.
  EXPECT_EQ(json::to_string(assistant),
            R"({"role":"assistant","content":"","status":"running","thinking":"","flow":[],"activities":[],)"
            R"("model":"m1","provider":"Local","providerId":"prov","requestedModelId":"m1",)"
            R"("endpoint":"http://127.0.0.1:9/v1","providerProtocol":"ollama"})");

  const TurnState& turn = *prepared->turn;
  EXPECT_EQ(turn.message_id, assistant_id);
  EXPECT_EQ(turn.access, "workspace");
  EXPECT_EQ(turn.project.path, data.path().string());
  EXPECT_EQ(prepared->prompt_text, "fix   the\tlogin bug");
  // The transcript holds what came before this turn. The two new messages are not part of it, so a
  // first turn has an empty transcript and no last message id.
  EXPECT_TRUE(prepared->transcript.empty());
  EXPECT_FALSE(prepared->last_message_id);
  EXPECT_EQ(prepared->worklist_note, "worklist");
  EXPECT_EQ(prepared->system_prompt,
            R"(BASE[{"os":"Debian"}|Assistant|You|Site|)" + data.path().string() + "|workspace]");

  // The entry is copied out under the run state's lock and checked afterwards. An empty optional
  // turns a missing entry into a plain test failure instead of an exception from at().
  const std::optional<RunningTurn> running = with_run_state(*core, [](RunState& run) -> std::optional<RunningTurn> {
    if (!run.running.contains("c1")) return std::nullopt;
    return run.running.at("c1");
  });
  ASSERT_TRUE(running);
  const RunningTurn& entry = *running;
  EXPECT_EQ(entry.provider_id, "prov");
  EXPECT_EQ(entry.message_id, std::optional<std::string>(assistant_id));
  EXPECT_EQ(entry.working_folder, data.path().string());
  EXPECT_TRUE(entry.prepared);
  EXPECT_FALSE(entry.steering_handle);
  EXPECT_FALSE(is_cancelled(entry.scope));
  // Cancelling through the run state has to reach the turn itself, or a stop request that knows
  // just the chat id would have no effect.
  cancel_with_reason(entry.scope, "x");
  EXPECT_TRUE(is_cancelled(turn.cancel));
}

// The chat shows "Continue", while the trimmed prompt is kept as internalPrompt and is what
// prompt_text holds. The title is still made from the prompt, not from the display text.
TEST_F(PrepareTurnTest, ADisplayTextShowsInPlaceOfThePromptAndKeepsItInternal) {
  auto core = open_turns();
  auto parent = new_cancel_scope();
  auto prepared = prepare(core, " resume work ", {}, {},
                          TurnOptions{.display_text = "Continue", .parent_cancel = parent, .steering = true});
  ASSERT_TRUE(prepared);
  bj::object user = message_to_value(chat_of(*core, "c1").messages[0]);
  user.stable_erase("id");
  user.stable_erase("at");
  EXPECT_EQ(json::to_string(user),
            R"({"role":"user","content":"Continue","attachments":[],"automated":true,"steering":true,)"
            R"("internalPrompt":"resume work","internal":"resume"})");
  EXPECT_EQ(prepared->prompt_text, "resume work");
  EXPECT_EQ(chat_of(*core, "c1").title, "resume work");
  // The parent is cancelled after the turn was prepared, so the link must outlast prepare_turn.
  // The reason travels along with the cancel.
  cancel_with_reason(parent, "parent stopped");
  EXPECT_EQ(cancel_reason(prepared->turn->cancel), std::optional<std::string>("parent stopped"));
}

TEST_F(PrepareTurnTest, TitlesOnlyANewChatAndCountsCharacters) {
  // Four characters and 60 letters make 64. The title keeps 58 of them, so 54 letters remain.
  // Counted in bytes, the two accented letters would take two each and a limit of 58 would leave
  // just 52.
  const std::string long_words = "\u00e9t\u00e9 " + std::string(60, 'a');
  struct Case {
    std::string title;
    std::string prompt;
    std::string expected;
  };
  // A title counts as new when it is exactly "New chat". Another case or a trailing number means
  // the name is kept.
  const Case cases[] = {
      {"New chat", long_words, std::string("\u00e9t\u00e9 ") + std::string(54, 'a')},
      {"new chat", "hello", "new chat"},
      {"New chat 2", "hello", "New chat 2"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.title);
    first_chat()["title"] = test.title;
    auto core = open_turns();
    ASSERT_TRUE(prepare(core, test.prompt));
    EXPECT_EQ(chat_of(*core, "c1").title, test.expected);
  }
}

// The accented letter takes two bytes in UTF-8, so this prompt has 200,000 bytes but exactly the
// 100,000 characters allowed. A limit on bytes would refuse it.
TEST_F(PrepareTurnTest, AMessageOfOneHundredThousandCharactersPassesWhateverItsBytes) {
  auto core = open_turns();
  std::string prompt;
  for (int i = 0; i < 100000; ++i) prompt += "\u00e9";
  ASSERT_TRUE(prepare(core, prompt));
}

TEST_F(PrepareTurnTest, TranscriptStartsAfterTheCompactionPointAndSkipsUnsentMessages) {
  // Seven messages, of which u1 and x1 lie before the compaction point. Of the rest, e1 has an
  // error, b1 is blank and s1 is a system note, which leaves u2 and x2.
  first_chat()["messages"] = parse(
      R"([{"id":"u1","role":"user","content":"old","at":"t"},)"
      R"({"id":"x1","role":"assistant","content":"old answer","thinking":"read the notes","at":"t"},)"
      R"({"id":"u2","role":"user","content":"new","at":"t"},)"
      R"({"id":"e1","role":"assistant","content":"broken","error":"boom","at":"t"},)"
      R"({"id":"b1","role":"assistant","content":"  ","at":"t"},)"
      R"({"id":"s1","role":"system","content":"note","at":"t"},)"
      R"({"id":"x2","role":"assistant","content":"answer","thinking":"compare both","at":"t"}])");
  // throughId names the last message covered by the summary, so the transcript begins with the one
  // after it.
  first_chat()["compaction"] = parse(R"({"summary":"S","throughId":"x1","at":"t","reason":"manual"})");
  auto core = open_turns();
  auto prepared = prepare(core, "next");
  ASSERT_TRUE(prepared);
  std::vector<std::string> transcript;
  for (const auto& entry : prepared->transcript) transcript.push_back(json::to_string(entry));
  // Entries carry id, role and content; time and thinking are left out.
  EXPECT_EQ(transcript, (std::vector<std::string>{R"({"id":"u2","role":"user","content":"new"})",
                                                  R"({"id":"x2","role":"assistant","content":"answer"})"}));
  EXPECT_EQ(prepared->last_message_id, std::optional<std::string>("x2"));
  EXPECT_EQ(prepared->compaction_summary, std::optional<std::string>("S"));
  EXPECT_NE(prepared->compaction_history.find("Working summary of earlier messages"), std::string::npos);
  // Handoffs come from the whole chat, compacted or not, oldest first.
  std::vector<std::string> handoffs;
  // x1 lies before the compaction point and is still listed, because its recorded thinking is not
  // part of the transcript or the summary text.
  for (const HandoffSet& set : prepared->recent_handoffs) {
    handoffs.push_back(set.message_id + ":" + set.recorded_thinking);
  }
  EXPECT_EQ(handoffs, (std::vector<std::string>{"x1:read the notes", "x2:compare both"}));

  // When the point names no message of the chat, nothing is skipped as compacted: u1, x1, u2 and
  // x2 make four entries, and the three unsent messages stay out as before.
  first_chat()["compaction"] = parse(R"({"summary":"S","throughId":"nowhere"})");
  auto whole = open_turns();
  auto all = prepare(whole, "next");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->transcript.size(), 4u);
}

// The count is a hint about the size of the last request, so it is dropped when another provider
// or model produced it.
TEST_F(PrepareTurnTest, LastInputTokensOnlyForTheSameProviderAndModel) {
  struct Case {
    const char* extra;
    std::uint64_t expected;
  };
  // input_tokens wins over inputTokens, so 1200 beats 5. A fraction such as 12.5 is not accepted
  // and the second name supplies 40. With -3 and no second name the result is 0, as it is when
  // usage is missing.
  const Case cases[] = {
      {R"({"usageModel":"m1","usageProvider":"prov","usage":{"input_tokens":1200,"inputTokens":5}})", 1200},
      {R"({"usageModel":"m1","usageProvider":"prov","usage":{"input_tokens":12.5,"inputTokens":40}})", 40},
      {R"({"usageModel":"m1","usageProvider":"other","usage":{"input_tokens":1200}})", 0},
      {R"({"usageModel":"m1","usageProvider":"prov","usage":{"input_tokens":-3}})", 0},
      {R"({"usageModel":"m1","usageProvider":"prov"})", 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.extra);
    // The members are copied into the chat one by one, so an old "usage" would survive into the
    // last case, which has none and expects 0.
    workspace = turn_workspace(data.path().string());
    const bj::value extra = parse(test.extra);
    for (const auto& member : extra.as_object()) first_chat()[member.key()] = member.value();
    auto core = open_turns();
    auto prepared = prepare(core, "hi");
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->last_input_tokens, test.expected);
  }
}

TEST_F(PrepareTurnTest, SkillsSpecificsAndTheReviewOrder) {
  // The disabled skill must not appear in any result. The other two are stored with the review
  // skill last, which makes a move to the front visible.
  workspace["skills"] = parse(
      R"([{"id":"s1","name":"One","description":"","content":"first","builtin":false,"enabled":true},)"
      R"({"id":"off","name":"Off","description":"","content":"x","builtin":false,"enabled":false},)"
      R"({"id":"builtin-project-review","name":"Review","description":"","content":"check","builtin":true,"enabled":true}])");
  workspace["specifics"] = parse(
      R"([{"id":"g1","text":"be brief","scope":"global"},{"id":"p","text":"use tabs","scope":"project","projectId":"p1"},)"
      R"({"id":"q","text":"other","scope":"project","projectId":"p9"},{"id":"n","text":"none","scope":"project"},)"
      R"({"id":"g2","text":"be kind","scope":"global"}])");
  struct Case {
    const char* prompt;
    const char* skills;
  };
  // The first prompt keeps the stored order. The other two, one asking for an audit and one naming
  // an item like ACT-12, put the built-in review skill ahead of the rest.
  const Case cases[] = {
      {"Review the code", "### One\nfirst\n\n### Review\ncheck"},
      {"please audit this", "### Review\ncheck\n\n### One\nfirst"},
      {"close ACT-12", "### Review\ncheck\n\n### One\nfirst"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.prompt);
    auto core = open_turns();
    auto prepared = prepare(core, test.prompt);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->skills_text, test.skills);
    EXPECT_EQ(prepared->global_specifics, "- [g1] be brief");
    // Of the project entries just the one with the chat's own project id "p1" is used. One for
    // "p9" and one without any projectId are left out.
    EXPECT_EQ(prepared->project_specifics, "- [p] use tabs");
  }
}

// The system prompt is built from three parts in a fixed order: the base text, the bridge note for
// this protocol, then the text for the model pair.
TEST_F(PrepareTurnTest, TheBridgeNoteOnlyForClaudeNativeAndTheMultiModelPair) {
  workspace["providers"].get_array()[0].get_object()["protocol"] = "claude-native";
  workspace["providers"].get_array()[0].get_object()["url"] = "";
  // Both halves of the pair name the same provider and model, which is a valid pair.
  first_chat()["multiModel"] = parse(
      R"({"enabled":true,"primary":{"providerId":"prov","modelId":"m1","effort":""},)"
      R"("secondary":{"providerId":"prov","modelId":"m1","effort":""}})");
  auto core = open_turns();
  auto prepared = prepare(core, "hi");
  ASSERT_TRUE(prepared);
  const std::string& prompt = prepared->system_prompt;
  const std::string bridge =
      "\nBrackmoor project tools are exposed through the brackmoor-project-work MCP server; use those MCP tools for "
      "shared browser operations, Secrets, controlled subagents, report updates, and saved evidence. Native "
      "Read/Edit/Bash tools are also available under host review. Use Wrenhollow verification tools for persistent "
      "Action Item closeout evidence.\n";
  // Pins the length of the note, so an edit to the literal above that changes its length is
  // noticed here too.
  EXPECT_EQ(bridge.size(), 348u);
  // The base text ends at the first closing bracket, as the environment in it is a plain object
  // without one. The note has to follow directly.
  const auto base_end = prompt.find("]") + 1;
  EXPECT_EQ(prompt.substr(base_end, bridge.size()), bridge);
  // The literal begins with a line break. Together with the break that ends the note this gives an
  // empty line before the pair's text.
  EXPECT_EQ(prompt.substr(base_end + bridge.size()),
            R"(
MM[{"providerId":"prov","modelId":"m1","effort":""}|NOTE[]])");
  const Message assistant = chat_of(*core, "c1").messages[1];
  ASSERT_TRUE(assistant.multi_model);
  // The message keeps the pair without "enabled" and starts with an empty list of workers.
  EXPECT_EQ(json::to_string(*assistant.multi_model),
            R"({"primary":{"providerId":"prov","modelId":"m1","effort":""},)"
            R"("secondary":{"providerId":"prov","modelId":"m1","effort":""},"workers":[]})");
  EXPECT_EQ(assistant.extra.at("endpoint"), bj::value(""));
  std::vector<std::string> names;
  for (const auto& tool : prepared->turn->tools) names.emplace_back(tool.at("name").as_string());
  // The pair brings the worker tools with it; a chat without a pair, as in the next test, gets
  // none of them.
  EXPECT_NE(std::find(names.begin(), names.end(), "worker_wait"), names.end());
}

// The pair names a removed provider, which refuses an ordinary chat. For an internal agent chat it
// is not looked at, so the turn starts with the chat's own model.
TEST_F(PrepareTurnTest, AnInternalAgentChatRunsWithoutAPair) {
  first_chat()["internalAgent"] = true;
  first_chat()["multiModel"] = parse(
      R"({"enabled":true,"primary":{"providerId":"gone","modelId":"x","effort":""},)"
      R"("secondary":{"providerId":"gone","modelId":"y","effort":""}})");
  auto core = open_turns();
  auto prepared = prepare(core, "hi");
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_FALSE(prepared->turn->multi_model);
  EXPECT_FALSE(chat_of(*core, "c1").messages[1].multi_model);
  // The running entry of an ordinary chat has this flag set; for an internal agent it stays false.
  EXPECT_FALSE(with_run_state(*core, [](RunState& run) { return run.running.at("c1").prepared; }));
  for (const auto& tool : prepared->turn->tools) EXPECT_FALSE(tool.at("name").as_string().starts_with("worker_"));
}

// The build reads the workspace, then the commit compares again. A changed fact that the build
// used leads to a second build, a chat that can no longer start is refused after the first, and a
// change the build does not read is simply picked up.
TEST_F(PrepareTurnTest, WhatChangesWhileTheTurnIsBuiltIsCheckedAgainWhenItIsCommitted) {
  struct Case {
    const char* name;
    std::function<void(AppCore&)> change;
    /// The refusal, or none when the turn starts.
    std::optional<std::string> refusal;
    /// The listings of the family: a second one when the turn was built anew.
    std::size_t listings;
    // Left null for refusals, since the loop moves on before it would be called.
    std::function<void(const PreparedTurn&, AppCore&)> check;
  };
  // Narrowed access must show in both the turn and the prompt, or the model would be told of
  // rights it lacks. The added specific needs no second listing and is still in the result, so
  // that text is read after the build.
  const std::vector<Case> cases = {
      {"the project's access narrows",
       [](AppCore& core) {
         with_workspace(core, [](WorkspaceState& workspace) { workspace.projects[0].access = "read"; });
       },
       std::nullopt, 2,
       [](const PreparedTurn& prepared, AppCore&) {
         EXPECT_EQ(prepared.turn->access, "read");
         EXPECT_TRUE(prepared.system_prompt.ends_with("|read]"));
       }},
      {"the chat's model changes",
       [](AppCore& core) {
         with_workspace(core, [](WorkspaceState& workspace) {
           workspace.chats[0].selection = Selection{"prov", "m2", ""};
         });
       },
       std::nullopt, 2,
       [](const PreparedTurn& prepared, AppCore& core) {
         EXPECT_EQ(prepared.turn->model.model.id, "m2");
         EXPECT_EQ(chat_of(core, "c1").messages[1].model, "m2");
       }},
      {"a specific is added, which the build does not read",
       [](AppCore& core) {
         with_workspace(core, [](WorkspaceState& workspace) {
           workspace.specifics.push_back(parse(R"({"id":"g","text":"be brief","scope":"global"})"));
         });
       },
       std::nullopt, 1,
       [](const PreparedTurn& prepared, AppCore&) { EXPECT_EQ(prepared.global_specifics, "- [g] be brief"); }},
      {"the chat is deleted",
       [](AppCore& core) { with_workspace(core, [](WorkspaceState& workspace) { workspace.chats.clear(); }); },
       "Choose a chat first.", 1, nullptr},
      {"the project is removed",
       [](AppCore& core) { with_workspace(core, [](WorkspaceState& workspace) { workspace.projects.clear(); }); },
       "Choose a project first.", 1, nullptr},
      {"another start takes the chat", [](AppCore& core) { add_running_turn(core, "c1"); },
       "This chat is already working.", 1, nullptr},
      {"the app locks", [](AppCore& core) { set_app_locked(core, true); },
       "Wait until the app is unlocked and the update restart has finished.", 1, nullptr},
  };
  // The chat can only switch to "m2" if the provider offers it. The edit is made once, as the loop
  // does not reset the workspace.
  workspace["providers"].get_array()[0].get_object()["models"].get_array().push_back(
      parse(R"({"id":"m2","name":"Model Two","efforts":[],"contextWindow":32000,"tools":true})"));
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto family = std::make_shared<ChangingFamily>();
    tools = family;
    auto core = open_turns();
    // Set after the core is open, because the change needs it. The raw pointer keeps the family
    // from owning the core it serves, and the core outlives the prepare call that runs the change.
    family->change = [&test, raw = core.get()] { test.change(*raw); };
    auto prepared = prepare(core, "hi");
    EXPECT_EQ(family->scopes.size(), test.listings);
    if (test.refusal) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().display(), *test.refusal);
      // No chat may keep a message from the refused start. When the chat itself was deleted the
      // list is empty and the loop has nothing to check.
      const std::vector<Chat> chats = read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats; });
      for (const Chat& chat : chats) EXPECT_TRUE(chat.messages.empty());
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().display();
    // The tools in use must have been listed under the access the turn runs with. A list kept from
    // the first build would still be the one for the wider access.
    EXPECT_EQ(family->scopes.back().access, prepared->turn->access);
    EXPECT_TRUE(with_run_state(*core, [](RunState& run) { return run.running.contains("c1"); }));
    test.check(*prepared, *core);
  }
}

// A turn built ahead saves the second listing when nothing it was built from has changed. Another
// environment or a narrower access makes it useless, and the turn is built again within
// prepare_turn.
TEST_F(PrepareTurnTest, ATurnBuiltAheadIsTakenOnlyForTheSameFactsAndEnvironment) {
  struct Case {
    const char* name;
    std::function<void(AppCore&)> change;  // between the build ahead and the preparation
    const char* environment;               // handed to the preparation
    /// The listings of the family: a second one when the turn was built anew.
    std::size_t listings;
    std::string_view prompt_end;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](AppCore&) {}, R"({"os":"Debian"})", 1, "|workspace]"},
      {"another environment", [](AppCore&) {}, R"({"os":"Arch"})", 2, "|workspace]"},
      {"the project's access narrows",
       [](AppCore& core) {
         with_workspace(core, [](WorkspaceState& workspace) { workspace.projects[0].access = "read"; });
       },
       R"({"os":"Debian"})", 2, "|read]"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto family = std::make_shared<ChangingFamily>();
    tools = family;
    auto core = open_turns();
    PrebuiltTurn ahead = prebuild_turn(core, "c1", parse(R"({"os":"Debian"})"));
    ASSERT_TRUE(ahead);
    // The listing happens while building ahead. A total of 1 after the preparation therefore means
    // that the build was taken over, and 2 that it was thrown away.
    EXPECT_EQ(family->scopes.size(), 1u);
    test.change(*core);
    const bj::value environment = parse(test.environment);
    auto prepared = prepare_turn(core, "c1", "hi", {}, {}, {}, environment, "worklist", std::move(ahead));
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_EQ(family->scopes.size(), test.listings);
    // The prompt must hold the environment given to prepare_turn, not the one used ahead. In the
    // second case that is Arch, although the early build was made for Debian.
    EXPECT_NE(prepared->system_prompt.find(json::to_string(environment)), std::string::npos) << prepared->system_prompt;
    EXPECT_TRUE(prepared->system_prompt.ends_with(test.prompt_end)) << prepared->system_prompt;
  }
  auto core = open_turns();
  // An unknown chat gives an empty result instead of an error.
  EXPECT_FALSE(prebuild_turn(core, "nope", parse(R"({"os":"Debian"})"))) << "a chat that cannot start is not built";
}

// Eight threads start the same chat on one core. Checking that the chat is free and taking it must
// be one step, or two threads could both find it free.
TEST_F(PrepareTurnTest, OfTwoRacingStartsOfOneChatOnlyOneGetsTheChat) {
  auto core = open_turns();
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto prepared = prepare(core, "hi");
      if (prepared) {
        ++won;
      } else if (prepared.error().display() == "This chat is already working.") {
        // Just this refusal is counted. A thread that failed for another reason would leave the
        // sum below eight and the test would fail.
        ++refused;
      }
    });
  }
  // The counters and the chat are read after all threads have ended, so no start is still under
  // way.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  // Two messages are those of the single winner; a refused start must not have added its own.
  EXPECT_EQ(chat_of(*core, "c1").messages.size(), 2u);
}

}  // namespace
}  // namespace brackmoor::core
