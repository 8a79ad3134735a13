/*
 * Checks the text from page_access_table() against the functions that judge page calls, so that a
 * difference between the two shows up as a failure. The text is cut into words per line. Command
 * lines are then read as rules and compared with the refuse functions over a grid of labels and
 * channels, and operation lines are compared with judge_page_call. The last test pins the opening
 * and closing lines word for word.
 */
#include "shell/pages/page_access_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/pages/page_access.h"
#include "shell/pages/page_origin.h"

namespace brackmoor::shell {
namespace {

constexpr std::string_view kPrintedPage = "brackmoor://localhost/index.html";

// Splitting on whitespace turns a blank line into an empty word list, so callers have to check the
// size before indexing.
std::vector<std::vector<std::string>> printed_lines() {
  std::vector<std::vector<std::string>> lines;
  std::istringstream text(page_access_table());
  for (std::string line; std::getline(text, line);) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string word; split >> word;) words.push_back(word);
    lines.push_back(std::move(words));
  }
  return lines;
}

// The front end's stand-ins decide by the printed lines alone, so those
// lines must decide every command as the shell's own checks do.
TEST(PageAccessPrint, CommandLinesDecideAsTheChecksDo) {
  const auto lines = printed_lines();
  auto printed_allows = [&](std::string_view command, std::string_view label, std::string_view channel) {
    for (const auto& words : lines) {
      if (words.size() < 3 || words[0] != "command" || words[1] != command) continue;
      // A command line without a fourth word matches the empty channel alone: "command
      // desktop_eval_result main" answers for "", while desktop_invoke with channel "" finds no
      // line and so must be refused by the shell too.
      const std::string printed_channel = words.size() > 3 ? words[3] : std::string();
      if (printed_channel == channel && glob_matches(words[2], label)) return true;
    }
    return false;
  };
  // The label pet- has an empty tail and still fits pet-*, whereas pet and Main fit no printed
  // pattern.
  for (std::string_view label : {"main", "pet-assistant", "pet-", "pet", "Main", "startup", ""}) {
    for (std::string_view channel : {"brackmoor:invoke", "brackmoor:pet", "brackmoor:event", ""}) {
      EXPECT_EQ(printed_allows("desktop_invoke", label, channel), !refuse_invoke(label, channel, kPrintedPage))
          << label << " " << channel;
    }
    EXPECT_EQ(printed_allows("desktop_eval_result", label, ""), !refuse_eval_result(label, kPrintedPage)) << label;
    EXPECT_EQ(printed_allows("desktop_restart_service", label, ""), !refuse_restart_service(label, kPrintedPage))
        << label;
  }
}

TEST(PageAccessPrint, OperationLinesAreTheTableAndTheirAnswers) {
  std::size_t operations = 0;
  for (const auto& words : printed_lines()) {
    if (words.empty() || words[0] != "operation") continue;
    ASSERT_EQ(words.size(), 3u);
    ++operations;
    const PageCallDecision decision = judge_page_call("main", kPrintedPage, words[1]);
    // Label and page fit the grant, so the outcome turns on the operation: the word granted in
    // third place has to come back as Unavailable, not as Refused.
    EXPECT_EQ(decision.access, words[2] == "served" ? PageCallAccess::Served : PageCallAccess::Unavailable)
        << words[1];
  }
  // Without this count a text with no operation lines would pass, since the loop would have
  // compared nothing.
  EXPECT_EQ(operations, granted_page_operations().size());
}

TEST(PageAccessPrint, HeadGrantsAndRefusalsAsTheShellHasThem) {
  const std::string text = page_access_table();
  EXPECT_TRUE(text.starts_with("origin brackmoor://localhost/\n"
                               "command desktop_invoke main brackmoor:invoke\n"
                               "command desktop_invoke pet-* brackmoor:pet\n"
                               "command desktop_eval_result main\n"
                               "command desktop_eval_result pet-*\n"
                               "command desktop_restart_service main\n"
                               "grant brackmoor://localhost/* main pet-*\n"
                               "operation app:bundle_type granted\n"))
      << text;
  EXPECT_TRUE(text.ends_with("refusal untrusted-window Untrusted app window.\n"
                             "refusal untrusted-origin Untrusted app origin.\n"
                             "refusal not-allowed Command {name} not allowed by ACL\n"
                             "refusal not-available Command {name} is not available on Linux.\n"
                             "refusal invalid-arguments Invalid arguments for {name}.\n"))
      << text;
}

}  // namespace
}  // namespace brackmoor::shell
