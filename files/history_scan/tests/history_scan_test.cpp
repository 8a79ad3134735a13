// The source capture against git 2.39: random trees with .gitignore files at
// several depths give exactly the files `git ls-files -o --exclude-standard`
// lists, and a table of the exclusions, limits and unreadable entries.
#include "files/history_scan/gitignore_rules.h"
#include "files/history_scan/history_scan.h"

#include "common/os/tests/temp_dir.h"
#include "files/diff/tests/support/external_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

namespace fs = std::filesystem;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::program_output;
using testing::run_program;

constexpr ScanLimits kRoomy{.max_file_bytes = 1'000'000, .max_total_bytes = 20'000'000, .max_files = 3'000,
                            .max_seconds = 5, .include_build_output = false};

std::set<std::string> captured(const ScanResult& result) {
  std::set<std::string> paths;
  for (const auto& [path, file] : result.files) paths.insert(path);
  return paths;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  write_plain(file, bytes);
}

std::vector<std::string> git_in(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> argv{"env", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1", "git", "-C",
                                repo.string(), "-c", "core.excludesFile=/dev/null", "-c", "core.quotePath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Pattern lines the random .gitignore files are drawn from: globs, "**",
// negation, anchoring, trailing "/", "\#", trailing spaces (escaped or not).
const std::vector<std::string> kPatternPool = {
    "*.log",   "!keep.log", "/a*",      "**/tmp",  "d1/",      "d*/",     "\\#hash", "b.txt  ",  "sp\\ ",
    "[ab]*.md", "[!x]?.c",  "a/**/c.c", "d2/**",   "*/c.c",    "?.md",    "!d1",     "# comment", "",
    "**/d3/",  "x*y",       "!/a.md",   "[a-c].txt", "d2/*.txt", "!*.txt", "e[[:digit:]].c", "/d1/d2",
    "**",      "!**/",      "\\!bang",  "*.[ch]",   "**/b*/**"};
const std::vector<std::string> kFileNames = {"a.log", "keep.log", "a.md",  "b.md",  "x1.c", "y2.c", "c.c",
                                             "b.txt", "a.txt",    "#hash", "sp ",   "x_y",  "!bang", "e7.c",
                                             "q.h"};
const std::vector<std::string> kFolderNames = {"d1", "d2", "d3", "tmp", "a", "b1"};

void grow_tree(std::mt19937& random, const fs::path& folder, int depth) {
  fs::create_directories(folder);
  std::uniform_int_distribution<int> coin(0, 9);
  for (const std::string& name : kFileNames) {
    if (coin(random) < 4) write_plain(folder / name, name);
  }
  if (coin(random) < 6) {
    std::string text;
    const bool crlf = coin(random) < 3;
    for (int line = coin(random) % 6; line >= 0; --line) {
      text += kPatternPool[std::uniform_int_distribution<std::size_t>(0, kPatternPool.size() - 1)(random)];
      text += crlf ? "\r\n" : "\n";
    }
    write_plain(folder / ".gitignore", text);
  }
  if (depth >= 3) return;
  for (const std::string& name : kFolderNames) {
    if (coin(random) < 3) grow_tree(random, folder / name, depth + 1);
  }
}

TEST(HistoryScan, RandomTreesCaptureWhatGitListsAsUntrackedAndNotIgnored) {
  std::mt19937 random(20261218);
  for (int round = 0; round < 40; ++round) {
    TempDir scratch;
    const fs::path repo = scratch / "repo";
    grow_tree(random, repo, 0);
    program_output(git_in(repo, {"init", "-q"}));
    write_plain(repo / ".git" / "info" / "exclude", "");
    const ScanResult result = scan_history_tree(repo.string(), kRoomy);
    EXPECT_TRUE(result.complete);
    const std::set<std::string> listed =
        lines_of(program_output(git_in(repo, {"ls-files", "-o", "--exclude-standard"})));
    if (captured(result) != listed) {
      std::string all;
      for (const auto& entry : fs::recursive_directory_iterator(repo)) {
        const std::string relative = fs::relative(entry.path(), repo).string();
        if (!relative.starts_with(".git/") && relative != ".git") all += relative + "\n";
      }
      ADD_FAILURE() << "round " << round << "\n"
                    << program_output(git_in(repo, {"check-ignore", "-v", "-n", "--no-index", "--stdin"}), all);
    }
  }
}

TEST(HistoryScan, WildmatchFollowsGitsPathnameRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  for (const Case& c : {Case{"*.log", "a.log", true}, Case{"*.log", "d/a.log", false}, Case{"**/x", "x", true},
                        Case{"**/x", "a/b/x", true}, Case{"a/**/b", "a/b", true}, Case{"a/**/b", "a/x/y/b", true},
                        Case{"a/**", "a/x/y", true}, Case{"a**b", "axb", true}, Case{"a**b", "a/b", false},
                        Case{"[!a]x", "bx", true}, Case{"[^a]x", "ax", false}, Case{"[]]", "]", true},
                        Case{"[a-]", "-", true}, Case{"\\#x", "#x", true}, Case{"[[:digit:]]", "7", true},
                        Case{"[[:nope:]]", "n", false}, Case{"?", "/", false}, Case{"*/c", "a/c", true}}) {
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
}

TEST(HistoryScan, ExclusionsAndLimitsAsATable) {
  TempDir scratch;
  const fs::path root = scratch / "p";
  put(root / ".gitignore", "*.log\n");
  put(root / "app.log", "x");
  put(root / "sub" / ".gitignore", "!keep.log\n");
  put(root / "sub" / "keep.log", "k");
  put(root / "sub" / "other.log", "o");
  put(root / "node_modules" / "x.js", "x");
  put(root / "Target" / "t.rs", "t");
  put(root / "build" / "out.o", "o");
  put(root / ".env.production", "SECRET=1");
  put(root / "server.PEM", "pem");
  put(root / "release.keystore", "k");
  put(root / "id_rsa.pub", "ssh-ed25519 AAAA");
  put(root / "run.sh", "#!/bin/sh\n");
  ::chmod((root / "run.sh").c_str(), 0755);
  fs::create_symlink("run.sh", root / "ignored.log");

  ScanResult plain = scan_history_tree(root.string(), kRoomy);
  EXPECT_TRUE(plain.complete) << "an ignored link leaves the capture complete";
  EXPECT_EQ(captured(plain), (std::set<std::string>{".gitignore", "id_rsa.pub", "run.sh", "sub/.gitignore",
                                                    "sub/keep.log"}));
  EXPECT_TRUE(plain.files["run.sh"].executable);
  EXPECT_FALSE(plain.files["id_rsa.pub"].executable);

  ScanLimits with_build = kRoomy;
  with_build.include_build_output = true;
  EXPECT_TRUE(captured(scan_history_tree(root.string(), with_build)).contains("build/out.o"));
  EXPECT_EQ(scan_history_tree(root.string(), kRoomy).files.size(), plain.files.size()) << "two scans agree";
}

TEST(HistoryScan, WhatCannotBeTakenOnlyLowersComplete) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    ScanLimits limits;
    std::set<std::string> taken;
  };
  ScanLimits three = kRoomy;
  three.max_files = 3;
  ScanLimits small = kRoomy;
  small.max_file_bytes = 4;
  const auto five = [](const fs::path& root) {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) put(root / name, "1");
  };
  const std::vector<Case> cases = {
      {"a link", [](const fs::path& root) {
         put(root / "a", "a");
         fs::create_symlink("a", root / "l");
       }, kRoomy, {"a"}},
      {"a FIFO is answered at once", [](const fs::path& root) {
         put(root / "a", "a");
         ASSERT_EQ(::mkfifo((root / "f").c_str(), 0600), 0);
       }, kRoomy, {"a"}},
      {"max_files 3", five, three, {"a.txt", "b.txt", "c.txt"}},
      {"one byte over the file limit", [](const fs::path& root) {
         put(root / "four", "1234");
         put(root / "five", "12345");
       }, small, {"four"}},
      {"a .gitignore that is not UTF-8", [](const fs::path& root) {
         put(root / "a", "a");
         put(root / "d" / ".gitignore", "\xff\n");
         put(root / "d" / "e" / "f", "f");
       }, kRoomy, {"a"}},
      {"an unclosed bracket", [](const fs::path& root) {
         put(root / "a", "a");
         put(root / "d" / ".gitignore", "[ab\n");
         put(root / "d" / "f", "f");
       }, kRoomy, {"a"}},
      {"a trailing backslash", [](const fs::path& root) {
         put(root / "d" / ".gitignore", "x\\\n");
         put(root / "d" / "f", "f");
       }, kRoomy, {}},
      {"depth 65", [](const fs::path& root) {
         fs::path deep = root;
         for (int depth = 0; depth < 65; ++depth) deep /= "d";
         put(deep / "f", "f");
         put(root / "a", "a");
       }, kRoomy, {"a"}},
      {"10,001 entries", [](const fs::path& root) {
         fs::create_directories(root / "many");
         for (int i = 0; i < 10'001; ++i) write_plain(root / "many" / ("f" + std::to_string(10'000 + i)), "");
       }, [] { ScanLimits l = kRoomy; l.max_files = 20'000; return l; }(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    const fs::path root = scratch / "p";
    fs::create_directories(root);
    c.make(root);
    const ScanResult result = scan_history_tree(root.string(), c.limits);
    EXPECT_FALSE(result.complete);
    if (std::string_view(c.name) == "10,001 entries") {
      // Which one is left out is the file system's listing order.
      EXPECT_EQ(result.files.size(), 10'000u);
    } else {
      EXPECT_EQ(captured(result), c.taken);
    }
  }
}

TEST(HistoryScan, TheTimeBudgetAndAMissingFolder) {
  TempDir scratch;
  put(scratch / "p" / "a", "a");
  put(scratch / "p" / "b", "b");
  auto now = std::chrono::steady_clock::time_point();
  int reads = 0;
  // Time moves six seconds on the third look at the clock.
  const ScanClock clock = [&] { return now + std::chrono::seconds(++reads >= 4 ? 6 : 0); };
  const ScanResult late = scan_history_tree((scratch / "p").string(), kRoomy, clock);
  EXPECT_FALSE(late.complete);
  EXPECT_LT(late.files.size(), 2u);
  const ScanResult missing = scan_history_tree((scratch / "none").string(), kRoomy);
  EXPECT_FALSE(missing.complete);
  EXPECT_TRUE(missing.files.empty());
}

TEST(HistoryScan, PrivateKeysFromRealToolsStayOut) {
  TempDir scratch;
  const fs::path keys = scratch / "keys";
  fs::create_directories(keys);
  program_output({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "note1").string()});
  program_output({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (keys / "note2").string()});
  program_output({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-aes256", "-pass",
                  "pass:secret", "-out", (keys / "note3").string()});
  program_output({"openssl", "genrsa", "-traditional", "-out", (keys / "note4").string(), "1024"});
  program_output({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (keys / "note5").string()});
  // A Proc-Type header follows the marker of an encrypted traditional key:
  // not detected, so taken.
  program_output({"openssl", "genrsa", "-traditional", "-aes256", "-passout", "pass:secret", "-out",
                  (keys / "note6").string(), "1024"});
  put(keys / "short", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAAAAAAAAAAAAAAAAA\n");
  put(keys / "spaced", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAAA\n");
  put(keys / "last", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  const ScanResult result = scan_history_tree(keys.string(), kRoomy);
  EXPECT_TRUE(result.complete);
  EXPECT_EQ(captured(result), (std::set<std::string>{"last", "note1.pub", "note6", "short", "spaced"}));
}

}  // namespace
}  // namespace brackmoor::files
