/*
 * Drives run_git_command against a real repository through a wrapper that records the arguments,
 * environment and standard input of each run. The fixture makes a fresh folder, repository and
 * service for each test. Its command method runs one call to the end and hands back the result,
 * and recorded_runs then reads the log to show what Git was really given. The test of failed
 * commands swaps the wrapper for small scripts with a chosen exit code.
 */
#include "git/process/git_command.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/crypto/crypto.h"
#include "git/process/tests/support/git_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

namespace brackmoor::git {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

std::atomic<int> wide_wipes{0};
// The least size in bytes that counts as a wide wipe. It is set before the observer is installed,
// so that wipes of shorter buffers are left out of the count.
std::atomic<std::size_t> wipe_floor{0};
void count_wide_wipes(std::span<const std::uint8_t> zeroed) noexcept {
  if (zeroed.size() >= wipe_floor.load()) ++wide_wipes;
}

ProviderConnection github() {
  ProviderConnection connection;
  connection.id = "git-1";
  connection.kind = ProviderKind::GitHub;
  connection.name = "GitHub";
  connection.verified_at = "2026-01-01T00:00:00.000Z";
  return connection;
}

class GitCommandTest : public common::async::testing::AsyncTest {
 protected:
  // The order matters: the repository folder has to exist before init runs in it, and the service
  // takes the wrapper's path, which is known only once write_recording_git returns.
  GitCommandTest() {
    fs::create_directories(repo);
    testing::run_git(repo, {"init", "-q", "-b", "main"});
    git = testing::write_recording_git(scratch, log);
    service.emplace(runtime.blocking_pool(), data, git);
  }

  GitResult<GitCommandRun> command(std::vector<std::string> args, std::optional<ProviderConnection> connection = {},
                                   std::optional<std::string> url = {}, common::async::CancellationToken cancel = {}) {
    return run(run_git_command(*service->service, repo, std::move(args), std::move(connection), std::move(url),
                               std::move(cancel)));
  }

  // Declared first because the paths below are built from it, and members are initialized in
  // declaration order.
  ScratchFolder scratch{"command"};
  fs::path repo = scratch.path() / "repo  two";
  fs::path data = scratch.path() / "data";
  fs::path log = scratch.path() / "log";
  fs::path git;
  std::optional<testing::TestService> service;
};

std::vector<std::string> expected_environment(const std::string& count) {
  std::vector<std::string> out;
  // Read from this process because the child's environment is built from the same environ; a
  // variable that is unset is absent from both lists.
  for (const char* name : {"PATH", "TEMP", "TMP", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  for (const char* fixed : {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_LFS_SKIP_SMUDGE=1",
                            "GIT_NO_LAZY_FETCH=1", "GIT_PAGER=cat", "GIT_ATTR_NOSYSTEM=1", "GIT_CONFIG_NOSYSTEM=1",
                            "GIT_CONFIG_GLOBAL=/dev/null"}) {
    out.emplace_back(fixed);
  }
  out.push_back("GIT_CONFIG_COUNT=" + count);
  for (std::size_t n = 0; n < kPinnedGitConfig.size(); ++n) {
    out.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=" + std::string(kPinnedGitConfig[n].key));
    out.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + std::string(kPinnedGitConfig[n].value));
  }
  return out;
}

TEST_F(GitCommandTest, EveryRunGetsThePrefixTheEnvironmentAndNullInput) {
  // The identity comes by -c so that the commit does not need a configured user.
  testing::run_git(repo, {"-c", "user.name=A", "-c", "user.email=a@x", "commit", "-q", "--allow-empty", "-m", "one"});
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // status runs.
  std::ofstream(repo / "a.txt") << "a";
  auto status = command({"status", "--short", "--branch"});
  ASSERT_TRUE(status) << status.error().display();
  // The shown text has its inner line break joined into a space and the last one trimmed, while
  // the raw bytes keep both for callers that parse them.
  EXPECT_EQ(status->shown.stdout_text, "## main ?? a.txt");
  EXPECT_EQ(status->raw_stdout, "## main\n?? a.txt\n");
  const auto runs = testing::recorded_runs(log);
  ASSERT_EQ(runs.size(), 1U);
  auto expected = git_command_prefix(data / "git" / "empty-hooks");
  expected.insert(expected.end(), {"status", "--short", "--branch"});
  EXPECT_EQ(runs[0].argv, expected);
  // The shell the wrapper runs in adds PWD, SHLVL and "_" of its own, and
  // lists the variables in an order of its own.
  std::vector<std::string> seen;
  for (const auto& entry : runs[0].environment) {
    if (!entry.starts_with("PWD=") && !entry.starts_with("SHLVL=") && !entry.starts_with("_=")) seen.push_back(entry);
  }
  auto wanted = expected_environment("5");
  std::sort(seen.begin(), seen.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(seen, wanted);
  EXPECT_EQ(runs[0].stdin_target, "/dev/null");
  EXPECT_EQ(fs::status(data / "git" / "empty-hooks").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(GitCommandTest, TheAuthorizationGoesOnlyToTheOneRemoteAndIsRedacted) {
  service->tokens->tokens["git-1"] = "T0KEN";
  const std::string header = basic_authorization("x-access-token", "T0KEN");
  wipe_floor = header.size();
  wide_wipes = 0;
  const auto previous = common::crypto::set_wipe_observer(count_wide_wipes);
  // Asks Git to print the configured header back, so the secret really reaches the output and the
  // redaction has something to replace.
  auto shown = command({"config", "--get", "http.https://github.com/ada/demo.git.extraHeader"}, github(),
                       "https://github.com/ada/demo.git");
  // Restored before the first assertion, since a failing ASSERT leaves the function and would keep
  // the counter installed for later tests.
  common::crypto::set_wipe_observer(previous);
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->shown.stdout_text, "Authorization: [redacted]");
  // The header, the header's Base64 part and the environment's copies.
  EXPECT_GE(wide_wipes.load(), 3);
  const auto runs = testing::recorded_runs(log);
  ASSERT_EQ(runs.size(), 1U);
  const auto& environment = runs[0].environment;
  auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=6"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_5=http.https://github.com/ada/demo.git.extraHeader"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_5=Authorization: " + header));

  // Without both halves there is no header at all.
  auto lone = command({"status"}, github(), std::nullopt);
  ASSERT_TRUE(lone);
  auto bare = command({"status"}, std::nullopt, "https://github.com/ada/demo.git");
  ASSERT_TRUE(bare);
  const auto later = testing::recorded_runs(log);
  ASSERT_EQ(later.size(), 3U);
  // The log gathers runs over the whole test; index 0 is the linked run above, so the loop looks
  // at the two later ones.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_NE(std::find(later[i].environment.begin(), later[i].environment.end(), "GIT_CONFIG_COUNT=5"),
              later[i].environment.end());
  }
}

TEST_F(GitCommandTest, RefusalsBeforeAnythingRuns) {
  common::async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(command({"status"}, {}, {}, cancelled).error(), GitError::cancelled());
  // The hooks folder is made under data/git, so its absence shows that a cancelled call ends
  // before that folder is made.
  EXPECT_FALSE(fs::exists(data / "git"));
  EXPECT_EQ(command({"status"}, github(), "https://github.com/ada/demo.git").error().display(), kConfigureProviderText);
  // Stored now so that a missing token cannot be the reason for the next refusal, which has to
  // come from the URL's host.
  service->tokens->tokens["git-1"] = "T";
  EXPECT_EQ(command({"status"}, github(), "https://elsewhere.example/ada/demo.git").error().display(),
            "Use a clean HTTPS repository URL from the selected Git provider.");
  service->tokens->fail = true;
  EXPECT_EQ(command({"status"}, github(), "https://github.com/ada/demo.git").error().display(),
            "Unable to read Git credentials.");
  EXPECT_EQ(service->runner->runs(), 0);
  EXPECT_EQ(run(run_git_command(*service->service, scratch.path() / "gone", {"status"}, {}, {}, {})).error().display(),
            kProjectFolderUnavailableText);
}

TEST_F(GitCommandTest, AFailedCommandReportsItsRedactedErrorText) {
  // Two lines that hold the token and a URL with credentials. In the reported text the line break
  // and indent become one space, the token becomes the marker, and the URL loses "u:p@" and its
  // final slash.
  const auto failing = scratch.script("failing", "echo 'fatal: bad\n  token T0KEN at https://u:p@github.com/x/' >&2; exit 128");
  testing::TestService other(runtime.blocking_pool(), data, failing);
  other.tokens->tokens["git-1"] = "T0KEN";
  auto failed = run(run_git_command(*other.service, repo, {"fetch"}, github(), "https://github.com/ada/demo.git", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "fatal: bad token [redacted] at https://github.com/x");
  const auto silent = scratch.script("silent", "exit 1");
  testing::TestService quiet(runtime.blocking_pool(), data, silent);
  // With nothing on standard error the error text stays empty; the exit code is not turned into a
  // message.
  EXPECT_EQ(run(run_git_command(*quiet.service, repo, {"status"}, {}, {}, {})).error(), GitError::failed(""));
}

}  // namespace
}  // namespace brackmoor::git
