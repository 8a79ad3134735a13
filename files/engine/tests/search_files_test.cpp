/*
 * Runs search_files_tool on small trees built for each test and checks which lines match, in what
 * order, and where the walk gives up. A result carries the matches, a count of what was scanned
 * and a flag that says whether a limit cut the search short. Several tests put the query into
 * files that must be passed over, so a lapse shows up as an extra match. The last test also calls
 * the read and list tools, to contrast their errors with the silence of a search.
 */
#include "files/engine/reading_tools.h"
#include "files/engine/tests/support/file_tool_test.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
using testing::file_error;

class SearchFilesTest : public testing::FileToolTest {
 protected:
  std::expected<bj::value, FileError> search(std::string_view json, const CancelCheck& cancel = {}) {
    return search_files_tool(root(), args(json), cancel);
  }
};

// Each folder is walked in byte order and entered where its name falls, so B.txt comes before the
// files under "a", and b.txt after them.
TEST_F(SearchFilesTest, FindsLiteralLinesDepthFirstPastHiddenLinkedBinaryAndHugeFiles) {
  // The carriage return stays in the reported text, and the upper-case line must not match.
  dir.file("b.txt", "needle in b\r\nno match\nNEEDLE upper\n");
  dir.file("a/deep/z.txt", "x\nthe needle\n");
  dir.file("a/c.txt", "needle");
  dir.file("B.txt", "needle capital B");
  // Hidden, skipped, linked, binary, oversized, non-UTF-8 named: none is searched.
  dir.file(".hidden/h.txt", "needle");
  dir.file(".env", "needle");
  dir.file("node_modules/m.js", "needle");
  dir.file("build/out.txt", "needle");
  // The explicit length keeps the zero byte, which makes the file binary although the query stands
  // in front of it.
  dir.file("nul.txt", std::string("needle\0", 7));
  // 6 + 256,000 bytes, just over the size that is searched.
  dir.file("huge.txt", "needle" + std::string(256'000, ' '));
  dir.file("odd\xff/o.txt", "needle");
  // Following either link would report matches a second time under another path.
  dir.link("linked.txt", "b.txt");
  dir.link("linked-folder", "a");
  dir.fifo("pipe");

  auto found = search(R"({"query": "needle"})");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  const auto expected = common::testing::parse(R"({"matches": [
      {"path": "B.txt", "line": 1, "text": "needle capital B"},
      {"path": "a/c.txt", "line": 1, "text": "needle"},
      {"path": "a/deep/z.txt", "line": 2, "text": "the needle"},
      {"path": "b.txt", "line": 1, "text": "needle in b\r"}
    ], "scanned": 9, "limited": false})");
  EXPECT_EQ(*found, expected) << bj::serialize(*found);
}

TEST_F(SearchFilesTest, QueriesMatchCaseSensitivelyWithinOneLine) {
  dir.file("f.txt", "ab\ncd\n\xc3\xa9t\xc3\xa9\n");
  struct Case {
    std::string query;
    std::size_t matches;
  };
  // The third line holds "\xc3\xa9" twice but counts once, since a match is a line and not an
  // occurrence. "b\nc" finds nothing because it would have to span two lines.
  for (const Case& c : {Case{"a", 1}, Case{"A", 0}, Case{"b\nc", 0}, Case{"\xc3\xa9", 1}, Case{"d", 1}}) {
    // Built as an object instead of JSON text, so the line feed in a query needs no escaping.
    bj::object arguments;
    arguments["query"] = c.query;
    auto found = search_files_tool(root(), arguments, {});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->at("matches").as_array().size(), c.matches) << c.query;
  }
  for (std::string_view bad : {R"({})", R"({"query": ""})", R"({"query": 5})", R"({"query": null})"}) {
    EXPECT_EQ(search(bad), std::unexpected(file_error(FileErrorKind::InvalidArgument, "A query is required.")))
        << bad;
  }
}

TEST_F(SearchFilesTest, StopsAt80MatchesAnd2501EntriesAndCutsLongLines) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "hit\n";
  dir.file("many.txt", many);
  auto capped = search(R"({"query": "hit"})");
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->at("matches").as_array().size(), 80u);
  EXPECT_EQ(capped->at("matches").as_array().back().at("line"), 80);
  EXPECT_EQ(capped->at("limited"), true);

  // A line of 600 characters outside the Basic Multilingual Plane: 1,200 UTF-16 units.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xf0\x9f\x98\x80";
  dir.file("wide.txt", "hit " + wide);
  // The escaped surrogate pair decodes to the same four bytes that fill the wide line.
  auto cut = search(R"({"query": "\ud83d\ude00"})");
  ASSERT_TRUE(cut.has_value());
  const std::string text(cut->at("matches").as_array().at(0).at("text").as_string());
  // The text is cut at 500 UTF-16 units: 4 + 248 * 2 = 500. In UTF-8 each pair takes four bytes,
  // hence 4 * 248.
  EXPECT_EQ(text, "hit " + wide.substr(0, 4 * 248));  // 4 units of "hit " and 248 pairs

  for (int i = 0; i < 3'000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "tree/%04d.txt", i);
    dir.file(name, "nothing here");
  }
  // The walk fills up inside "tree"; "wide.txt" after it is neither searched nor counted.
  auto walked = search(R"({"query": "absent"})");
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->at("scanned"), 2'501);
  EXPECT_EQ(walked->at("limited"), true);
  EXPECT_TRUE(walked->at("matches").as_array().empty());
}

TEST_F(SearchFilesTest, ACancellationEndsTheWalk) {
  for (int i = 0; i < 50; ++i) dir.file("tree/" + std::to_string(i) + ".txt", "x");
  int asked = 0;
  // All 50 files match, which is below the cap of 80, so only the 21st answer can end the walk.
  // The matches found by then are dropped in favour of the error.
  EXPECT_EQ(search(R"({"query": "x"})", [&asked] { return ++asked > 20; }),
            std::unexpected(file_error(FileErrorKind::Cancelled, "Operation was cancelled.")));
  EXPECT_EQ(asked, 21);
}

TEST_F(SearchFilesTest, ASearchSkipsWhatItMayNotReadWhereReadingToolsReportIt) {
  if (testing::running_as_root()) GTEST_SKIP() << "root reads folders and files without read permission";
  dir.file("open/found.txt", "x");
  dir.file("locked/secret.txt", "x");
  dir.file("sealed.txt", "x");
  // Permissions are taken away only after the files are written, because nothing could be created
  // inside the locked folder afterwards.
  std::filesystem::permissions(dir.at("locked"), std::filesystem::perms::none);
  std::filesystem::permissions(dir.at("sealed.txt"), std::filesystem::perms::none);

  // All three files contain the query, so the two absent from the matches were left out for their
  // permissions alone.
  auto found = search(R"({"query": "x"})");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at("matches"), common::testing::parse(R"([{"path": "open/found.txt", "line": 1, "text": "x"}])"));

  const FileError denied = file_error(FileErrorKind::NotPermitted, "Permission denied by the file system.");
  EXPECT_EQ(read_file_tool(root(), args(R"({"path": "sealed.txt"})"), {}), std::unexpected(denied));
  EXPECT_EQ(list_files_tool(root(), args(R"({"path": "locked"})"), {}), std::unexpected(denied));
}

}  // namespace
}  // namespace brackmoor::files
