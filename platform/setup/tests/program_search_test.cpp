// Where the programs are looked for and which files count as programs,
// over a scratch folder of real files and links.
#include "platform/setup/program_search.h"

#include "platform/setup/tests/support/setup_test_support.h"

#include <gtest/gtest.h>

namespace brackmoor::platform {
namespace {

namespace fs = std::filesystem;

// Builds on SetupTest for the scratch folder: program() and file() write real files there and
// return their paths, while at() only names a place. Path order and file modes are thus tested on
// the real file system.
class ProgramSearchTest : public testing::SetupTest {};

TEST_F(ProgramSearchTest, PathEntries) {
  // The relative and the empty entry are dropped, and "/c/" keeps its slash, since fs::path
  // compares "/c/" and "/c" as different.
  EXPECT_EQ(path_entries("/a:relative::/b:/c/"), (std::vector<fs::path>{"/a", "/b", "/c/"}));
  EXPECT_EQ(path_entries(""), std::vector<fs::path>{});
  // Only the first 32 entries are looked at, relative ones among them.
  std::string many = "relative";
  // With "relative" in front the text has 40 entries. The first 32 are "relative" and /p1 to /p31;
  // dropping the relative one leaves 31, the last being /p31.
  for (int i = 1; i < 40; ++i) many += ":/p" + std::to_string(i);
  const auto entries = path_entries(many);
  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(entries.back(), fs::path("/p31"));
}

TEST_F(ProgramSearchTest, CandidatesInTheirOrder) {
  SetupContext context;
  context.home = "/home/u";
  context.path = "/opt/bin:tools:/usr/bin";
  // Each provider gives its id, protocol, location and command. "other" with protocol "codex"
  // matches Codex too, but comes after the entry that matches by id, so /second/codex must not
  // appear in the list.
  context.providers = {{"ollama", std::nullopt, std::nullopt, fs::path("/x/ollama")},
                       {"codex", std::nullopt, std::nullopt, fs::path("/opt/codex/bin/codex")},
                       {"other", "codex", std::nullopt, fs::path("/second/codex")},
                       {"claude-code", std::nullopt, std::nullopt, std::nullopt},
                       {"other", "claude-native", std::nullopt, fs::path("/second/claude")}};
  context.claude_candidates = {"/extra/claude"};
  // The provider's command leads, then come the home folder, /usr/local/bin and the PATH folders.
  // "tools" is relative and adds nothing.
  EXPECT_EQ(cli_candidates(context, true),
            (std::vector<fs::path>{"/opt/codex/bin/codex", "/home/u/.local/bin/codex", "/usr/local/bin/codex",
                                   "/opt/bin/codex", "/usr/bin/codex"}));
  // Only the first matching provider is looked at, and it has no command.
  EXPECT_EQ(cli_candidates(context, false),
            (std::vector<fs::path>{"/extra/claude", "/home/u/.local/bin/claude", "/home/u/.claude/local/claude",
                                   "/usr/local/bin/claude", "/opt/bin/claude", "/usr/bin/claude"}));
  // Without HOME the candidates built on it are left out.
  context.home.clear();
  context.providers.clear();
  EXPECT_EQ(cli_candidates(context, false),
            (std::vector<fs::path>{"/extra/claude", "/usr/local/bin/claude", "/opt/bin/claude", "/usr/bin/claude"}));
  // At most 64 extra candidates.
  context.codex_candidates.assign(70, "/many/codex");
  // 64 of the 70 extras, /usr/local/bin/codex and the two absolute PATH folders make 67. The
  // extras are all the same path, so copies are not removed at this stage.
  EXPECT_EQ(cli_candidates(context, true).size(), 64u + 1u + 2u);
}

TEST_F(ProgramSearchTest, ResolvingCandidates) {
  // The first folder holds only a program of another name, so the search has to go on to the
  // second and stop before the third.
  program("first/other", "true");
  const auto second = program("second/codex", "true");
  program("third/codex", "true");
  const std::string path_text = at("first").string() + ":" + at("second").string() + ":" + at("third").string();
  // An absolute candidate comes back as given, whether or not the file exists, and only a bare
  // name is looked up in PATH. A control character rules out even an absolute path. The "\x7f"
  // literal is split because the hex escape would otherwise take in the "de" after it.
  const std::vector<std::pair<fs::path, std::optional<fs::path>>> cases = {
      {"/any/absolute/codex", fs::path("/any/absolute/codex")},
      {"codex", second},
      {"missing", std::nullopt},
      {"bin/codex", std::nullopt},
      {"", std::nullopt},
      {"/bin/co\ndex", std::nullopt},
      {"co\x7f"
       "dex",
       std::nullopt},
  };
  for (const auto& [candidate, expected] : cases) {
    SCOPED_TRACE(candidate.string());
    EXPECT_EQ(resolve_cli_candidate(candidate, path_text), expected);
  }
}

TEST_F(ProgramSearchTest, LaunchableExecutables) {
  const auto executable = program("bin/codex", "true");
  const auto plain = file("bin/plain", "not a program");
  // Links are judged by their target: this one leads to a program and counts, the next leads to a
  // plain file and does not.
  fs::create_symlink(executable, at("bin/link"));
  fs::create_symlink(plain, at("bin/plain-link"));
  fs::create_symlink(at("bin/nowhere"), at("bin/dangling"));
  std::filesystem::create_directories(at("bin/folder"));
  // The folder carries execute bits, so a check of the mode alone would accept it.
  std::filesystem::permissions(at("bin/folder"), fs::perms(0755));
  const std::vector<std::pair<fs::path, bool>> cases = {
      {executable, true},
      {at("bin/link"), true},
      {plain, false},
      {at("bin/plain-link"), false},
      {at("bin/dangling"), false},
      {at("bin/folder"), false},
      {at("bin/missing"), false},
      {"bin/codex", false},
  };
  for (const auto& [path, launchable] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(is_launchable_executable(path), launchable);
  }
}

}  // namespace
}  // namespace brackmoor::platform
