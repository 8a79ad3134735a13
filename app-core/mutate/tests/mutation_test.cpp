/*
 * Drives whole mutation requests by operation name through apply_mutation, on a core opened over a
 * written workspace with a fake host that records its calls. The tests check what surrounds an
 * operation rather than its details: which requests are refused before anything happens, which
 * host actions go with a change, and whether clean-up waits for the save. Results are read back
 * from the answer, the core's locked state, the saved document and the host's call list, whose
 * order matters in the comparisons.
 */
#include "app-core/mutate/mutation.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace brackmoor::core {
namespace {

bj::value parsed(std::string_view text) { return common::json::parse(text).value(); }

class MutationTest : public testing::CoreTest {
 protected:
  // Chat c1 has a queued prompt and c2 has none, a difference the queue test relies on. The
  // workspace and the host's answer are both in place before open(), so the core loads these chats
  // and finds a host that answers every action with true.
  std::shared_ptr<AppCore> open_with_queues() {
    write_workspace(parsed(R"({
      "providers":[{"id":"a","kind":"openai","name":"A","url":"https://api.openai.com/v1","models":[{"id":"m","name":"M"}]}],
      "projects":[{"id":"p","name":"P","path":"/tmp","access":"ask"}],
      "chats":[{"id":"c1","projectId":"p","promptQueue":[{"id":"q1","prompt":"next","at":"2026-01-01T00:00:00.000Z"}]},
               {"id":"c2","projectId":"p"}]})"));
    host->actions.on_host_action = [](const std::string&, const bj::object&, const HostActionContext&) -> Result<HostActionOutcome> {
      return HostActionOutcome{.value = true, .effects = {}};
    };
    return open();
  }

  // Runs one request to its end and gives the answer as a JSON tree, so that a test can look for
  // members. A refusal comes back as the unchanged CoreError and can be compared whole.
  Result<bj::value> mutate(const std::shared_ptr<AppCore>& core, std::string operation, std::string_view value) {
    auto answer = run(apply_mutation(core, std::move(operation), parsed(value)));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return common::json::outgoing_tree(std::move(*answer));
  }

  std::vector<std::string> host_actions() {
    std::vector<std::string> actions;
    for (const auto& call : host->calls()) {
      // The prefix is 12 characters long, so "host_action:core:shared-browser-hide" becomes
      // "core:shared-browser-hide". Other host calls are left out, and the order of the actions is
      // kept.
      if (call.starts_with("host_action:")) actions.push_back(call.substr(12));
    }
    return actions;
  }
};

TEST_F(MutationTest, UnknownNamesAndALockedAppAreRefusedBeforeAnythingChanges) {
  auto core = open_with_queues();
  // Names are matched exactly: an empty name, another case and a trailing blank each count as
  // unknown.
  for (const char* name : {"", "Chat-Select", "chat-select "}) {
    EXPECT_EQ(mutate(core, name, "{}").error(), CoreError::invalid("Unknown setting.")) << name;
  }
  set_app_locked(*core, true);
  EXPECT_EQ(mutate(core, "setup", "{}").error(), CoreError::locked());
  EXPECT_TRUE(host_actions().empty());
  // A requested sequence of 0 shows that no refusal even asked for a save.
  EXPECT_EQ(with_persist_state(*core, [](const PersistState& persist) { return persist.requested_seq; }), 0u);
}

TEST_F(MutationTest, ADeletedChatsRecordsGoOnlyOnceTheDiskNoLongerNamesIt) {
  auto recording = std::make_shared<testing::RecordingSubagents>();
  subagents = recording;
  auto core = open_with_queues();
  // c2 has a subagent's chat, and c3 names an image the removal must keep.
  with_workspace(*core, [](WorkspaceState& workspace) {
    // Both the internal_agent flag and the parent id are needed for the deletion of c2 to take s2
    // along.
    Chat child = new_chat_record();
    child.id = "s2";
    child.project_id = "p";
    child.internal_agent = true;
    child.parent_chat_id = "c2";
    workspace.chats.push_back(std::move(child));
    Chat naming = new_chat_record();
    naming.id = "c3";
    naming.project_id = "p";
    Message message;
    message.id = "m1";
    message.role = "user";
    message.attachments = bj::array{bj::object{{"id", "img-1"}}};
    naming.messages.push_back(std::move(message));
    workspace.chats.push_back(std::move(naming));
  });
  // Which of the chats a removal names the disk still holds.
  std::vector<std::vector<std::string>> still_saved;
  // Runs inside the host's removal calls, so it reads the disk as it stands at that moment. An
  // empty list means that the save had already dropped all the named chats.
  const auto note_saved = [&](const std::vector<std::string>& chat_ids) {
    std::vector<std::string> named;
    const bj::object saved = saved_document();
    for (const auto& chat : saved.at("chats").as_array()) {
      const std::string id(chat.at("id").as_string());
      if (std::find(chat_ids.begin(), chat_ids.end(), id) != chat_ids.end()) named.push_back(id);
    }
    still_saved.push_back(std::move(named));
  };
  host->tool_results.on_remove_chat_tool_results = [&](const std::vector<std::string>& chat_ids) -> Status {
    note_saved(chat_ids);
    return {};
  };
  std::vector<std::set<std::string>> kept_named;
  host->images.on_remove_chat_media = [&](const std::vector<std::string>& chat_ids,
                                          const std::set<std::string>& still_named) -> Status {
    note_saved(chat_ids);
    kept_named.push_back(still_named);
    return {};
  };
  auto removals = [&] {
    std::vector<std::string> out;
    for (const auto& call : host->calls()) {
      if (call.starts_with("remove_")) out.push_back(call);
    }
    return out;
  };

  // With saves blocked the request fails, and the work queued in after_saved must not run.
  block_saves();
  EXPECT_FALSE(mutate(core, "chat-delete", R"("c1")"));
  EXPECT_TRUE(removals().empty()) << "a deletion not saved keeps what the chat read";
  EXPECT_TRUE(recording->forgets().empty());
  unblock_saves();
  ASSERT_TRUE(mutate(core, "chat-delete", R"("c2")"));
  // The deleted chat comes first and its child after it, and the three removals follow one another
  // in this fixed order.
  EXPECT_EQ(removals(), (std::vector<std::string>{"remove_tool_results:c2,s2", "remove_chat_media:c2,s2",
                                                  "remove_command_jobs:c2,s2"}));
  // Two empty lists, one noted by the tool result removal and one by the media removal. The
  // command job removal takes no note.
  EXPECT_EQ(still_saved, (std::vector<std::vector<std::string>>{{}, {}})) << "removed after the save";
  EXPECT_EQ(kept_named, std::vector<std::set<std::string>>{{"img-1"}}) << "what a chat still there names stays";
  EXPECT_EQ(recording->forgets(), (std::vector<std::set<std::string>>{{"c2", "s2"}}));
  // Deleting an unknown id succeeds, yet it queues no follow-up work, so the counts stay at the 3
  // removals and 1 forget of the deletion before.
  ASSERT_TRUE(mutate(core, "chat-delete", R"("none")"));
  EXPECT_EQ(removals().size(), 3u) << "a deletion that removed no chat removes nothing else";
  EXPECT_EQ(recording->forgets().size(), 1u);
}

TEST_F(MutationTest, ChatActivationAndTheSharedBrowser) {
  auto core = open_with_queues();
  EXPECT_EQ(mutate(core, "chat-create", R"({"projectId":"p","activate":"yes"})").error(),
            CoreError::invalid("Chat activation must be true or false."));
  EXPECT_TRUE(host_actions().empty()) << "refused before the browser is hidden";

  // A refused select has still hidden the shared browser.
  EXPECT_EQ(mutate(core, "chat-select", R"("nobody")").error(), CoreError::invalid("Chat not found."));
  EXPECT_EQ(host_actions(), std::vector<std::string>{"core:shared-browser-hide"});

  // Drops the hide action recorded above, so that the next comparison sees the actions of
  // "chat-create" alone.
  host->clear_calls();
  auto created = mutate(core, "chat-create", R"({"projectId":"p","activate":false})");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_TRUE(created->as_object().contains("createdChatId"));
  // No hide action appears here: a chat created without being opened leaves the shared browser as
  // it is.
  EXPECT_EQ(host_actions(), std::vector<std::string>{"core:pet-clear-missing-chat"});
}

TEST_F(MutationTest, SelectionPausesEveryQueueAndSelectingAChatDoesNot) {
  auto core = open_with_queues();
  ASSERT_TRUE(mutate(core, "chat-select", R"("c2")"));
  // The index follows the order in which the workspace lists its chats: 0 is c1 and 1 is c2.
  const auto queue_paused = [&](std::size_t index) {
    return read_workspace(*core, [&](const WorkspaceState& workspace) { return workspace.chats[index].queue_paused; });
  };
  // c1 has a queued prompt and would show a pause, so this proves that selecting c2 paused
  // nothing.
  EXPECT_FALSE(queue_paused(0));
  ASSERT_TRUE(mutate(core, "selection", R"({"providerId":"a","modelId":"m"})"));
  EXPECT_TRUE(queue_paused(0));
  EXPECT_FALSE(queue_paused(1)) << "no queued prompt";
}

TEST_F(MutationTest, FastSidebarAnswersTheSidebarAloneAndProvidersRefreshAccounts) {
  auto core = open_with_queues();
  auto sidebar = mutate(core, "sidebar-settings-fast", R"({"skillsExpanded":true})");
  ASSERT_TRUE(sidebar) << sidebar.error().display();
  ASSERT_EQ(sidebar->as_object().size(), 1u);
  EXPECT_TRUE(sidebar->as_object().contains("sidebar"));
  EXPECT_TRUE(host_actions().empty());
  // One save has finished by the time the answer is there, so the short answer does not mean an
  // unsaved change.
  EXPECT_EQ(with_persist_state(*core, [](const PersistState& persist) { return persist.saved_seq; }), 1u);

  host->credentials.on_forget_credential = [](std::string_view) {};  // the deleted provider's keys
  auto saved = mutate(core, "provider-delete", R"("a")");
  ASSERT_TRUE(saved) << saved.error().display();
  // The comparison also fixes the order: accounts are refreshed before the pet action.
  EXPECT_EQ(host_actions(), (std::vector<std::string>{"core:account-refresh-all", "core:pet-clear-missing-chat"}));
  EXPECT_TRUE(saved->as_object().contains("projects")) << "the answer is the state view";
}

}  // namespace
}  // namespace brackmoor::core
