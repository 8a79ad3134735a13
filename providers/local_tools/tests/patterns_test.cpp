/*
 * Pins the text patterns that the local tool code uses to classify requests, answers, errors and
 * model names. A table pairs each pattern with texts on both sides of its limits, and one test
 * runs it on a single thread while another runs it on eight threads at once. Further tests cover
 * the walk over fenced blocks, whose callback decides whether to go on, and hard input: very long
 * texts, costly searches, malformed UTF-8 and embedded NUL.
 */
#include "providers/local_tools/local_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace brackmoor::providers {
namespace {

// The text is a plain C string, so a row cannot hold a NUL inside it. That case is built by hand
// in IllFormedAndEmptyTextsAreOrdinaryInput.
struct PatternCase {
  LocalPattern pattern;
  const char* text;
  bool matches;
};

// Each expression with texts it must and must not match. The non-ASCII
// cases pin the Unicode meaning of \b, \w and \s: é is a word character,
// so "éfixed" holds no boundary before "fixed"; a zero-width space or a
// direction mark is not one, so a word ends before it; an ideographic
// space, an em space and a no-break space are white space.
const PatternCase kPatternCases[] = {
    {LocalPattern::status_words, "I cannot find the file", true},
    {LocalPattern::status_words, "All tests PASSED", true},
    {LocalPattern::status_words, "I can't", true},
    {LocalPattern::status_words, "We need you to decide", true},
    {LocalPattern::status_words, "the file was recreated", false},
    {LocalPattern::status_words, "cannotx", false},
    {LocalPattern::status_words, "éfixed", false},
    {LocalPattern::status_words, "fixedé", false},
    {LocalPattern::status_words, "fixed\u00A0now", true},
    {LocalPattern::status_words, "fixed\u200B", true},
    {LocalPattern::status_words, "x\u200Efixed", true},
    {LocalPattern::status_words, "I will look", false},

    {LocalPattern::promise_phrase, "I'll inspect the project files and fix them.", true},
    {LocalPattern::promise_phrase, "I will now go and carefully check it", true},
    {LocalPattern::promise_phrase, "we'll review", true},
    {LocalPattern::promise_phrase, "Let us dive into the code", true},
    {LocalPattern::promise_phrase, "LET'S START", true},
    {LocalPattern::promise_phrase, "I'll a b c d e inspect", true},
    {LocalPattern::promise_phrase, "I'll a b c d e f inspect", false},
    {LocalPattern::promise_phrase, "I'll\u3000inspect", true},
    {LocalPattern::promise_phrase, "I will\u2003read it", true},
    {LocalPattern::promise_phrase, "I'll schnell überprüfen und read", true},
    {LocalPattern::promise_phrase, "I'll inspectieren", false},
    {LocalPattern::promise_phrase, "I'll inspecté", false},
    {LocalPattern::promise_phrase, "Bill will inspect", false},
    {LocalPattern::promise_phrase, "I inspected the files", false},

    {LocalPattern::fenced_json, "```json\n{}\n```", true},
    {LocalPattern::fenced_json, "text ```\n[1]``` more", true},
    {LocalPattern::fenced_json, "```json {} ", false},

    {LocalPattern::no_tools_request, "Explain it without tools", true},
    {LocalPattern::no_tools_request, "Fix it WITHOUT USING TOOLS", true},
    {LocalPattern::no_tools_request, "give an example", true},
    {LocalPattern::no_tools_request, "Fix the bug, plan only", true},
    {LocalPattern::no_tools_request, "don't use tools", true},
    {LocalPattern::no_tools_request, "see the examples", false},
    {LocalPattern::no_tools_request, "counterexample", false},
    {LocalPattern::no_tools_request, "exampleñ", false},
    {LocalPattern::no_tools_request, "without\u00A0tools", false},

    {LocalPattern::work_verb_start, "Please fix the bug", true},
    {LocalPattern::work_verb_start, "fix", true},
    {LocalPattern::work_verb_start, "Could you   review this", true},
    {LocalPattern::work_verb_start, "can you\u00A0add tests", true},
    {LocalPattern::work_verb_start, "CAN YOU DEBUG it", true},
    {LocalPattern::work_verb_start, "prefix the name", false},
    {LocalPattern::work_verb_start, " fix it", false},
    {LocalPattern::work_verb_start, "Explain how to fix", false},
    {LocalPattern::work_verb_start, "fixé", false},
    {LocalPattern::work_verb_start, "Please\nfix it", true},

    {LocalPattern::code_topic_words, "the files", true},
    {LocalPattern::code_topic_words, "in the repo", true},
    {LocalPattern::code_topic_words, "a calculator", true},
    {LocalPattern::code_topic_words, "Tests", true},
    {LocalPattern::code_topic_words, "an apple", false},
    {LocalPattern::code_topic_words, "appé", false},
    {LocalPattern::code_topic_words, "the app\u2028", true},
    {LocalPattern::code_topic_words, "a poem", false},

    {LocalPattern::question_or_blocker, "Which file?", true},
    {LocalPattern::question_or_blocker, "I am UNABLE to", true},
    {LocalPattern::question_or_blocker, "Blocked by permissions", true},
    {LocalPattern::question_or_blocker, "It is unblocked", false},
    {LocalPattern::question_or_blocker, "Done.", false},
    {LocalPattern::question_or_blocker, "¿Qué archivo", false},

    {LocalPattern::tool_failure_kinds, "ENOENT: no such file", true},
    {LocalPattern::tool_failure_kinds, "enoent", true},
    {LocalPattern::tool_failure_kinds, "Error: Cannot find module 'x'", true},
    {LocalPattern::tool_failure_kinds, "SyntaxError: unexpected token", true},
    {LocalPattern::tool_failure_kinds, "The user declined", true},
    {LocalPattern::tool_failure_kinds, "Permission DENIED", true},
    {LocalPattern::tool_failure_kinds, "path is outside the project", true},
    {LocalPattern::tool_failure_kinds, "outside the\rproject", true},
    {LocalPattern::tool_failure_kinds, "outside the\nproject", false},
    {LocalPattern::tool_failure_kinds, "timed out", false},

    {LocalPattern::path_not_found, "File Not Found", true},
    {LocalPattern::path_not_found, "src is not a directory", true},
    {LocalPattern::path_not_found, "permission denied", false},

    {LocalPattern::qwen_coder_model, "qwen2.5-coder:7b", true},
    {LocalPattern::qwen_coder_model, "library/QWEN25CODER", true},
    {LocalPattern::qwen_coder_model, "qwen2_5-coder", true},
    {LocalPattern::qwen_coder_model, "qwen2.5_coder", true},
    {LocalPattern::qwen_coder_model, "qwen2-coder", false},
    {LocalPattern::qwen_coder_model, "qwen2..5-coder", false},
    {LocalPattern::qwen_coder_model, "qwen3-coder", false},

    {LocalPattern::path_not_found_guidance, "ENOENT", true},
    {LocalPattern::path_not_found_guidance, "Not a directory", true},
    {LocalPattern::path_not_found_guidance, "declined", false},
};

TEST(LocalPatterns, MatchAsWrittenWithUnicodeClasses) {
  for (const PatternCase& c : kPatternCases) {
    // The rows have no names, so a failure prints the expression and the text to identify the row.
    EXPECT_EQ(local_pattern_matches(c.pattern, c.text), c.matches)
        << local_pattern_text(c.pattern) << " on \"" << c.text << "\"";
  }
}

TEST(LocalPatterns, QwenCoderModelNamesTheModelIdTest) {
  EXPECT_TRUE(qwen_coder_model("Qwen2.5-Coder:32b"));
  EXPECT_FALSE(qwen_coder_model("llama3.1:8b"));
}

std::vector<std::string> fenced_bodies(std::string_view text) {
  std::vector<std::string> bodies;
  // Returning false asks for the next block, so the walk reaches every body. Each view is copied
  // into a string of its own, so the result does not depend on the searched text staying alive.
  any_fenced_json_body(text, [&bodies](std::string_view body) {
    bodies.emplace_back(body);
    return false;
  });
  return bodies;
}

TEST(LocalPatterns, FencedJsonGivesEachBodyInOrder) {
  // White space after the opening fence is dropped, U+2028 included, but the line break before the
  // closing fence stays in the body. A closing fence is used up, so " b " between two blocks is
  // not taken for a body.
  EXPECT_EQ(fenced_bodies("a ```json\n{\"x\": 1}\n``` b ```JSON [2]``` c ```\u2028{}```"),
            (std::vector<std::string>{"{\"x\": 1}\n", "[2]", "{}"}));
  EXPECT_EQ(fenced_bodies("```json {\"open\": true}"), std::vector<std::string>{});
  // Six backticks are an opening and a closing fence around an empty body. The expected vector
  // holds one empty string, unlike the empty vector of the line before.
  EXPECT_EQ(fenced_bodies("``````"), std::vector<std::string>{""});
  // Fences that overlap, or backticks that are not three in a row, make no block.
  for (std::string_view text : {"`````", "`` ` ``` ``", "plain text", "```", "``\n``\n``"}) {
    EXPECT_EQ(fenced_bodies(text), std::vector<std::string>{}) << text;
  }

  int visited = 0;
  EXPECT_TRUE(any_fenced_json_body("```1``` ```2``` ```3```", [&visited](std::string_view body) {
    ++visited;
    return body == "2";
  }));
  // The callback accepts the second body, so the third must not be visited.
  EXPECT_EQ(visited, 2);
}

TEST(LocalPatterns, LargeTextsAreSearchedWhole) {
  std::string words;
  while (words.size() < 2'000'000) words += "hello world again and again ";
  // The only match lies behind two million bytes, so a search that looked at just the first part
  // of the text would fail here.
  EXPECT_TRUE(local_pattern_matches(LocalPattern::tool_failure_kinds, words + "ENOENT"));
  EXPECT_TRUE(local_pattern_matches(LocalPattern::code_topic_words, words + " project"));
  EXPECT_EQ(fenced_bodies("```json\n" + words + "```").size(), 1u);
}

TEST(LocalPatterns, PathologicalBacktrackingEndsAsNoMatch) {
  // Each "outside" starts a scan to the end of the text for "project": a
  // quadratic search that the bound cuts short.
  std::string outsides;
  while (outsides.size() < 400'000) outsides += "outside ";
  // The text holds 50,000 copies of "outside ". Scanning from each to the end would cost about
  // 50,000 times 200,000 characters on average, some ten billion steps.
  EXPECT_FALSE(local_pattern_matches(LocalPattern::tool_failure_kinds, outsides));
  // Here the first "outside" already reaches "project" in a single scan, so length alone does not
  // trigger the bound.
  EXPECT_TRUE(local_pattern_matches(LocalPattern::tool_failure_kinds, outsides + "project"));
}

TEST(LocalPatterns, IllFormedAndEmptyTextsAreOrdinaryInput) {
  EXPECT_FALSE(local_pattern_matches(LocalPattern::status_words, ""));
  // Bytes that are not valid UTF-8 must neither fail the search nor hide the word between them.
  EXPECT_TRUE(local_pattern_matches(LocalPattern::status_words, "\xff\xfe fixed \xc3"));
  // The explicit length keeps the leading NUL; without it the string would end there and be empty.
  // The NUL counts as the first character, so "fix" is not at the start.
  EXPECT_FALSE(local_pattern_matches(LocalPattern::work_verb_start, std::string("\0fix", 4)));
}

TEST(LocalPatterns, ConcurrentFirstUseSharesOneCompiledExpression) {
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that is never resized, so the counts need no lock.
    threads.emplace_back([t, &found] {
      for (const PatternCase& c : kPatternCases) found[t] += local_pattern_matches(c.pattern, c.text) == c.matches;
    });
  }
  // The counts may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  for (const int count : found) EXPECT_EQ(count, static_cast<int>(std::size(kPatternCases)));
}

}  // namespace
}  // namespace brackmoor::providers
