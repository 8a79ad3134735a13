/*
 * Checks the helpers around a git run: the environment and leading arguments the child gets, how
 * its output is cut and stripped of secrets, and how small replies and the program path are read.
 * Exact lists are compared, so adding or reordering a setting means changing the counts and
 * indexes here.
 */
#include "git/process/git_command.h"
#include "git/process/git_environment.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace brackmoor::git {
namespace {

std::vector<std::string> names_of(const GitEnvironment& environment) {
  std::vector<std::string> names;
  for (const auto& entry : environment.entries()) names.push_back(entry.first);
  return names;
}

TEST(GitChildEnvironment, KeptVariablesThenTheFixedNineThenThe36) {
  // Only PATH and TMP survive. Path fails because names are matched by case, and TMPDIR, whose
  // value holds a byte that is not UTF-8, is dropped too.
  const char* source[] = {"HTTPS_PROXY=http://proxy", "Path=/wrong", "TMPDIR=/t\xFF", "PATH=/usr/bin:/bin",
                          "HOME=/root", "TMP=/tmp", "GIT_DIR=/elsewhere", nullptr};
  const GitEnvironment environment = git_child_environment(source);
  std::vector<std::string> expected = {"PATH",
                                       "TMP",
                                       "GIT_TERMINAL_PROMPT",
                                       "GIT_OPTIONAL_LOCKS",
                                       "GIT_LFS_SKIP_SMUDGE",
                                       "GIT_NO_LAZY_FETCH",
                                       "GIT_PAGER",
                                       "GIT_ATTR_NOSYSTEM",
                                       "GIT_CONFIG_NOSYSTEM",
                                       "GIT_CONFIG_GLOBAL",
                                       "GIT_CONFIG_COUNT"};
  // Git reads the pairs numbered 0 to GIT_CONFIG_COUNT minus 1, so 18 pairs end at 17 and add 36
  // names to the 11 above.
  for (int n = 0; n < 18; ++n) {
    expected.push_back("GIT_CONFIG_KEY_" + std::to_string(n));
    expected.push_back("GIT_CONFIG_VALUE_" + std::to_string(n));
  }
  EXPECT_EQ(names_of(environment), expected);
  EXPECT_EQ(*environment.find("PATH"), "/usr/bin:/bin");
  EXPECT_EQ(*environment.find("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(*environment.find("GIT_CONFIG_COUNT"), "18");
  EXPECT_EQ(*environment.find("GIT_CONFIG_KEY_3"), "core.hooksPath");
  EXPECT_EQ(*environment.find("GIT_CONFIG_VALUE_3"), "");
  EXPECT_EQ(*environment.find("GIT_CONFIG_KEY_17"), "maintenance.auto");
  EXPECT_EQ(*environment.find("GIT_CONFIG_VALUE_13"), "always");
}

TEST(GitCommandPrefix, FortyTwoArgumentsWithTheHooksFolderLast) {
  const auto prefix = git_command_prefix("/d/git/empty-hooks");
  // Two switches, then 20 pairs of -c and a setting: 2 + 2 * 20 = 42. Pair k, counted from 0, has
  // its setting at index 3 + 2k, so the hooks folder fills pairs 18 and 19.
  ASSERT_EQ(prefix.size(), 42U);
  EXPECT_EQ(prefix[0], "--no-pager");
  EXPECT_EQ(prefix[1], "--literal-pathspecs");
  EXPECT_EQ(prefix[2], "-c");
  EXPECT_EQ(prefix[3], "http.sslVerify=true");
  EXPECT_EQ(prefix[7], "http.proxy=");
  EXPECT_EQ(prefix[37], "maintenance.auto=false");
  EXPECT_EQ(prefix[38], "-c");
  EXPECT_EQ(prefix[39], "core.hooksPath=/d/git/empty-hooks");
  EXPECT_EQ(prefix[41], "init.templateDir=/d/git/empty-hooks");
}

TEST(GitOutputCap, CutsAtACharacterBoundary) {
  EXPECT_EQ(truncate_git_output(std::string(60'000, 'a'), 60'000), std::string(60'000, 'a'));
  const std::string four_byte = "\xF0\x9F\x98\x80";
  // A cut at 60,000 would split off the fourth byte of the last character. It moves back to
  // 59,997, and the marker is added on top of the cap.
  const std::string text = std::string(59'997, 'a') + four_byte;  // bytes 59,997 to 60,000
  ASSERT_EQ(text.size(), 60'001U);
  EXPECT_EQ(truncate_git_output(text, 60'000), std::string(59'997, 'a') + "\u2026[truncated]");
  EXPECT_EQ(truncate_git_output("x", 0), "\u2026[truncated]");
}

TEST(GitOutputRedaction, SecretsThenWhiteSpaceThenCredentials) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // The third case depends on order: replacing dG9r before Basic dG9r would leave the word Basic
  // behind. An empty secret must be skipped, since it matches everywhere. An @ inside the path is
  // no credential.
  const Case cases[] = {
      {"a\r\nb\tc\n\n d ", {}, "a b c d"},
      {" \n\t ", {}, ""},
      {"tok Basic dG9r dG9r", {"tok", "Basic dG9r", "dG9r"}, "[redacted] [redacted] [redacted]"},
      {"tok", {"", "tok"}, "[redacted]"},
      {"see https://u:p@host.x/a/b/ now", {}, "see https://host.x/a/b now"},
      {"https://host.x/p@x//", {}, "https://host.x/p@x"},
      {"HTTPS://u:p@host.x/", {}, "HTTPS://u:p@host.x/"},
      {"https://@@", {}, "https://@@"},
      {"a\xE2\x80\x83" "b\xC2\xA0" "c", {}, "a b c"},
  };
  for (const auto& item : cases) {
    std::string text = item.text;
    redact_git_output(text, item.secrets);
    EXPECT_EQ(text, item.expected) << item.text;
  }
}

TEST(GitOutputRedaction, TheCutJoinsOnlyWhatCanBeShownAndAgreesWithTheWholeJoin) {
  const std::string four = "\xF0\x9F\x98\x80";
  const std::vector<std::string> secrets = {"s3cret"};
  // In the fifth text 70,000 spaces shrink to one, so bytes far past the cap still show. In the
  // first the cap falls inside the replacement: 59,990 + 1 space + 9 bytes of [redacted] = 60,000.
  const std::vector<std::string> texts = {
      std::string(59'990, 'a') + " \n\t s3cret tail",
      std::string(59'997, 'a') + four + "b",
      std::string(60'000, 'a'),
      std::string(59'999, 'a') + "  b",
      "s3cr" + std::string(70'000, ' ') + "et https://u:p@h.x/r/ " + std::string(65'000, 'z'),
      std::string(30'000, 'w') + " https://u:p@host.example/a/b/ " + std::string(40'000, 'q'),
      "short s3cret text",
  };
  for (const auto& text : texts) {
    std::string whole = text;
    redact_git_output(whole, secrets);
    EXPECT_EQ(redact_and_cut_git_output(text, secrets, kGitOutputCap), truncate_git_output(whole, kGitOutputCap))
        << text.substr(0, 40);
  }
}

TEST(GitOutputLines, TrimmedNonEmptyLines) {
  EXPECT_EQ(*nonempty_output_lines("  a  \r\n\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(nonempty_output_lines(" \n\r\n ").error().display(), kNoProviderUrlText);
  EXPECT_EQ(json_text_field(boost::json::parse(R"({"a":"x","n":1})"), "a"), "x");
  EXPECT_EQ(json_text_field(boost::json::parse(R"({"a":"x","n":1})"), "n"), "");
  EXPECT_EQ(json_text_field(boost::json::parse(R"([1])"), "a"), "");
}

TEST(GitProgramSearch, FirstRealExecutableFile) {
  // Neither entry supplies the program, one being relative and the other holding none, so the
  // search must go on to other folders.
  auto found = find_git_program(std::optional<std::string_view>("relative:/nowhere"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::filesystem::canonical("/usr/bin/git"));
}

}  // namespace
}  // namespace brackmoor::git
