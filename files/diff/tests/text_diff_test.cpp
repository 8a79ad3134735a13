/*
 * Checks the line diff against expected patches and against GNU diff and patch, which are run in a
 * temporary folder and must be found in PATH. diff_of produces the result under test; hunks_of and
 * with_explicit_counts bring the reference output into the same form, since its file headers carry
 * times and its hunk headers may leave out a count of 1. reference_hunks gives the expected hunks
 * for fixed texts, while patched applies a patch and reads the file back. The last tests cover
 * line splitting, the cancel check and the step budget.
 */
#include "files/diff/text_diff.h"

#include "common/os/tests/temp_dir.h"
#include "files/diff/tests/support/external_program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace brackmoor::files {
namespace {

using common::os::testing::read_plain;
using common::os::testing::TempDir;
using common::os::testing::write_plain;
using testing::program_output;
using testing::run_program;

const std::string kSeparator(67, '=');

// A failed diff is reported and then replaced by an empty TextDiff, so the calling test runs on.
// The message is read only when the expectation fails, which is when there is an error to read.
TextDiff diff_of(std::optional<std::string_view> old_text, std::optional<std::string_view> new_text) {
  auto diff = diff_text_lines("notes/file.txt", old_text, new_text, {});
  EXPECT_TRUE(diff.has_value()) << diff.error().message;
  return diff.value_or(TextDiff{});
}

/// The patch from its first hunk header on.
std::string hunks_of(const std::string& patch) {
  // The header is looked for at the start of a line, so an "@@" within a content line, which has a
  // mark in front, is not taken for one. A patch without hunks, as for equal texts, gives an empty
  // string.
  const std::size_t first = patch.starts_with("@@") ? 0 : patch.find("\n@@");
  if (first == std::string::npos) return {};
  return patch.substr(first == 0 ? 0 : first + 1);
}

/// Hunk headers with both counts written out ("-3" means "-3,1" to diff and git).
std::string with_explicit_counts(const std::string& hunks) {
  std::istringstream in(hunks);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("@@ ")) {
      // Counts start at 1, which is what a header means when it leaves one out. A form that does
      // not fit stops at its first mismatch and leaves a missing count alone: "@@ -3 +3 @@" fits
      // only the last form and becomes "@@ -3,1 +3,1 @@".
      unsigned old_start = 0, old_count = 1, new_start = 0, new_count = 1;
      if (std::sscanf(line.c_str(), "@@ -%u,%u +%u,%u @@", &old_start, &old_count, &new_start, &new_count) != 4 &&
          std::sscanf(line.c_str(), "@@ -%u +%u,%u @@", &old_start, &new_start, &new_count) != 3 &&
          std::sscanf(line.c_str(), "@@ -%u,%u +%u @@", &old_start, &old_count, &new_start) != 3) {
        std::sscanf(line.c_str(), "@@ -%u +%u @@", &old_start, &new_start);
      }
      line = "@@ -" + std::to_string(old_start) + "," + std::to_string(old_count) + " +" + std::to_string(new_start) +
             "," + std::to_string(new_count) + " @@";
    }
    out += line + "\n";
  }
  return out;
}

/// What GNU diff says about the two texts, from the first hunk on.
std::string reference_hunks(const TempDir& dir, std::string_view old_text, std::string_view new_text) {
  write_plain(dir / "old", old_text);
  write_plain(dir / "new", new_text);
  const auto run = run_program({"diff", "-u", "old", "new"}, std::nullopt, dir.path());
  // diff exits with 0 for equal texts and with 1 for different ones; higher values mean trouble.
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
  return with_explicit_counts(hunks_of(run.out));
}

TEST(TextDiffTest, PatchHasTheSeparatorAndBothFileHeadersWithTabsAndNoTimes) {
  const TextDiff diff = diff_of("a\nb\nc\n", "a\nB\nc\n");
  EXPECT_EQ(diff.patch, kSeparator + "\n--- a/notes/file.txt\t\n+++ b/notes/file.txt\t\n"
                                     "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(diff.additions, 1u);
  EXPECT_EQ(diff.deletions, 1u);

  // Both texts missing, both empty, or both the same: the file headers are still written, but no
  // hunk follows.
  const std::string headers_only = kSeparator + "\n--- a/notes/file.txt\t\n+++ b/notes/file.txt\t\n";
  const std::optional<std::string_view> none;
  for (const auto& [old_text, new_text] : {std::pair{none, none}, {std::optional<std::string_view>(""), ""},
                                           {std::optional<std::string_view>("same\ntext"), "same\ntext"}}) {
    EXPECT_EQ(diff_of(old_text, new_text), (TextDiff{headers_only, 0, 0}));
  }

  // A missing side has no lines, so its range is "0,0" and the other side is added or deleted as a
  // whole.
  const TextDiff added = diff_of(std::nullopt, "a\nb\n");
  EXPECT_EQ(hunks_of(added.patch), "@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(added.additions, 2u);
  const TextDiff deleted = diff_of("a\nb\n", std::nullopt);
  EXPECT_EQ(hunks_of(deleted.patch), "@@ -1,2 +0,0 @@\n-a\n-b\n");
  EXPECT_EQ(deleted.deletions, 2u);
}

std::string numbered_lines(int from, int to, std::string_view ending = "\n") {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + std::string(ending);
  return text;
}

TEST(TextDiffTest, HunksAgreeWithGnuDiffOnSmallFixtures) {
  const std::string twenty = numbered_lines(1, 20);
  auto replace_line = [&twenty](std::string text, int number, std::string_view with) {
    const std::string line = "line " + std::to_string(number) + "\n";
    text.replace(text.find(line), line.size(), with);
    return text;
  };
  struct Fixture {
    const char* name;
    std::string old_text;
    std::string new_text;
  };
  const Fixture fixtures[] = {
      {"added to empty", "", "a\nb\n"},
      {"emptied", "a\nb\n", ""},
      {"one line replaced", "a\nb\nc\n", "a\nB\nc\n"},
      {"final newline removed", "x\n", "x"},
      {"final newline added", "x", "x\n"},
      {"no final newline on either side", "a\nb\nc", "a\nb\nC"},
      {"unchanged last line without newline", "a\nb\nc", "A\nb\nc"},
      {"CRLF against LF", "a\r\n", "a\n"},
      {"CRLF file, one line changed", "one\r\ntwo\r\nthree\r\n", "one\r\n2\r\nthree\r\n"},
      {"insert at start", twenty, "new first\n" + twenty},
      {"insert at end", twenty, twenty + "new last\n"},
      {"delete at start", twenty, numbered_lines(2, 20)},
      {"delete at end", twenty, numbered_lines(1, 19)},
      {"change on the first line", twenty, replace_line(twenty, 1, "first\n")},
      {"change on the last line", twenty, replace_line(twenty, 20, "last\n")},
      {"six equal lines between changes", twenty, replace_line(replace_line(twenty, 5, "five\n"), 12, "twelve\n")},
      {"seven equal lines between changes", twenty,
       replace_line(replace_line(twenty, 5, "five\n"), 13, "thirteen\n")},
      {"large equal runs around two changes", numbered_lines(1, 400),
       replace_line(replace_line(numbered_lines(1, 400), 100, "hundred\n"), 300, "")},
      {"block replaced by more lines", numbered_lines(1, 30),
       replace_line(numbered_lines(1, 30), 15, "x\ny\nz\n")},
      {"everything different", numbered_lines(1, 5), numbered_lines(6, 9)},
  };
  TempDir dir;
  for (const Fixture& fixture : fixtures) {
    const TextDiff diff = diff_of(fixture.old_text, fixture.new_text);
    const std::string expected = reference_hunks(dir, fixture.old_text, fixture.new_text);
    EXPECT_EQ(hunks_of(diff.patch), expected) << fixture.name;
    std::uint64_t plus = 0;
    std::uint64_t minus = 0;
    // `expected` starts at the first hunk, so the "---" and "+++" file headers are not counted as
    // changes. The marker for a missing final newline starts with a backslash and is not counted
    // either.
    std::istringstream lines(expected);
    for (std::string line; std::getline(lines, line);) {
      plus += line.starts_with("+") ? 1 : 0;
      minus += line.starts_with("-") ? 1 : 0;
    }
    EXPECT_EQ(diff.additions, plus) << fixture.name;
    EXPECT_EQ(diff.deletions, minus) << fixture.name;
  }
}

/// Applies `patch` to `old_text` with GNU patch and answers the result.
std::string patched(const TempDir& dir, const std::string& old_text, const std::string& patch) {
  std::filesystem::create_directories(dir / "notes");
  write_plain(dir / "notes" / "file.txt", old_text);
  // The patch goes in as standard input. "-p1" strips the "a/" and "b/" in front of
  // notes/file.txt, and "--force" keeps patch from asking questions. A hunk that does not apply
  // gives a nonzero exit code, which fails the test.
  program_output({"patch", "--quiet", "--force", "--no-backup-if-mismatch", "-p1"}, patch, dir.path());
  return read_plain(dir / "notes" / "file.txt");
}

TEST(TextDiffTest, RandomEditsGiveMinimalCountsAndPatchesThatPatchApplies) {
  // Few distinct lines, so the texts repeat themselves and many edit scripts are possible.
  const std::vector<std::string> pool = {"a\n", "b\n", "c\n", "a\r\n", "{\n", "}\n"};
  // With a fixed seed the generator yields the same sequence everywhere, and taking remainders
  // avoids the library's distributions, whose results may differ between implementations. A
  // failing round can thus be repeated.
  std::mt19937 random(20240611);
  auto random_text = [&] {
    std::string text;
    const int lines = static_cast<int>(random() % 30);
    for (int i = 0; i < lines; ++i) text += pool[random() % pool.size()];
    // Sometimes a last line without a line feed.
    if (random() % 3 == 0) text += "tail";
    return text;
  };
  TempDir dir;
  for (int round = 0; round < 40; ++round) {
    const std::string old_text = random_text();
    const std::string new_text = random_text();
    const TextDiff diff = diff_of(old_text, new_text);
    EXPECT_EQ(patched(dir, old_text, diff.patch), new_text) << diff.patch;

    write_plain(dir / "old", old_text);
    write_plain(dir / "new", new_text);
    // Without "--minimal" GNU diff may settle for a longer edit script. Only the counts are
    // compared, because several scripts can be equally short and still pick different lines.
    const auto minimal = run_program({"diff", "--minimal", "-u", "old", "new"}, std::nullopt, dir.path());
    std::uint64_t plus = 0;
    std::uint64_t minus = 0;
    std::istringstream lines(hunks_of(minimal.out));
    for (std::string line; std::getline(lines, line);) {
      plus += line.starts_with("+") ? 1 : 0;
      minus += line.starts_with("-") ? 1 : 0;
    }
    EXPECT_EQ(diff.additions, plus) << old_text << "|" << new_text;
    EXPECT_EQ(diff.deletions, minus) << old_text << "|" << new_text;
  }
}

TEST(TextDiffTest, LinesEndJustAfterTheirLineFeedAndKeepCarriageReturns) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_text_lines(""), Lines{});
  EXPECT_EQ(split_text_lines("a"), Lines{"a"});
  EXPECT_EQ(split_text_lines("a\r\nb\n"), (Lines{"a\r\n", "b\n"}));
  EXPECT_EQ(split_text_lines("\n\nx"), (Lines{"\n", "\n", "x"}));
}

TEST(TextDiffTest, CancellationIsAskedBeforeMatchingAndAtMillionStepMarks) {
  int asked = 0;
  auto stop_at_start = [&asked] {
    ++asked;
    return true;
  };
  // The first question comes before matching, so even this one-line comparison is stopped.
  auto cancelled = diff_text_lines("f", "a\n", "b\n", stop_at_start);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), (FileError{"Operation was cancelled.", FileErrorKind::Cancelled}));

  // A small comparison asks once, before matching.
  asked = 0;
  auto go_on = [&asked] {
    ++asked;
    return false;
  };
  // Nine lines go and ten are added, which takes far fewer steps than the first million mark.
  ASSERT_TRUE(diff_text_lines("f", numbered_lines(1, 50), numbered_lines(10, 60), go_on).has_value());
  EXPECT_EQ(asked, 1);

  // Two different texts of 3,000 lines take millions of steps: the second
  // question, past the first million, stops the work.
  asked = 0;
  auto stop_later = [&asked] { return ++asked >= 2; };
  // No line is shared, so round d of the bisection adds 2d + 2 steps. After 999 rounds that makes
  // 999,000; the thousandth adds 2,000 and passes the mark.
  cancelled = diff_text_lines("f", numbered_lines(1, 3000), numbered_lines(1, 3000, "x\n"), stop_later);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, FileErrorKind::Cancelled);
  EXPECT_EQ(asked, 2);
}

TEST(TextDiffTest, PastTheStepBudgetUnmatchedLinesCountAsRemovedAndAdded) {
  // Two texts of 16,001 lines that share only their middle line: finding it
  // takes about 256,000,000 steps, so the budget gives up first and the
  // shared line counts as removed and added. The diff is still a correct one.
  const std::string old_text = numbered_lines(1, 8'000) + "middle\n" + numbered_lines(8'001, 16'000);
  const std::string new_text =
      numbered_lines(1, 8'000, " new\n") + "middle\n" + numbered_lines(8'001, 16'000, " new\n");
  // The " new" ending makes the first and last lines differ too, so trimming the ends finds
  // nothing and the work falls to the bisection.
  const TextDiff diff = diff_of(old_text, new_text);
  EXPECT_EQ(diff.additions, 16'001u);
  EXPECT_EQ(diff.deletions, 16'001u);
  TempDir dir;
  // Whatever the budget leaves unmatched, the patch must still turn the old text into the new one.
  EXPECT_EQ(patched(dir, old_text, diff.patch), new_text);
}

}  // namespace
}  // namespace brackmoor::files
