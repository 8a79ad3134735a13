/*
 * Drives the desktop's Git methods through handle_git_host_method and checks the texts they answer
 * with. The fixture joins a test host and test credentials to a scripted desktop, whose lock flag,
 * picker answer and list of sent requests the tests set and read. call() folds a reply or an error
 * into one string, so most cases are a pair of JSON arguments and expected text. The tests also
 * pin the order of checks, such as the app lock before the arguments and the action gate before
 * both arguments and settings lock.
 */
#include "engine/git/git_host_actions.h"

#include "app-core/core/saving.h"
#include "engine/git/git_unit.h"
#include "engine/git/tests/support/git_host_fixture.h"
#include "engine/local_history/tests/support/history_service_fixture.h"
#include "git/hosting/connections.h"
#include "git/hosting/provider_api.h"
#include "git/process/git_command.h"
#include "services/lock/app_lock.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace brackmoor::engine::git_unit {
namespace {

namespace g = brackmoor::git;
using local_history_unit::testing::HistoryServiceTest;

/// The unit's row of that name.
const GitHostMethod& method(std::string_view name) {
  const auto* found = std::find_if(kGitHostMethods.begin(), kGitHostMethods.end(),
                                   [&](const GitHostMethod& row) { return row.name == name; });
  // A misspelt name in a test throws here instead of reading past the end of the table.
  if (found == kGitHostMethods.end()) throw std::invalid_argument(std::string(name));
  return *found;
}

// Each test gets a fresh host and desktop whose lambdas point back at the fixture, so changing a
// member in mid-test changes what the next call sees.
class GitHostActionsTest : public HistoryServiceTest {
 protected:
  void SetUp() override {
    // The base goes first: the lines below use its data folder, core and runtime.
    HistoryServiceTest::SetUp();
    // The credentials and the desktop read the same flag, so setting app_locked locks both at
    // once.
    access = testing::test_credentials(true, [this] { return !app_locked.load(); });
    host = testing::test_git_host(data.path(), access, core->handle_cell, runtime.blocking_pool());
    desktop.is_app_locked = [this] { return app_locked.load(); };
    desktop.send_host_request = [this](std::string method, bj::value args,
                                       core::CancelHandle) -> Task<common::Result<bj::value>> {
      sent.push_back(bj::object{{"method", method}, {"args", args}});
      // Set after the request is recorded and before the answer returns, which imitates an app
      // locked while a dialog is open.
      if (locks_while_asked) app_locked = true;
      co_return picker_answer;
    };
  }

  /// The reply's JSON text, or the error's kind and text.
  std::string call(std::string_view name, std::string_view args, core::CancelHandle scope = {},
                   std::optional<core::ProjectRef> in = std::nullopt) {
    core::HostActionContext context;
    context.scope = std::move(scope);
    context.project = std::move(in);
    auto answer =
        run(handle_git_host_method(host, desktop, method(name), bj::parse(args).as_object(), std::move(context)));
    if (!answer) {
      // Only the Invalid kind is told apart; every other kind becomes "Other: ". A test that cares
      // about the exact kind has to compare the error itself.
      return std::string(answer.error().kind() == common::CoreErrorKind::Invalid ? "Invalid: " : "Other: ") +
             answer.error().display();
    }
    return bj::serialize(answer->value);
  }

  std::atomic<bool> app_locked{false};
  bool locks_while_asked = false;
  // Returned for every host request, not just the picker's; null stands for a reply without a
  // usable folder.
  bj::value picker_answer = nullptr;
  std::vector<bj::value> sent;
  services::CredentialAccessHandle access;
  GitHostHandle host;
  GitDesktop desktop;
};

TEST_F(GitHostActionsTest, EntryChecksComeFirst) {
  core::CancelHandle cancelled;
  cancelled.cancel("Stopped by the user.");
  EXPECT_EQ(call("git-state", "{}", cancelled), "Other: Stopped by the user.");
  app_locked = true;
  // The arguments are empty for every method, so getting the lock text each time shows that the
  // lock is checked before the arguments.
  for (const GitHostMethod& method : kGitHostMethods) {
    EXPECT_EQ(call(method.name, "{}"), "Other: " + std::string(services::kAppLockedText)) << method.name;
  }
}

TEST_F(GitHostActionsTest, TheGateAndTheSettingsLockAreTwoPermits) {
  {
    auto gate = host->take_git_action_gate();
    ASSERT_TRUE(gate);
    // The five methods that change settings. They get "{}" and still answer with the wait text, so
    // the gate is tried before the arguments are read.
    for (const char* name : {"git-connect", "git-remove", "git-enabled", "git-identity", "git-link"}) {
      EXPECT_EQ(call(name, "{}"), std::string("Invalid: ") + kWaitForGitChangesText) << name;
    }
    // Ungated methods run beside a held gate.
    EXPECT_NE(call("git-state", "{}").find("\"choices\""), std::string::npos);
  }
  // The gate was released at the end of the block above, so these calls pass it and stop at the
  // settings lock. The text is the same; the kind is what differs, "Other" here and "Invalid" at
  // the gate.
  auto settings_lock = host->service()->settings_lock.try_acquire();
  ASSERT_TRUE(settings_lock);
  EXPECT_EQ(call("git-enabled", R"({"enabled":false})"), std::string("Other: ") + kWaitForGitChangesText);
  EXPECT_EQ(call("git-remove", R"({"id":"x"})"), std::string("Other: ") + kWaitForGitChangesText);
  EXPECT_EQ(call("git-connect", R"({"kind":"github","token":"t"})"), std::string("Other: ") + kWaitForGitChangesText);
  // Identity takes only the gate.
  EXPECT_EQ(call("git-identity", R"({"name":"Ada","email":"a@b"})"), R"({"saved":true})");
  settings_lock.reset();
  EXPECT_NE(call("git-enabled", R"({"enabled":false})").find("\"enabled\":false"), std::string::npos);
}

TEST_F(GitHostActionsTest, IdentityAndEnablingChecks) {
  // Length is counted before trimming: a space on each side of these 100 letters makes 102 and is
  // refused, while 98 letters with the same two spaces make exactly 100 and are saved. Three
  // spaces alone count as no name.
  const std::string hundred(100, 'n');
  const struct {
    std::string args;
    std::string expected;
  } cases[] = {
      {R"({"name":")" + std::string(101, 'n') + R"(","email":"a@b"})",
       "Invalid: Git author name is required (maximum 100 characters)."},
      {R"({"name":" )" + hundred + R"( ","email":"a@b"})", "Invalid: Git author name is required (maximum 100 characters)."},
      {R"({"name":"   ","email":"a@b"})", "Invalid: Git author name is required (maximum 100 characters)."},
      {R"({"name":3,"email":"a@b"})", "Invalid: Git author name is required (maximum 100 characters)."},
      {R"({"name":"Ada"})", "Invalid: Git author email is required (maximum 254 characters)."},
      {R"({"name":"Ada","email":"a b@c"})", "Invalid: Enter a valid Git author email."},
      {R"({"name":"Ada","email":"ab"})", "Invalid: Enter a valid Git author email."},
      {R"({"name":"Ada","email":"@b"})", "Invalid: Enter a valid Git author email."},
      {R"({"name":"Ada","email":"a@"})", "Invalid: Enter a valid Git author email."},
      {R"({"name":"Ada","email":"a@b@c"})", "Invalid: Enter a valid Git author email."},
      {R"({"name":" )" + hundred.substr(2) + R"( ","email":"a@nodot"})", R"({"saved":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("git-identity", c.args), c.expected) << c.args;
  // Only a JSON boolean will do: a missing value, the string "true" and null are refused alike.
  for (const char* bad : {R"({})", R"({"enabled":"true"})", R"({"enabled":null})"}) {
    EXPECT_EQ(call("git-enabled", bad), std::string("Invalid: ") + kInvalidGitSettingText) << bad;
  }
  // The value is well formed this time, but no connection has been verified in this test, so the
  // refusal has the other kind.
  EXPECT_EQ(call("git-enabled", R"({"enabled":true})"), std::string("Other: ") + kVerifyBeforeEnablingText);
}

TEST_F(GitHostActionsTest, GuidesAndTheClonePicker) {
  EXPECT_EQ(call("git-guide", R"({"kind":"azure"})"), R"({"opened":true})");
  EXPECT_EQ(call("git-install-help", "{}"), R"({"opened":true})");
  for (const char* bad : {R"({})", R"({"kind":"Azure"})", R"({"kind":"azure devops"})"}) {
    EXPECT_EQ(call("git-guide", bad), std::string("Invalid: ") + kUnknownProviderText) << bad;
  }
  // One request for the guide and one for the install help; the three refused kinds sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(bj::serialize(sent[1]), R"({"method":"open-external","args":{"url":"https://git-scm.com/downloads"}})");

  // The clone arguments are empty in every case, so the picker's answer decides. A cancel counts
  // only as a boolean true, and only the last case has a folder and gets as far as the check that
  // Git is on. The picker spells "canceled", the reply "cancelled".
  const struct {
    const char* answer;
    std::string expected;
  } pickers[] = {
      {R"({"canceled":true,"filePaths":[]})", R"({"cancelled":true})"},
      {R"({"canceled":"true"})", std::string("Invalid: ") + kNoFolderSelectedText},
      {R"({"filePaths":[]})", std::string("Invalid: ") + kNoFolderSelectedText},
      {R"({"filePaths":[3]})", std::string("Invalid: ") + kNoFolderSelectedText},
      {R"(null)", std::string("Invalid: ") + kNoFolderSelectedText},
      {R"({"filePaths":["/tmp"]})", "Other: Git integration is off."},
  };
  for (const auto& p : pickers) {
    picker_answer = bj::parse(p.answer);
    EXPECT_EQ(call("git-clone", R"({"providerId":"","url":"","name":""})"), p.expected) << p.answer;
  }
  EXPECT_EQ(bj::serialize(sent.back()), R"({"method":"dialog-open","args":{"title":"Choose where to clone the repository","properties":["openDirectory"]}})");
  // Locked while the picker was open.
  locks_while_asked = true;
  // This answer alone would give {"cancelled":true}; the lock text shows that the lock is checked
  // again before the answer is used.
  picker_answer = bj::parse(R"({"canceled":true})");
  EXPECT_EQ(call("git-clone", "{}"), "Other: " + std::string(services::kAppLockedText));
}

TEST_F(GitHostActionsTest, LinkingNeedsTheFolderAndAVerifiedConnection) {
  EXPECT_EQ(call("git-link", R"({"providerId":""})", {}, project(1)),
            std::string("Other: ") + g::kConfigureProviderText);
  // The second call names a connection this test never saved, and still the missing folder is what
  // gets reported.
  std::filesystem::remove_all(two);
  EXPECT_EQ(call("git-link", R"({"providerId":"git-1"})", {}, project(2)),
            std::string("Other: ") + g::kProjectFolderUnavailableText);
}

TEST_F(GitHostActionsTest, AFailedChangeWhoseSaveCannotBeConfirmedSaysSo) {
  settings(R"({"git":{"enabled":true,"identity":{"name":"","email":""},"providers":[{"id":"git-1","kind":"github",)"
           R"("name":"GitHub","account":"ada","verifiedAt":"2026-01-01T00:00:00.000Z"}]}})");
  // Every write of the workspace fails, the undo's too: the core cannot say what is on disk.
  block_saves();
  // Calls the handler directly because call() would reduce the Storage kind to "Other: ", and the
  // kind is part of what is checked.
  auto removed = run(handle_git_host_method(host, desktop, method("git-remove"), bj::object{{"id", "git-1"}}, {}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), common::CoreError::storage(core::kSaveUnconfirmedText));
  unblock_saves();
  EXPECT_NE(call("git-state", "{}").find(R"("id":"git-1")"), std::string::npos) << "the removal was undone";
  // The mark is cleared when the next change starts: failures that save
  // nothing keep their own texts.
  EXPECT_EQ(call("git-connect", R"({"kind":"github","token":"t"})"), std::string("Other: ") + g::kVerifyFailedText);
  EXPECT_EQ(call("git-remove", R"({"id":"git-2"})"), std::string("Other: ") + g::kConnectionNotFoundText);
  // Git was on in the seeded settings; removing the only connection also turns enabled to false.
  EXPECT_NE(call("git-remove", R"({"id":"git-1"})").find(R"({"enabled":false,"identity":{"name":"","email":""},"providers":[],)"),
            std::string::npos);
}

TEST_F(GitHostActionsTest, TheUnitServesExactlyTheElevenNames) {
  auto unit = make_git_unit(host, service, desktop);
  std::vector<std::string_view> names;
  for (const auto& row : unit.host_methods) {
    EXPECT_EQ(row.match, core::NameMatch::Exact);
    names.push_back(row.name);
  }
  std::vector<std::string_view> expected;
  std::vector<std::string_view> settings_changes;
  for (const GitHostMethod& method : kGitHostMethods) {
    expected.push_back(method.name);
    if (method.changes_settings) settings_changes.push_back(method.name);
  }
  // Comparing whole lists catches a missing, doubled or reordered row, not just an unknown name.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(settings_changes,
            (std::vector<std::string_view>{"git-connect", "git-remove", "git-enabled", "git-identity", "git-link"}));
  ASSERT_TRUE(unit.hooks.shutdown);
  // The unit holds a copy of the fixture's host handle, so its shutdown hook closes the host that
  // call() uses below.
  run(unit.hooks.shutdown());
  EXPECT_EQ(call("git-repositories", "{}"), std::string("Invalid: ") + kAppClosingText);
  // A usable folder is supplied so that the closing text cannot be confused with the one for no
  // folder selected.
  picker_answer = bj::parse(R"({"filePaths":["/tmp"]})");
  EXPECT_EQ(call("git-clone", "{}"), std::string("Invalid: ") + kAppClosingText);
}

}  // namespace
}  // namespace brackmoor::engine::git_unit
