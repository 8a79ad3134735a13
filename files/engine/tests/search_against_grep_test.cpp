// search_files against `grep -rnF` on the same tree: for every file the
// search does not skip, the same lines match, with the same numbers and text.
#include "files/diff/tests/support/external_program.h"
#include "files/engine/reading_tools.h"
#include "files/engine/tests/support/file_tool_test.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;

using SearchHit = std::tuple<std::string, std::int64_t, std::string>;  // path, line, text

/// Words the tree's lines are made of; queries are drawn from them too.
const std::vector<std::string> kGrepWords = {
    "alpha", "beta", "gamma", "delta", "x:y", "caf\xc3\xa9", "\xf0\x9f\x98\x80", "a b", "  ", "--", "TODO", "todo",
};

/// Whether the search passes over `path` by name: a hidden or a dependency or build folder on the way.
bool skipped_by_name(const std::string& path) {
  for (const auto& part : std::filesystem::path(path)) {
    const std::string name = part.string();
    if (name.starts_with('.') || name == "node_modules" || name == "build" || name == "dist") return true;
  }
  return false;
}

/// grep's matches for `query`, with the files the search skips by name left out.
std::vector<SearchHit> grep_hits(const std::filesystem::path& root, const std::string& query) {
  // -I passes over binary files; the C locale takes every byte as it is.
  const auto run = testing::run_program({"env", "LC_ALL=C", "grep", "-rnFIZ", "-e", query, "."}, std::nullopt, root);
  EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
  std::vector<SearchHit> hits;
  std::size_t at = 0;
  while (at < run.out.size()) {
    const std::size_t nul = run.out.find('\0', at);
    const std::size_t colon = run.out.find(':', nul);
    const std::size_t end = run.out.find('\n', colon);
    std::string path = run.out.substr(at + 2, nul - at - 2);  // past "./"
    const std::int64_t line = std::stoll(run.out.substr(nul + 1, colon - nul - 1));
    if (!skipped_by_name(path)) hits.emplace_back(std::move(path), line, run.out.substr(colon + 1, end - colon - 1));
    at = end + 1;
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

class SearchAgainstGrepTest : public testing::FileToolTest {
 protected:
  /// A random line of words, separators and, now and then, a carriage return.
  std::string random_line(std::mt19937& random) {
    std::string line;
    const std::size_t words = random() % 6;
    for (std::size_t w = 0; w < words; ++w) {
      line += kGrepWords[random() % kGrepWords.size()];
      line += random() % 4 == 0 ? "" : " ";
    }
    if (random() % 7 == 0) line += "\r";
    return line;
  }

  /// A random file: lines of words, with or without a final line feed.
  std::string random_file(std::mt19937& random) {
    std::string text;
    const std::size_t lines = random() % 10;
    for (std::size_t l = 0; l < lines; ++l) text += random_line(random) + "\n";
    if (random() % 3 == 0) text += random_line(random);
    return text;
  }
};

TEST_F(SearchAgainstGrepTest, MatchesWhatGrepFindsInEveryFileTheSearchDoesNotSkip) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> folders = {"",         "src/",          "src/deep/er/", "docs/",    "Docs/",
                                            ".hidden/", "node_modules/", "build/",       "lib/dist/"};
  for (int f = 0; f < 30; ++f) {
    dir.file(folders[random() % folders.size()] + "file" + std::to_string(f) + ".txt", random_file(random));
  }
  dir.file(".dotfile", "alpha beta\n");
  dir.file("src/blob.bin", std::string("alpha\0beta\n", 11));
  dir.file("empty.txt", "");
  dir.link("src/linked.txt", "../docs");

  for (const std::string& query : kGrepWords) {
    SCOPED_TRACE(query);
    bj::object arguments;
    arguments["query"] = query;
    auto found = search_files_tool(root(), arguments, {});
    ASSERT_TRUE(found.has_value()) << found.error().message;
    std::vector<SearchHit> hits;
    for (const auto& match : found->at("matches").as_array()) {
      hits.emplace_back(match.at("path").as_string(), match.at("line").as_int64(), match.at("text").as_string());
    }
    std::sort(hits.begin(), hits.end());
    if (found->at("limited") == true) {
      // Past the match cap only a subset can be compared.
      const auto grep = grep_hits(root(), query);
      EXPECT_TRUE(std::includes(grep.begin(), grep.end(), hits.begin(), hits.end()));
      continue;
    }
    EXPECT_EQ(hits, grep_hits(root(), query));
  }
}

}  // namespace
}  // namespace brackmoor::files
