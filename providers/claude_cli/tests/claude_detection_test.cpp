/*
 * Pins down how a configured path, HOME and PATH lead to a detection result. Table tests cover the
 * pure steps on their own: path check, candidate order, version text and JSON. The fixture tests
 * then run the whole chain on real scripts, where a candidate's exit code and output decide
 * whether it counts. A refused path or a cancellation comes back as an error; a program that is
 * not found is a normal result with `available` false, except in the task form.
 */
#include "providers/claude_cli/claude_detection.h"

#include "common/async/strand.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "providers/claude_cli/tests/support/probe_scripts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using DetectionResult = std::expected<ClaudeDetection, ProviderError>;
using testing::ScratchFolder;

std::string current_folder() { return fs::current_path().string(); }

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct PathCase {
  std::string name;
  std::string path;
  std::expected<std::string, std::string> expected;
};

// Two refusals are told apart. Text that is blank, longer than 4096 bytes or holds a line feed,
// carriage return or NUL gives kChooseClaudeExecutableText; a usable path whose last name is not
// an accepted one gives kNotClaudeExecutableText. Accepted paths come back as written, without
// ".." or a trailing slash being resolved.
TEST(ClaudeExecutablePathTest, OnlyAnExecutableNamedClaudeIsTakenAndMadeAbsolute) {
  // One slash, 4088 letters and the 7 bytes of "/claude" make 4096, the longest path accepted. The
  // row that adds a slash has 4097 and fails on length alone.
  const std::string long_folder = "/" + std::string(4'096 - 8, 'a') + "/claude";
  ASSERT_EQ(long_folder.size(), 4'096U);
  // The NUL row gives its length, 10, because a string built from the bare literal would stop at
  // "/x" and test the name check instead.
  const PathCase cases[] = {
      {"absolute", "/opt/tools/claude", "/opt/tools/claude"},
      {"relative, against the current folder", "bin/claude", current_folder() + "/bin/claude"},
      {"the name in any case", "Claude.EXE", current_folder() + "/Claude.EXE"},
      {"the npm script name", "/n/claude.cmd", "/n/claude.cmd"},
      {"a link's own name counts, not its target's", "/usr/bin/../lib/claude", "/usr/bin/../lib/claude"},
      {"a trailing slash", "/x/claude/", "/x/claude/"},
      {"exactly 4096 bytes", long_folder, long_folder},
      {"one byte more", long_folder + "/", std::unexpected(kChooseClaudeExecutableText)},
      {"blank", " \t ", std::unexpected(kChooseClaudeExecutableText)},
      {"empty", "", std::unexpected(kChooseClaudeExecutableText)},
      {"a line feed", "/x\n/claude", std::unexpected(kChooseClaudeExecutableText)},
      {"a carriage return", "/x/claude\r", std::unexpected(kChooseClaudeExecutableText)},
      {"a NUL", std::string("/x\0/claude", 10), std::unexpected(kChooseClaudeExecutableText)},
      {"another program", "/usr/bin/node", std::unexpected(kNotClaudeExecutableText)},
      {"a shell", "/bin/sh", std::unexpected(kNotClaudeExecutableText)},
      {"a name that only starts like it", "/x/claude-code", std::unexpected(kNotClaudeExecutableText)},
      {"the root", "/", std::unexpected(kNotClaudeExecutableText)},
      {"a parent folder", "/x/claude/..", std::unexpected(kNotClaudeExecutableText)},
      {"a name that is not text", "/x/claude\xff", std::unexpected(kNotClaudeExecutableText)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_claude_executable_path(row.path), row.expected);
  }
}

struct CandidateCase {
  std::string name;
  std::optional<std::string> configured;
  ClaudeSearchEnvironment environment;
  std::expected<std::vector<std::string>, std::string> expected;
};

// A configured path yields a list of exactly one or a refusal. Only a missing or blank one starts
// the search, in the order HOME, the two fixed folders, then PATH from left to right.
TEST(ClaudeCandidatesTest, AConfiguredPathStandsAloneElseTheFixedPlacesThenPath) {
  using Paths = std::vector<std::string>;
  // ":bin::./x:/a:" splits into six entries, of which only /a is absolute and stays. Duplicates
  // keep their first position: in the last row /a, /a/ and /a// are one folder and two more
  // entries repeat the fixed places, so six entries add only /a/claude and /b/claude.
  const CandidateCase cases[] = {
      {"configured", "/c/claude", {"/h", "/a"}, Paths{"/c/claude"}},
      {"configured and refused", "/usr/bin/node", {"/h", "/a"}, std::unexpected(kNotClaudeExecutableText)},
      {"no configured path",
       std::nullopt,
       {"/h", "/a:/b"},
       Paths{"/h/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/a/claude", "/b/claude"}},
      {"a blank configured path searches", "   ", {"/h/", std::nullopt},
       Paths{"/h/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude"}},
      {"HOME unset", std::nullopt, {std::nullopt, "/a"},
       Paths{"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/a/claude"}},
      {"HOME relative", std::nullopt, {"home/me", "/a"},
       Paths{"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/a/claude"}},
      {"HOME empty", std::nullopt, {"", std::nullopt}, Paths{"/opt/homebrew/bin/claude", "/usr/local/bin/claude"}},
      {"empty and relative PATH entries skipped", std::nullopt, {std::nullopt, ":bin::./x:/a:"},
       Paths{"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/a/claude"}},
      {"each path once, compared by components",
       std::nullopt,
       {"/usr/local", "/a:/a/:/a//:/usr/local/bin:/opt/homebrew/bin/:/b"},
       Paths{"/usr/local/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/a/claude",
             "/b/claude"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(claude_cli_candidates(row.configured, row.environment), row.expected);
  }
}

TEST(ClaudeVersionTextTest, TheAnswerIsCleanedCutAndCheckedForAVersion) {
  // Only complete escape sequences go: the unfinished "ESC[12" stays, and of two ESC bytes in a
  // row the first is kept. The cut counts 160 characters, not bytes: 200 two-byte letters keep 160
  // of them, and 20 letters with 100 replaced bytes stay whole, being 120 characters in 320 bytes.
  const std::pair<std::string, std::string> cleaned[] = {
      {"2.1.3 (Claude Code)\n", "2.1.3 (Claude Code)"},
      {"\x1b[1m2.1.3\x1b[0m (Claude Code)\x1b[38;5;1m", "2.1.3 (Claude Code)"},
      {"\x1b\x1b[1m2.1.3", "\x1b" "2.1.3"},
      {"\x1b[12", "\x1b[12"},
      {" \t\u00a0 2.1.3 \r\n", "2.1.3"},
      {"2.1.3 \xff", "2.1.3 \xef\xbf\xbd"},
      {std::string(200, 'x'), std::string(160, 'x')},
      {" " + std::string(20, 'x') + std::string(100, '\xc3'), std::string(20, 'x') + repeated("\xef\xbf\xbd", 100)},
      {repeated("\xc3\xa9", 200), repeated("\xc3\xa9", 160)},
  };
  for (const auto& [output, expected] : cleaned) {
    SCOPED_TRACE(output);
    EXPECT_EQ(clean_cli_version(output), expected);
  }

  // The text must start with digits, a dot, digits and a second dot; what follows is free, so
  // "2.1." and "10.20.x" pass. Digits outside ASCII do not count.
  const std::pair<std::string, bool> versions[] = {
      {"2.1.3 (Claude Code)", true}, {"2.1.", true},           {"10.20.x", true},
      {"0.0.0.0", true},             {"2.1 (Claude Code)", false}, {"version 2.1.3", false},
      {".1.3", false},               {"2..3", false},          {"2.1a.3", false},
      {"", false},                   {"٢.١.٣", false},
  };
  for (const auto& [text, expected] : versions) {
    SCOPED_TRACE(text);
    EXPECT_EQ(looks_like_cli_version(text), expected);
  }
}

TEST(ClaudeDetectionJsonTest, MembersInTheirOrderWithNullVersionAndOptionalLink) {
  const ClaudeDetection found{true, "/x/claude", "2.1.3 (Claude Code)", kClaudeFoundText, std::nullopt};
  // The raw string needs the `json` delimiter because the version ends in a parenthesis and a
  // quote, which would close a plain raw string early. A missing link is left out, while a missing
  // version is written as null.
  EXPECT_EQ(common::json::to_string(claude_detection_json(found)),
            std::string(R"json({"available":true,"path":"/x/claude","version":"2.1.3 (Claude Code)","message":")json") +
                kClaudeFoundText + "\"}");
  const ClaudeDetection missing{false, "", std::nullopt, kClaudeNotFoundText, kClaudeInstallationUrl};
  EXPECT_EQ(common::json::to_string(claude_detection_json(missing)),
            std::string(R"({"available":false,"path":"","version":null,"message":")") + kClaudeNotFoundText +
                R"(","installationUrl":"https://docs.anthropic.com/en/docs/claude-code/setup"})");
}

/// Detection against real programs in a scratch folder; PATH and HOME are
/// handed in, so the machine's own installation never answers.
class ClaudeDetectionTest : public common::async::testing::AsyncTest {
 protected:
  DetectionResult detect(std::optional<std::string> configured, ClaudeSearchEnvironment environment = {},
                         CancellationToken cancel = {}) {
    return run(detect_claude_cli(std::move(configured), std::move(cancel), std::move(environment)));
  }

  /// A program at `relative` that prints `output` (printf's format) and ends with `exit_code`.
  std::string program(std::string_view relative, std::string_view output, int exit_code = 0) {
    // The text passes through the shell's single quotes and then printf, so callers double the
    // backslash of \n or \033 in C++, and a quote or percent sign in it would not be printed as it
    // stands.
    return scratch.write_script(relative, "printf '" + std::string(output) + "'\nexit " + std::to_string(exit_code) + "\n")
        .string();
  }

  /// Only the scratch folders named, in order, on PATH.
  ClaudeSearchEnvironment on_path(std::initializer_list<std::string_view> folders) const {
    std::string path;
    for (std::string_view folder : folders) path += (path.empty() ? "" : ":") + (scratch / folder).string();
    return ClaudeSearchEnvironment{.home = std::nullopt, .path = path};
  }

  // Folds a result into one line, so that one comparison checks both which program was chosen and
  // the version it gave.
  static std::string found_path(const DetectionResult& result) {
    if (!result) return "error " + result.error().message;
    return result->available ? result->path + " " + result->version.value_or("-") : "not found " + result->path;
  }

  ScratchFolder scratch;
};

struct ProbeCase {
  std::string name;
  std::string output;
  int exit_code;
  /// The version found; none when the candidate is skipped.
  std::optional<std::string> version;
};

// A failed probe is still a successful call: the result keeps the configured path, with a null
// version and the installation link. Comparing the JSON forms checks every member at once.
TEST_F(ClaudeDetectionTest, EachConfiguredProbeIsCheckedAndAFailureIsNotFound) {
  // The version text is 19 bytes, so the padding brings the output to 16,000, the most a probe may
  // print. One more blank fails, although cleaning would have trimmed it.
  const std::string padded = "2.1.3 (Claude Code)" + std::string(16'000 - 19, ' ');
  const ProbeCase cases[] = {
      {"plain", "2.1.328 (Claude Code)\\n", 0, "2.1.328 (Claude Code)"},
      {"escape codes", "\\033[1m2.1.3\\033[0m (Claude Code)\\n", 0, "2.1.3 (Claude Code)"},
      {"any case", "2.0.77 (CLAUDE CODE)", 0, "2.0.77 (CLAUDE CODE)"},
      {"exactly 16,000 bytes", padded, 0, "2.1.3 (Claude Code)"},
      {"16,001 bytes", padded + " ", 0, std::nullopt},
      {"only two version pieces", "2.1 (Claude Code)\\n", 0, std::nullopt},
      {"a word before the version", "version 2.1.3 (Claude Code)\\n", 0, std::nullopt},
      {"not Claude Code", "2.1.3\\n", 0, std::nullopt},
      {"exit 1", "2.1.3 (Claude Code)\\n", 1, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string path = program("configured/claude", row.output, row.exit_code);
    const auto result = detect(path, on_path({"unused"}));
    ASSERT_TRUE(result) << result.error().message;
    if (row.version) {
      EXPECT_EQ(common::json::to_string(claude_detection_json(*result)),
                common::json::to_string(claude_detection_json(
                    ClaudeDetection{true, path, *row.version, kClaudeFoundText, std::nullopt})));
    } else {
      EXPECT_EQ(common::json::to_string(claude_detection_json(*result)),
                common::json::to_string(claude_detection_json(
                    ClaudeDetection{false, path, std::nullopt, kClaudeNotFoundText, kClaudeInstallationUrl})));
    }
  }
}

// The slow script comes first on PATH and would print a valid answer after nine seconds. Getting
// 2.1.4 therefore shows that it was given up and that the search went on.
TEST_F(ClaudeDetectionTest, AProbeThatOutlivesItsEightSecondsIsSkipped) {
  const std::string slow = scratch.write_script("slow/claude", "sleep 9\necho '2.1.3 (Claude Code)'\n").string();
  program("fast/claude", "2.1.4 (Claude Code)");
  EXPECT_EQ(found_path(detect(std::nullopt, on_path({"slow", "fast"}))),
            (scratch / "fast/claude").string() + " 2.1.4 (Claude Code)");
}

// Each folder before "linked" holds a different kind of useless candidate: none at all, a folder,
// a file that is not executable, a failing program and a link to nowhere. None of them may end the
// search.
TEST_F(ClaudeDetectionTest, TheSearchSkipsWhatIsNotAWorkingProgramAndTakesTheFirstThatIs) {
  fs::create_directories(scratch / "folder/claude");
  // The content is a working script with a valid answer, so the mode 0644 alone rules it out.
  scratch.write_file("unmarked/claude", "#!/bin/sh\nprintf '2.1.0 (Claude Code)'\n", 0644);
  program("failing/claude", "2.1.1 (Claude Code)", 1);
  program("real/claude-2.1.2", "2.1.2 (Claude Code)");
  fs::create_directories(scratch / "linked");
  // The target's own name would be refused. The link passes by its name, and the result reports
  // the link's path.
  fs::create_symlink(scratch / "real/claude-2.1.2", scratch / "linked/claude");
  fs::create_directories(scratch / "dangling");
  fs::create_symlink(scratch / "nowhere", scratch / "dangling/claude");
  program("later/claude", "2.1.9 (Claude Code)");
  EXPECT_EQ(found_path(detect(std::nullopt, on_path({"missing", "folder", "unmarked", "failing", "dangling",
                                                     "linked", "later"}))),
            (scratch / "linked/claude").string() + " 2.1.2 (Claude Code)");
  EXPECT_EQ(found_path(detect(std::nullopt, on_path({"missing", "folder", "unmarked", "failing", "dangling"}))),
            "not found ");
  // A configured folder or text file is not probed, and nothing else is searched instead.
  EXPECT_EQ(found_path(detect((scratch / "folder/claude").string(), on_path({"later"}))),
            "not found " + (scratch / "folder/claude").string());
  EXPECT_EQ(found_path(detect((scratch / "unmarked/claude").string(), on_path({"later"}))),
            "not found " + (scratch / "unmarked/claude").string());
}

TEST_F(ClaudeDetectionTest, HomeComesFirstWhenItIsAbsoluteAndAUselessHomeIsPassedOver) {
  program("home/.local/bin/claude", "2.1.5 (Claude Code)");
  program("bin/claude", "2.1.6 (Claude Code)");
  ClaudeSearchEnvironment environment = on_path({"bin"});
  environment.home = (scratch / "home").string();
  EXPECT_EQ(found_path(detect(std::nullopt, environment)),
            (scratch / "home/.local/bin/claude").string() + " 2.1.5 (Claude Code)");
  environment.home.reset();
  EXPECT_EQ(found_path(detect(std::nullopt, environment)), (scratch / "bin/claude").string() + " 2.1.6 (Claude Code)");
  // Relative to the engine's own folder, it would name whatever lies there.
  const fs::path engine_folder = fs::current_path();
  // From the scratch folder a relative "home" would lead to the working 2.1.5 program, so an
  // answer of 2.1.6 shows that it was ignored and not merely missing.
  fs::current_path(scratch.path());
  environment.home = "home";
  const auto relative_home = detect("   ", environment);
  // The current folder belongs to the whole process, so it is set back before the scratch folder
  // is removed from under it.
  fs::current_path(engine_folder);
  EXPECT_EQ(found_path(relative_home), (scratch / "bin/claude").string() + " 2.1.6 (Claude Code)");
}

// A blank text counts as no configured path for the search, yet the result gives it back
// unchanged, two blanks here.
TEST_F(ClaudeDetectionTest, ABlankConfiguredPathSearchesAndKeepsItsTextWhenNothingIsFound) {
  const auto result = detect("  ", on_path({"nothing"}));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->available);
  EXPECT_EQ(result->path, "  ");
  EXPECT_EQ(result->installation_url, kClaudeInstallationUrl);
}

// A path that fails the check is an error, not a result with `available` false. The working
// program on PATH would show up if a search followed.
TEST_F(ClaudeDetectionTest, ARefusedConfiguredPathFailsWithoutASearch) {
  program("bin/claude", "2.1.6 (Claude Code)");
  for (const auto& [path, text] : {std::pair{"/usr/bin/node", kNotClaudeExecutableText},
                                   std::pair{"/x/claude\n", kChooseClaudeExecutableText}}) {
    SCOPED_TRACE(path);
    const auto result = detect(path, on_path({"bin"}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kProviderErrorInvalid);
    EXPECT_EQ(result.error().message, text);
  }
}

// Covers a token cancelled before the start and one cancelled during a probe. A working program is
// on PATH both times, so a cancelled probe must not pass for one more candidate to skip.
TEST_F(ClaudeDetectionTest, CancellationEndsTheDetectionAndItsProbe) {
  program("bin/claude", "2.1.6 (Claude Code)");
  CancellationToken cancelled;
  cancelled.cancel();
  const auto before = detect(std::nullopt, on_path({"bin"}), cancelled);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(before.error().message, kClaudeRequestCancelledText);

  const auto pid_file = scratch / "probe-pid";
  // `exec` puts sleep in the shell's place under the same process id, so the file names the probe
  // itself.
  scratch.write_script("stuck/claude", "echo $$ > " + pid_file.string() + "\nexec sleep 1000\n");
  CancellationToken cancel;
  // Spawned on its own strand because `run` would hold the test thread, which has to cancel in the
  // meantime.
  auto future = boost::asio::co_spawn(common::async::fresh_strand(runtime.executor()),
                                      detect_claude_cli(std::nullopt, cancel, on_path({"stuck", "bin"})),
                                      boost::asio::use_future);
  // Once the id is there the probe is running, so the cancellation cannot come before its start.
  const auto probe = testing::wait_for_pid_file(pid_file);
  ASSERT_TRUE(probe);
  cancel.cancel();
  ASSERT_EQ(future.wait_for(common::async::testing::kWaitBound), std::future_status::ready);
  const auto during = future.get();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(during.error().message, kClaudeRequestCancelledText);
  EXPECT_TRUE(testing::wait_until_gone(*probe));
}

// The same path check applies, but a failed probe, which detect_claude_cli reports as a result
// with `available` false, is a launch error here.
TEST_F(ClaudeDetectionTest, TheTaskFormNeedsTheProgram) {
  const std::string path = program("bin/claude", "2.1.7 (Claude Code)");
  const auto found = run(detect_claude_cli_task(path, CancellationToken()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "2.1.7 (Claude Code)");

  const std::string failing = program("failing/claude", "2.1.7 (Claude Code)", 1);
  const auto missing = run(detect_claude_cli_task(failing, CancellationToken()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, kProviderErrorLaunch);
  EXPECT_EQ(missing.error().message, kClaudeNotFoundText);

  const auto refused = run(detect_claude_cli_task("/usr/bin/node", CancellationToken()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, kProviderErrorInvalid);
}

}  // namespace
}  // namespace brackmoor::providers
