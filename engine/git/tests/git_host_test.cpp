/*
 * Runs the engine's Git host against a test core and checks its answers through settings, tokens,
 * operations, approvals and start-up wiring. The fixture builds a host whose credential access
 * check reads the `locked` flag, so a test can change the lock under a running host. Stored
 * settings are either saved through the host or written directly with `settings(...)`, which lets
 * a test hold values that a normal save would not have produced. Results and errors are mostly
 * compared as text, so the exact wording is pinned too.
 */
#include "engine/git/git_host.h"
#include "engine/git/tests/support/git_host_fixture.h"
#include "engine/git/token_storage_label.h"

#include "app-core/core/locked_steps.h"
#include "common/async/oneshot.h"
#include "common/crypto/crypto.h"
#include "engine/local_history/tests/support/history_service_fixture.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>

namespace brackmoor::engine::git_unit {
namespace {

namespace g = brackmoor::git;
using local_history_unit::testing::HistoryServiceTest;

class GitHostTest : public HistoryServiceTest {
 protected:
  // The base set-up must run first, because make_host reads `core` and `runtime` from it.
  void SetUp() override {
    HistoryServiceTest::SetUp();
    host = make_host(true);
  }

  // Replaces `access` as well as returning a host, so code that uses `access` afterwards gets the
  // newest keeper. The check captures `this` and reads `locked` each time it is called, so
  // flipping the flag needs no new host.
  GitHostHandle make_host(bool with_key) {
    access = testing::test_credentials(with_key, [this] { return !locked.load(); });
    return testing::test_git_host(data.path(), access, core->handle_cell, runtime.blocking_pool());
  }

  std::string load_text() {
    auto loaded = run(host->settings().load_settings());
    return loaded ? bj::serialize(g::serialize_git_settings(*loaded)) : loaded.error().display();
  }

  std::string read(const std::string& owner) {
    auto token = run(host->tokens().read_token(owner));
    if (!token) return "error: " + token.error().display();
    return token->value_or("<none>");
  }

  // While true, the access check of every keeper built by make_host answers no.
  std::atomic<bool> locked{false};
  services::CredentialAccessHandle access;
  GitHostHandle host;
};

TEST_F(GitHostTest, SettingsLoadThroughTheCoreAndRefuseWhatNeedsRepair) {
  EXPECT_EQ(load_text(), R"({"enabled":false,"providers":[],"identity":{"name":"","email":""}})");
  // Each value has one wrong shape: an array for the section, a number for a provider, a text for
  // the boolean. All must be refused, not replaced by the defaults seen above.
  for (const char* stored : {R"({"git":[]})", R"({"git":{"providers":[3]}})", R"({"git":{"enabled":"true"}})"}) {
    settings(stored);
    EXPECT_EQ(load_text(), kSettingsNeedRepairText) << stored;
  }
  // This cell never receives a core, so both loading and saving must report an error.
  auto no_core = std::make_shared<core::CoreHandleCell>();
  EngineGitSettingsHost orphan(no_core, std::make_shared<EngineGitCredentialStore>(access, no_core));
  EXPECT_EQ(run(orphan.load_settings()).error().display(), kSettingsNotAvailableText);
  EXPECT_EQ(run(orphan.save_settings({})).error().display(), kSettingsNotAvailableText);
}

TEST_F(GitHostTest, SavingChecksTheValueAndStoresIt) {
  g::GitSettings wanted;
  wanted.enabled = true;
  // Only the name changes between the two saves, so the refusal comes from its 101 characters; the
  // empty email passes both times.
  wanted.identity = {std::string(101, 'n'), ""};
  EXPECT_EQ(run(host->settings().save_settings(wanted)).error().display(), "Invalid Git settings.");
  wanted.identity.name = "Ada";
  ASSERT_TRUE(run(host->settings().save_settings(wanted)));
  EXPECT_EQ(load_text(), R"({"enabled":true,"providers":[],"identity":{"name":"Ada","email":""}})");
}

TEST_F(GitHostTest, PendingKeysBridgeAStoredTokenAndItsSave) {
  auto stored = run(host->tokens().store_token("git-1", "T0KEN"));
  // Two levels are checked: the call succeeded, and it returned an encrypted key to put in the
  // settings. The second is absent when the session has no master key.
  ASSERT_TRUE(stored && *stored);
  const std::string key = **stored;
  EXPECT_EQ(read("git-1"), "T0KEN");  // before any save names the key
  EXPECT_TRUE(host->tokens().has_token("git-1", std::nullopt));

  g::GitSettings saved;
  g::ProviderConnection connection;
  connection.id = "git-1";
  connection.name = "GitHub";
  connection.encrypted_key = key;
  saved.providers.push_back(connection);
  ASSERT_TRUE(run(host->settings().save_settings(saved)));
  // The saved settings now agree: the pending entry is gone, the saved key answers.
  EXPECT_EQ(read("git-1"), "T0KEN");
  saved.providers[0].encrypted_key.reset();
  // Written past the host, without an encryptedKey. A pending entry that had outlived the save
  // would still make has_token answer true.
  settings(R"({"git":{"enabled":false,"providers":[{"id":"git-1","kind":"github","name":"G"}]}})");
  EXPECT_FALSE(host->tokens().has_token("git-1", std::nullopt));

  // Forgetting wins over a key the saved settings still name.
  ASSERT_TRUE(run(host->settings().save_settings(g::GitSettings{})));
  settings(R"({"git":{"enabled":false,"providers":[{"id":"git-1","kind":"github","name":"G","encryptedKey":")" + key +
           R"("}]}})");
  EXPECT_EQ(read("git-1"), "T0KEN");
  host->tokens().forget_token("git-1");
  EXPECT_EQ(read("git-1"), "<none>");
  // Forgetting hides the key from read_token, but has_token still answers true when the caller
  // passes a key itself.
  EXPECT_TRUE(host->tokens().has_token("git-1", key));
}

TEST_F(GitHostTest, TheAppLockAndASessionWithoutAKey) {
  locked = true;
  EXPECT_EQ(run(host->tokens().store_token("git-1", "T")).error().display(), kUnableToSaveCredentialsText);
  settings(R"({"git":{"providers":[{"id":"git-1","kind":"github","name":"G","encryptedKey":"AAAA"}]}})");
  EXPECT_EQ(read("git-1"), "error: " + std::string(kUnableToReadCredentialsText));
  locked = false;
  EXPECT_EQ(read("git-1"), "error: " + std::string(kUnableToReadCredentialsText));  // not an envelope

  auto session = make_host(false);
  auto kept = run(session->tokens().store_token("git-2", "S"));
  ASSERT_TRUE(kept);
  // Success with no key: there is nothing to write to the settings, and the token lives in memory
  // until the host closes.
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_TRUE(session->tokens().has_token("git-2", std::nullopt));
  EXPECT_EQ(*run(session->tokens().read_token("git-2")), "S");
  EXPECT_EQ(session->tokens().storage_label(), kSessionOnlyStorageLabel);
  session->close_git_host();
  EXPECT_EQ(*run(session->tokens().read_token("git-2")), std::nullopt);
}

TEST_F(GitHostTest, OperationsGateAndClose) {
  common::async::CancellationToken call;
  auto first = host->begin_git_operation(call);
  auto second = host->begin_git_operation({});
  ASSERT_TRUE(first && second);
  // Cancels running operations whether or not they were begun with a caller's token. It does not
  // cancel `call` itself, which is why `later`, begun with the same token, starts uncancelled.
  host->reset_git_cancellation();
  EXPECT_TRUE(first->token().is_cancelled());
  EXPECT_TRUE(second->token().is_cancelled());
  auto later = host->begin_git_operation(call);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->token().is_cancelled());
  call.cancel();
  EXPECT_TRUE(later->token().is_cancelled());
  // A cancelled caller still gets an operation, but one whose token is cancelled from the start.
  auto born = host->begin_git_operation(call);
  ASSERT_TRUE(born);
  EXPECT_TRUE(born->token().is_cancelled());
  common::async::CancellationToken kept;
  {
    auto ending = host->begin_git_operation({});
    kept = ending->token();
  }
  EXPECT_TRUE(kept.is_cancelled());  // ending an operation cancels its token

  auto gate = host->take_git_action_gate();
  ASSERT_TRUE(gate);
  // A second taker is refused at once instead of waiting. Moving the gate into a scoped local then
  // destroys it, which frees the gate for the next taker.
  EXPECT_EQ(host->take_git_action_gate().error().display(), kWaitForGitChangesText);
  { auto released = std::move(*gate); }
  EXPECT_TRUE(host->take_git_action_gate());

  host->close_git_host();
  EXPECT_EQ(host->begin_git_operation({}).error().display(), kAppClosingText);
}

TEST_F(GitHostTest, ApprovalOnlyInsideAToolCall) {
  EngineGitApprovalHost approval;
  g::GitApprovalRequest request{.title = "Git: push", .detail = "d", .path = "/p", .chat_id = "c"};
  // Without a tool scope there is nobody to ask, so the answer is no.
  EXPECT_FALSE(run(approval.request_git_approval(request, {}, nullptr)));

  auto scope = std::make_shared<g::GitToolScope>();
  std::vector<std::string> asked;
  scope->ask = [&](bj::object question, common::async::CancellationToken) -> Task<bool> {
    asked.push_back(bj::serialize(question));
    co_return true;
  };
  EXPECT_TRUE(run(approval.request_git_approval(request, {}, scope)));
  EXPECT_EQ(asked, std::vector<std::string>{R"({"chatId":"c","title":"Git: push","detail":"d","path":"/p"})"});

  // Approved, but the operation was cancelled meanwhile: not approved.
  common::async::CancellationToken operation;
  common::async::CancellationToken withdrawn;
  scope->ask = [&](bj::object, common::async::CancellationToken question) -> Task<bool> {
    // Keeps the question's own token so its reason can be read after the question has ended.
    // Cancelling `operation` before answering yes must both turn the answer into a no and withdraw
    // the question.
    withdrawn = question;
    operation.cancel();
    co_return true;
  };
  EXPECT_FALSE(run(approval.request_git_approval(request, operation, scope)));
  EXPECT_EQ(withdrawn.reason(), "Git operation cancelled.");
}

TEST_F(GitHostTest, TheStartRefusesARelativeProgram) {
  // The hosting text is malformed here too, yet the error returned is the one about the program.
  auto wired = wire_git_service({.data_dir = data.path(),
                                 .executable = std::filesystem::path("git"),
                                 .transport = nullptr,
                                 .credentials = access,
                                 .core_cell = core->handle_cell,
                                 .blocking_pool = &runtime.blocking_pool(),
                                 .hosting = std::string("{nope"),
                                 .log = {}});
  ASSERT_FALSE(wired);
  EXPECT_EQ(wired.error(), common::CoreError::invalid("The Git executable must be an absolute path."));
  // Declared before `hosted`, so it outlives the log callback that refers to it.
  std::vector<std::string> logged;
  auto hosted = wire_git_service({.data_dir = data.path(),
                                  .executable = std::filesystem::path("/nowhere/git"),
                                  .transport = nullptr,
                                  .credentials = access,
                                  .core_cell = core->handle_cell,
                                  .blocking_pool = &runtime.blocking_pool(),
                                  .hosting = std::string("{nope"),
                                  .log = [&](std::string_view line) { logged.emplace_back(line); }});
  // An absolute path passes even though nothing exists there; that shows only when a command runs.
  // The malformed hosting text is not fatal either: it costs one log line and GitHub keeps its
  // default host.
  ASSERT_TRUE(hosted);
  EXPECT_EQ(logged.size(), 1U);
  EXPECT_EQ((*hosted)->service()->parts.web_hosts.of(g::ProviderKind::GitHub), "github.com");
  g::GitProcessRequest request;
  request.program = "git";
  request.working_folder = data.path();
  request.time_limit = std::chrono::seconds(5);
  request.output_limit = 10;
  auto ran = run((*hosted)->service()->parts.process_runner->run(std::move(request), {}));
  EXPECT_EQ(ran.error().display(), "Unable to start Git. Check that Git is installed.");
}

}  // namespace
}  // namespace brackmoor::engine::git_unit
