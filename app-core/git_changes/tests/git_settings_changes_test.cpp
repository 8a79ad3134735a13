/*
 * Checks the Git settings changes against a real workspace with three projects, reading the state
 * back through the core after each change. Saves are blocked in places to force a failure, which
 * shows that the undo steps restore settings, links and the project list. Unblocking must come
 * before the next change that is meant to succeed. The validation test needs no core and calls the
 * check directly.
 */
#include "app-core/git_changes/git_settings_changes.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <string>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// Covers the target account "gh", a different account "gl" and a project with no link, which is
// also the active one.
constexpr const char* kGitWorkspace = R"({
  "projects": [{"id": "a", "name": "A", "path": "/src/a", "access": "ask", "gitProviderId": "gh"},
               {"id": "b", "name": "B", "path": "/src/b", "access": "ask", "gitProviderId": "gl"},
               {"id": "c", "name": "C", "path": "/src/c", "access": "ask"}],
  "activeProjectId": "c"
})";

class GitSettingsChangesTest : public CoreTest {
 protected:
  void SetUp() override {
    write_workspace(parse(kGitWorkspace));
    // The prefix makes the resolved path differ from the input, so a test can tell which of the
    // two was stored. "/missing" stands for a folder that cannot be resolved.
    host->environment.on_resolve_project_directory = [](const std::string& path) -> Result<std::string> {
      if (path == "/missing") return std::unexpected(CoreError::invalid("Choose a project directory."));
      return "/canonical" + path;
    };
    core = open();
  }
  // Returns the link as JSON text, so a linked account appears with its quotes, as "\"gh\"". A
  // dash means no member, which differs from the text null.
  std::string account(std::string_view project_id) {
    return read_workspace(*core, [&](const WorkspaceState& workspace) {
      for (const Project& project : workspace.projects) {
        if (project.id != project_id) continue;
        const bj::value* id = project.extra.if_contains("gitProviderId");
        return id ? common::json::to_string(*id) : std::string("-");
      }
      return std::string("no project");
    });
  }
  // Uses the same dash for an absent setting, so a state before a change can be compared whether
  // or not the setting existed.
  std::string git_setting() {
    return read_workspace(*core, [](const WorkspaceState& workspace) {
      const bj::value* git = workspace.settings.if_contains("git");
      return git ? common::json::to_string(*git) : std::string("-");
    });
  }

  std::shared_ptr<AppCore> core;
};

// Tests each limit on both sides: 16 connections pass and 17 fail, 100 characters of name pass and
// 101 fail, 254 characters of email pass and 255 fail.
TEST(GitSettingsValidation, TheNamedSettingsChecksDecide) {
  const auto settings = [](std::size_t providers, std::string name, std::string email) {
    bj::object value = default_git_settings().as_object();
    for (std::size_t i = 0; i < providers; ++i) value["providers"].as_array().push_back(bj::object{{"id", "x"}});
    value["identity"] = bj::object{{"name", name}, {"email", email}};
    // Present in each built value, so the accepted case also shows that an unknown member does no
    // harm.
    value["extra"] = 1;
    return bj::value(value);
  };
  std::string hundred;
  // "é" takes two bytes in UTF-8, so this name has 100 characters in 200 bytes. A limit counted in
  // bytes would reject it.
  for (int i = 0; i < 100; ++i) hundred += "\u00e9";
  struct Case {
    bj::value value;
    const char* text;
  };
  const Case cases[] = {
      {default_git_settings(), ""},
      {settings(16, hundred, std::string(254, 'e')), ""},
      {settings(17, "", ""), "Remove a Git connection before adding another."},
      {parse(R"({"enabled": false, "identity": {"name": "", "email": ""}})"),
       "Remove a Git connection before adding another."},
      {settings(0, hundred + "x", ""), "Invalid Git settings."},
      {settings(0, "", std::string(255, 'e')), "Invalid Git settings."},
      {parse(R"({"enabled": "true", "providers": [], "identity": {"name": "", "email": ""}})"),
       "Invalid Git settings."},
      {parse(R"({"enabled": true, "providers": [], "identity": {"name": ""}})"), "Invalid Git settings."},
      {parse("[]"), "Invalid Git settings."},
      {bj::value(nullptr), "Invalid Git settings."},
  };
  for (const Case& c : cases) {
    const Status checked = validate_git_settings(c.value);
    EXPECT_EQ(checked ? "" : checked.error().display(), c.text) << common::json::to_string(c.value);
  }
}

TEST_F(GitSettingsChangesTest, SavingSettingsUnlinksTheRemovedAccountAndAFailedSaveUndoesBoth) {
  // The closure is a temporary that lives until `run` returns, and the coroutine reaches the
  // fixture through it. The work must therefore finish inside `run`.
  run([this]() -> Task<void> {
    const bj::value enabled = parse(R"({"enabled": true, "providers": [], "identity": {"name": "", "email": ""}})");
    EXPECT_EQ((co_await save_git_settings(core, parse("[]"), std::nullopt)).error().display(), "Invalid Git settings.");
    // Taken after the rejected value and before the blocked save, as the state that the undo has
    // to bring back.
    const std::string before = git_setting();
    block_saves();
    EXPECT_FALSE(co_await save_git_settings(core, enabled, std::string("gh")));
    unblock_saves();
    EXPECT_EQ(git_setting(), before);
    EXPECT_EQ(account("a"), "\"gh\"");
    // Repeats the very call that failed, so the only difference is that saving works again.
    EXPECT_TRUE(co_await save_git_settings(core, enabled, std::string("gh")));
    EXPECT_EQ(git_setting(), common::json::to_string(enabled));
    EXPECT_EQ(account("a"), "-");
    EXPECT_EQ(account("b"), "\"gl\"") << "another account's project keeps its link";
  }());
}

// Follows one host through linking, unlinking, an unknown project and a blocked save, because the
// flag carries over from call to call.
TEST_F(GitSettingsChangesTest, LinkingAProjectAndTheUnconfirmedFlag) {
  run([this]() -> Task<void> {
    GitSettingsHost settings(core->handle_cell);
    EXPECT_TRUE(co_await settings.set_project_git_provider("c", std::string("gh")));
    EXPECT_EQ(account("c"), "\"gh\"");
    EXPECT_TRUE(co_await settings.set_project_git_provider("c", std::nullopt));
    EXPECT_EQ(account("c"), "-");
    EXPECT_EQ((co_await settings.set_project_git_provider("gone", std::nullopt)).error(), "Choose a project.");
    block_saves();
    auto failed = co_await settings.set_project_git_provider("a", std::string("other"));
    unblock_saves();
    EXPECT_FALSE(failed);
    EXPECT_EQ(account("a"), "\"gh\"") << "undone";
    // Does not fix which error a blocked save gives, only that the flag agrees with the text
    // returned.
    EXPECT_EQ(settings.unconfirmed_change(), failed.error() == kSaveUnconfirmedText);
    // A success must clear the flag, whichever way the blocked save left it.
    EXPECT_TRUE(co_await settings.set_project_git_provider("a", std::string("gh")));
    EXPECT_FALSE(settings.unconfirmed_change());

    // A cell that was given no core yields the unavailable text.
    GitSettingsHost without(std::make_shared<CoreHandleCell>());
    EXPECT_EQ((co_await without.set_project_git_provider("a", std::nullopt)).error(),
              "Git settings are not available yet.");
  }());
}

TEST_F(GitSettingsChangesTest, AClonedFolderBecomesTheActiveLinkedProject) {
  run([this]() -> Task<void> {
    GitSettingsHost settings(core->handle_cell);
    const std::string name100(100, 'n');
    struct Case {
      std::string folder;
      std::string name;
      std::string account;
      const char* text;
    };
    // Each case breaks one rule and keeps the others, so its text comes from that rule. The blank
    // name is empty after trimming, and the 201-byte account is one over the limit.
    for (const Case& c : {Case{"/x", "   ", "gh", "Invalid cloned project."},
                          Case{"/x", name100 + "n", "gh", "Invalid cloned project."},
                          Case{"/x", "ok", "", "Invalid cloned project."},
                          Case{"/x", "ok", std::string(201, 'g'), "Invalid cloned project."},
                          Case{"/\xff", "ok", "gh", "The cloned folder path is not valid Unicode."},
                          Case{"/missing", "ok", "gh", "Choose a project directory."}}) {
      EXPECT_EQ((co_await settings.add_cloned_project(c.folder, c.name, c.account)).error(), c.text) << c.name;
    }
    block_saves();
    EXPECT_FALSE(co_await settings.add_cloned_project("/x", "Cloned", "gh"));
    unblock_saves();
    // The failed save must leave no trace: three projects as at the start, and c active again.
    EXPECT_EQ(read_workspace(*core, [](const WorkspaceState& w) { return w.projects.size(); }), 3u);
    EXPECT_EQ(read_workspace(*core, [](const WorkspaceState& w) { return w.active_project_id; }), "c");

    // The name has 103 characters as passed and 100 once trimmed, so it is accepted only because
    // trimming comes before the length check.
    auto added = co_await settings.add_cloned_project("/x", "  " + name100 + " ", "gh");
    // The plain ASSERT macros use `return`, which a coroutine does not allow, so this variant is
    // needed to stop before `added` is read.
    CO_ASSERT_TRUE(added);
    EXPECT_EQ(added->at("name"), bj::value(name100));
    EXPECT_EQ(added->at("path"), "/canonical/x");
    EXPECT_EQ(added->at("access"), "ask");
    EXPECT_EQ(added->at("gitProviderId"), "gh");
    // The returned JSON and the workspace must name the same new id, since the caller only sees
    // the former.
    EXPECT_EQ(read_workspace(*core, [](const WorkspaceState& w) { return w.active_project_id; }),
              std::string(added->at("id").as_string()));
  }());
}

}  // namespace
}  // namespace brackmoor::core
