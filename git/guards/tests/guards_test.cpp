/*
 * Pins the limits and exact sentences of the text, branch, path and configuration checks. The
 * failure helpers reduce a result to "ok" or its sentence, so one comparison covers both outcomes.
 * Configuration listings are tested twice: with hand-written bytes for odd shapes, and with the
 * output of the installed git, which the parameterized tests run in a throwaway repository.
 */
#include "git/guards/guards.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace brackmoor::git {
namespace {

std::string failure(const GitStatus& status) { return status ? std::string("ok") : status.error().display(); }

template <class T>
std::string failure(const GitResult<T>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(GitPathRules, LexicalEdgeCases) {
  // Inner "." and empty pieces are dropped and "..." is an ordinary name. ".Git" passes because
  // project_path_names leaves that rule to check_file_paths.
  for (const char* path : {"a/./b", "a//b", "a/", "...", "a*", "src/.Git/config"}) {
    EXPECT_EQ(failure(project_path_names(path)), "ok") << path;
  }
  // A "." is refused at the start though dropped further in, ".." is refused even where "a/../b"
  // would stay inside, and "*" is refused alone though "a*" passes.
  for (const char* path : {"./a", "a/../b", "/a", "C:a", "a\\b", ":x", "..", ".", "*", "", "a/..", "//"}) {
    EXPECT_EQ(failure(project_path_names(path)), kExplicitPathsText) << path;
  }
  EXPECT_EQ(*project_path_names("a/./b//c/"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(GitPathRules, FileListsJudgeLimitsOnTheTrimmedCopyAndRefuseGitFolders) {
  EXPECT_EQ(failure(check_file_paths({" a.txt "})), "ok");
  EXPECT_EQ(failure(check_file_paths({"   "})), "Enter a valid file path.");
  EXPECT_EQ(failure(check_file_paths({"a\nb"})), "Enter a valid file path.");
  // The limit of 1000 bytes is inclusive.
  EXPECT_EQ(failure(check_file_paths({std::string(1000, 'a')})), "ok");
  EXPECT_EQ(failure(check_file_paths({std::string(1001, 'a')})), "Enter a valid file path.");
  EXPECT_EQ(failure(check_file_paths({})), kChooseFilesText);
  EXPECT_EQ(failure(check_file_paths(std::vector<std::string>(100, "a"))), "ok");
  // Duplicates are not merged before counting: 101 copies of "a" exceed the limit of 100.
  EXPECT_EQ(failure(check_file_paths(std::vector<std::string>(101, "a"))), kChooseFilesText);
  // The first path is acceptable, so the refusal must come from the second: one bad entry refuses
  // the whole list.
  for (const char* path : {"src/.Git/config", ".git", "a/.GIT"}) {
    EXPECT_EQ(failure(check_file_paths({"ok.txt", path})), kExplicitPathsText) << path;
  }
}

TEST(GitTextChecks, FormTextsAndBranchNames) {
  EXPECT_EQ(*check_git_text("  hi\tthere ", "commit message", 4000), "hi\tthere");
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the text would
  // end after "a".
  EXPECT_EQ(failure(check_git_text(std::string("a\0b", 3), "commit message", 4000)), "Enter a valid commit message.");
  EXPECT_EQ(failure(check_git_text("a\rb", "Git author name", 100)), "Enter a valid Git author name.");
  EXPECT_EQ(*check_branch_name("  main  "), "main");
  EXPECT_EQ(*check_branch_name("feature/login-2"), "feature/login-2");
  // Only the exact spelling "HEAD" is reserved.
  EXPECT_EQ(*check_branch_name("head"), "head");
  EXPECT_EQ(*check_branch_name("a..b"), "a..b");  // git's own check refuses it later
  for (const char* name : {"-x", "HEAD", "a b", "na\xC3\xAFve", "a~1", "a^", "a:b"}) {
    EXPECT_EQ(failure(check_branch_name(name)), kRegularBranchText) << name;
  }
  // The length is judged by the text rule, so 151 letters give its sentence and not
  // kRegularBranchText.
  EXPECT_EQ(failure(check_branch_name(std::string(151, 'a'))), "Enter a valid branch name.");
  EXPECT_EQ(failure(check_branch_name(std::string(150, 'a'))), "ok");
}

TEST(GitConfigListing, HandWrittenPieces) {
  using namespace std::string_literals;
  struct Case {
    std::string listing;
    std::string expected;
  };
  // An entry is a key, a line feed and a value, ended by NUL; the s suffix keeps the NULs inside
  // the literals. "core.bare" without a line feed is malformed, but with an empty value after one
  // it passes. The two mixed listings differ only in order, showing that the first failing entry
  // picks the sentence. A last entry without its NUL is still judged, as "core.askpass" shows.
  const Case cases[] = {
      {"user.name\nA\0core.bare\n\0"s, "ok"},
      {"Core.HooksPath\nx\0"s, kUnsafeConfigText},
      {"remote.Origin.PushURL\nx\0"s, kUnsafeConfigText},
      {"core.bare\0"s, kMalformedConfigText},
      {"user.name=x\0"s, "ok"},
      {"a b\0"s, "ok"},
      {"\nx\0"s, "ok"},
      {""s, "ok"},
      {"core.bare\0core.hookspath\nx\0"s, kMalformedConfigText},
      {"core.hookspath\nx\0core.bare\0"s, kUnsafeConfigText},
      {"user.name\nx"s, "ok"},
      {"core.askpass\nx"s, kUnsafeConfigText},
      {"include.path\n/x/a=b/c.cfg\0"s, kUnsafeConfigText},
  };
  for (const auto& item : cases) EXPECT_EQ(failure(check_repository_config(item.listing)), item.expected) << item.listing;
}

/// The listing git itself prints for one configured key.
class GitConfigListingTest : public ::testing::TestWithParam<std::pair<std::string, bool>> {
 protected:
  static std::string listing_with(const std::string& key, const std::string& value) {
    // The counter gives each call its own folder within the process, so no setting carries over
    // from one key to the next.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("git-guard-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(folder);
    // Shuts out the user's and the machine's own configuration. A shell assignment in front of a
    // command holds for that command alone, so it is repeated before each git.
    const std::string env = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 ";
    const std::string at = " -C '" + folder.string() + "' ";
    // Single quotes keep the shell from reading anything in the key or value, so neither may
    // contain one. With --no-includes, git lists include.path without following it.
    std::string command = env + "git" + at + "init -q && " + env + "git" + at + "config --local '" + key + "' '" +
                          value + "' && " + env + "git" + at + "config --local --no-includes --null --list";
    std::string out;
    // If the pipe cannot be opened, the listing stays empty and the caller's search for a NUL
    // fails the test.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
      ::pclose(pipe);
    }
    std::filesystem::remove_all(folder);
    return out;
  }
  static inline int counter_ = 0;
};

TEST_P(GitConfigListingTest, RealListings) {
  const auto& [key, unsafe] = GetParam();
  // Keys git reads itself at start need a value it accepts.
  const bool boolean = key == "core.bare" || key == "extensions.worktreeConfig";
  // The general value contains "=" to show that one inside a value does not disturb how the key is
  // read.
  const std::string listing = listing_with(key, boolean ? "true" : key == "core.worktree" ? "." : "/x/a=b/c.cfg");
  // An empty listing passes the check as "ok", so without this a failed git command would look
  // like success for the keys expected to pass.
  ASSERT_NE(listing.find('\0'), std::string::npos) << key;
  // The listing also holds the entries git init writes itself, so a key expected to pass shows
  // that those are accepted too.
  EXPECT_EQ(failure(check_repository_config(listing)), unsafe ? kUnsafeConfigText : "ok") << key;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, GitConfigListingTest,
    ::testing::ValuesIn(std::vector<std::pair<std::string, bool>>{
        {"include.path", true}, {"includeIf.gitdir:/x/.path", true},
        {"core.askPass", true}, {"core.pager", true}, {"core.worktree", true}, {"core.fsmonitor", true},
        {"core.hooksPath", true}, {"core.sshCommand", true}, {"core.alternateRefsCommand", true},
        {"tag.gpgSign", true}, {"commit.gpgSign", true}, {"submodule.recurse", true},
        {"extensions.partialClone", true}, {"extensions.worktreeConfig", true}, {"push.recurseSubmodules", true},
        {"pager.log", true}, {"filter.lfs.clean", true}, {"credential.helper", true}, {"gpg.program", true},
        {"url.https://x/.insteadOf", true}, {"url.https://x/.pushInsteadOf", true}, {"remote.origin.pushurl", true},
        {"remote.origin.proxy", true}, {"remote.proxy", true}, {"remote.origin.uploadpack", true},
        {"remote.origin.receivepack", true}, {"remote.origin.vcs", true}, {"remote.origin.mirror", true},
        {"http.proxy", true}, {"http.https://h/.extraHeader", true}, {"http.https://h/.sslVerify", true},
        {"http.sslVerify", true}, {"http.https://h/.sslCAInfo", true}, {"http.sslCAPath", true},
        {"http.https://h/.sslCert", true}, {"http.sslKey", true}, {"http.https://h/.cookieFile", true},
        {"http.curloptResolve", true}, {"diff.external", true}, {"diff.c.textconv", true},
        {"merge.ours.driver", true}, {"submodule.x.update", true}, {"remote.origin.url", false},
        {"user.name", false}, {"core.bare", false}, {"https.proxy", false}, {"http.postBuffer", false}}));

// The length 25 counts both NULs: 20 bytes up to and including the first, then "flag" and its own.
// The first entry is well formed, so the refusal comes from "flag".
TEST(GitConfigListing, ValuelessKeysFromGitItself) {
  // `git config --null` writes a key without a value as the key alone.
  EXPECT_EQ(failure(check_repository_config(std::string("core.filemode\nfalse\0flag\0", 25))), kMalformedConfigText);
}

}  // namespace
}  // namespace brackmoor::git
