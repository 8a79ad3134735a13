// Saves killed at random moments must always leave one whole saved state.
#include "app-core/store/store_files.h"
#include "app-core/store/workspace_store.h"
#include "app-core/store/tests/support/store_test_support.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

namespace brackmoor::core {
namespace {

using testing::DataFolder;

// State number `n`: its number in a chat title and in a large message, so a
// save takes a while, and a third of it in a named setting (kept in both
// files), so that some saves write both files and the others, whose settings
// did not change, workspace.json alone.
WorkspaceState state(WorkspaceState base, int n) {
  Chat chat;
  chat.id = "chat";
  chat.title = "state " + std::to_string(n);
  Message message;
  message.id = "m";
  message.role = "user";
  message.content = std::string(3 * 1024 * 1024, static_cast<char>('a' + n % 26));
  chat.messages.push_back(std::move(message));
  base.chats = {std::move(chat)};
  base.settings["appearance"].as_object()["uiScale"] = 80 + n / 3 % 70;
  return base;
}

int state_number(const LoadedWorkspace& loaded) {
  if (loaded.workspace.chats.size() != 1) return -1;
  const Chat& chat = loaded.workspace.chats[0];
  if (!chat.title.starts_with("state ")) return -1;
  const int n = std::stoi(chat.title.substr(6));
  // Not a mix: the message and the setting belong to the same state.
  if (chat.messages.size() != 1 || chat.messages[0].content.size() != 3 * 1024 * 1024 ||
      chat.messages[0].content.find_first_not_of(static_cast<char>('a' + n % 26)) != std::string::npos) {
    return -2;
  }
  const auto& scale = loaded.workspace.settings.at("appearance").at("uiScale");
  if (!scale.is_int64() || scale.get_int64() != 80 + n / 3 % 70) return -3;
  return n;
}

TEST(StoreCrash, AKilledSaveAlwaysLeavesOneWholeSavedState) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_us(0, 120'000);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DataFolder folder;
    LoadedWorkspace fresh = load_workspace(folder.path(), std::nullopt).value();
    {
      StoreBookkeeping bookkeeping;
      auto first = encode_store_documents(state(fresh.workspace, 0), bookkeeping).value();
      ASSERT_TRUE(std::holds_alternative<StoreSaved>(
          save_store_documents(folder.path(), first.workspace_json, first.settings_json, 1)));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Save state after state until killed.
      StoreBookkeeping bookkeeping;
      SettingsFileMemo memo;
      StoreSaveControl control;
      control.settings_memo = &memo;
      for (int n = 1;; ++n) {
        auto documents = encode_store_documents(state(fresh.workspace, n), bookkeeping);
        if (!documents) ::_exit(2);
        (void)save_store_documents(folder.path(), documents->workspace_json, documents->settings_json, n + 1,
                                   control);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto loaded = load_workspace(folder.path(), std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(loaded->notices.empty()) << loaded->notices.front();
    EXPECT_TRUE(loaded->setting_warnings.empty());
    EXPECT_GE(state_number(*loaded), 0);
    for (const std::string& name : folder.names_starting("")) {
      EXPECT_FALSE(name.find(".recovery-") != std::string::npos) << name;
      EXPECT_FALSE(name.ends_with(".tmp")) << name;  // a killed save's leftovers are cleared
    }
  }
}

// ---------------------------------------------------------------------------
// Built-in skills

TEST(BuiltinSkills, TakeTheShippedTextKeepTheUsersSwitchAndFollowTheFolder) {
  DataFolder folder;
  DataFolder skills;
  skills.write("review.md", "---\nname: Reviewer\ndescription: Reviews changes\n---\nRead the diff.\n");
  skills.write("alpha.md", "# Alpha\nDo alpha things.\n");
  skills.write("broken.md", "---\nname: [unclosed\n---\nBody\n");  // left out
  skills.write("notes.txt", "not a skill");
  folder.write(kWorkspaceFile,
               R"({"skills":[{"id":"custom-1","name":"Mine","description":"d","content":"c","builtin":false,"enabled":true},)"
               R"({"id":"builtin-review","name":"Old","description":"old","content":"old","builtin":true,"enabled":false},)"
               R"({"id":"builtin-gone","name":"Gone","description":"g","content":"g","builtin":true,"enabled":true}]})");
  LoadedWorkspace loaded = load_workspace(folder.path(), skills.path()).value();
  const auto& list = loaded.workspace.skills;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "custom-1");
  EXPECT_EQ(list[0].name, "Mine");
  EXPECT_EQ(list[1].id, "builtin-review");
  EXPECT_EQ(list[1].name, "Reviewer");
  EXPECT_EQ(list[1].description, "Reviews changes");
  EXPECT_EQ(list[1].content, "---\nname: Reviewer\ndescription: Reviews changes\n---\nRead the diff.\n");
  EXPECT_FALSE(list[1].enabled);  // the user's switch stays
  EXPECT_EQ(list[2].id, "builtin-alpha");
  EXPECT_EQ(list[2].name, "Alpha");
  EXPECT_EQ(list[2].description, "Alpha");
  EXPECT_TRUE(list[2].builtin);
  EXPECT_TRUE(list[2].enabled);
}

}  // namespace
}  // namespace brackmoor::core
