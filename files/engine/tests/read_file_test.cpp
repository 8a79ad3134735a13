/*
 * Pins down what read_file_tool returns and refuses, calling it directly on files written into a
 * temporary project. A plain read gives the text as one JSON string, while a line range or a
 * request for metadata gives an object with the line numbers, the line total, a hash and the
 * content. The two forms have different size limits, so the tests sit right at the boundaries.
 * Expected lines, totals and hashes are worked out from the same strings that were written to
 * disk.
 */
#include "files/engine/reading_tools.h"
#include "files/engine/tests/support/file_tool_test.h"

#include "common/crypto/crypto.h"

#include <boost/json/serialize.hpp>

#include <string>

namespace brackmoor::files {
namespace {

namespace bj = boost::json;
using testing::file_error;

class ReadFileTest : public testing::FileToolTest {
 protected:
  std::expected<bj::value, FileError> read(std::string_view json, const CancelCheck& cancel = {}) {
    return read_file_tool(root(), args(json), cancel);
  }

  /// The file "lines.txt" with lines "line 1" to "line <count>", each ended by a line feed.
  void write_numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
    dir.file("lines.txt", text);
  }
};

// The limit is 256,000 bytes, not 262,144. The first file has exactly that many and is returned;
// the second has 255,999 + 1 + 2 = 256,002 and is refused.
TEST_F(ReadFileTest, AWholeReadIsTheTextUpTo256KBAndARangedReadLiftsTheLimit) {
  dir.file("exact.txt", std::string(256'000, 'x'));
  dir.file("over.txt", std::string(255'999, 'x') + "\nyy");
  EXPECT_EQ(read(R"({"path": "exact.txt"})"), bj::value(std::string(256'000, 'x')));
  EXPECT_EQ(read(R"({"path": "over.txt"})"),
            std::unexpected(file_error(FileErrorKind::SizeLimit,
                                       "File exceeds 256 KB. Use start_line/end_line for a bounded read.")));

  // A 300,000-byte file read with start_line 1 gives its first 200 lines.
  std::string big;
  // Each line is 99 letters and a line feed, so 3,000 lines make 300,000 bytes. The text after the
  // last line feed counts as a line too, which gives the total of 3,001. The letter changes from
  // line to line, so a window that is off by one shows up in the content.
  for (int i = 1; big.size() < 300'000; ++i) big += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  dir.file("big.txt", big);
  auto ranged = read(R"({"path": "big.txt", "start_line": 1})");
  ASSERT_TRUE(ranged.has_value()) << ranged.error().message;
  EXPECT_EQ(ranged->at("start_line"), 1);
  EXPECT_EQ(ranged->at("end_line"), 200);
  EXPECT_EQ(ranged->at("total_lines"), 3001);
  // 200 lines of 100 bytes, less the line feed that ends the last one: 19,999 bytes.
  EXPECT_EQ(ranged->at("content").as_string(), big.substr(0, 200 * 100 - 1));
  // The hash covers the whole file, not just the selected lines.
  EXPECT_EQ(ranged->at("sha256").as_string(), common::crypto::sha256_hex(big));
}

// Both refusals have the same error kind, so only the message tells them apart: 4,000,000 bytes
// pass the file limit and fail on the selection, and one byte more fails on the file itself.
// Giving end_line alone is enough to make a ranged read.
TEST_F(ReadFileTest, TheRangeLimitIsFourMillionBytesAndTheSelectionAt256KB) {
  dir.file("four.txt", std::string(4'000'000, 'f'));
  dir.file("more.txt", std::string(4'000'001, 'f'));
  // One line of 4 MB: the file is readable but its one line is too much to show.
  EXPECT_EQ(read(R"({"path": "four.txt", "end_line": 1})"),
            std::unexpected(file_error(FileErrorKind::SizeLimit, "Selected text exceeds 256 KB; choose fewer lines.")));
  EXPECT_EQ(read(R"({"path": "more.txt", "end_line": 1})"),
            std::unexpected(file_error(FileErrorKind::SizeLimit, "File exceeds 4 MB range-read limit.")));
}

TEST_F(ReadFileTest, LineWindowsFromEveryFormOfStartAndEnd) {
  write_numbered_lines(1'500);  // 1,501 lines: the last one is empty
  struct Case {
    std::string arguments;  // members besides the path
    // Zero can stand for the error because line numbers start at 1.
    std::int64_t first;     // 0: the range error
    std::int64_t last;
  };
  // A start without an end shows 200 lines, so 10 runs to 209. The end is cut to the file before
  // the span is measured: 1400 to 99999 becomes 1400 to 1501, which is 102 lines and allowed,
  // while 1 to 1002 is one line too many. A start below 1 is raised to 1, but an end of -1 stays
  // below the start and is refused. The text "ten" falls back to the default, whereas "inf" and
  // fractions are refused.
  const Case cases[] = {
      {R"("start_line": null)", 1, 200},
      {R"("end_line": null)", 1, 200},
      {R"("start_line": 10)", 10, 209},
      {R"("start_line": "10")", 10, 209},
      {R"("start_line": " 10 ")", 10, 209},
      {R"("start_line": "ten")", 1, 200},
      {R"("start_line": 0, "end_line": 3)", 1, 3},
      {R"("start_line": -5, "end_line": 3)", 1, 3},
      {R"("start_line": 1, "end_line": 1001)", 1, 1'001},
      {R"("start_line": 1, "end_line": 1002)", 0, 0},
      {R"("start_line": 2.5)", 0, 0},
      {R"("start_line": 1, "end_line": 2.5)", 0, 0},
      {R"("start_line": 1400, "end_line": 99999)", 1'400, 1'501},
      {R"("start_line": 1501)", 1'501, 1'501},
      {R"("start_line": 1502)", 0, 0},
      {R"("start_line": 5, "end_line": 4)", 0, 0},
      {R"("end_line": -1)", 0, 0},
      {R"("start_line": "inf")", 0, 0},
      {R"("start_line": true, "end_line": true)", 1, 1},
  };
  for (const auto& c : cases) {
    auto result = read(R"({"path": "lines.txt", )" + c.arguments + "}");
    if (c.first == 0) {
      EXPECT_EQ(result, std::unexpected(file_error(FileErrorKind::InvalidArgument,
                                                   "Choose a valid line range of at most 1,001 lines.")))
          << c.arguments;
      // An error result has no members to compare.
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.arguments << ": " << result.error().message;
    EXPECT_EQ(result->at("start_line"), c.first) << c.arguments;
    EXPECT_EQ(result->at("end_line"), c.last) << c.arguments;
    EXPECT_EQ(result->at("total_lines"), 1'501) << c.arguments;
    const std::string expected_first = c.first == 1'501 ? "" : "line " + std::to_string(c.first);
    EXPECT_TRUE(result->at("content").as_string().starts_with(expected_first)) << c.arguments;
  }
}

TEST_F(ReadFileTest, MetadataLinesAndContentAsTheModelSeesThem) {
  const std::string crlf = "one\r\ntwo\r\n";
  const std::string invalid = "ok \xff end";
  dir.file("two.txt", "a\nb\n");
  dir.file("crlf.txt", crlf);
  dir.file("invalid.txt", invalid);
  dir.file("empty.txt", "");
  dir.file("wide.txt", "\xf0\x9f\x98\x80");

  struct Case {
    std::string arguments;
    std::string expected;  // the whole result as JSON
  };
  // Lines split at the line feed only, so a carriage return stays in the content, and a selection
  // loses the line feed that ends its last line. The path is echoed as it was given, "./"
  // included. "yes" and 1 switch metadata on like true, and 0 leaves it off. The hash is taken
  // over the raw bytes, so invalid.txt is hashed with its 0xff although the content shows U+FFFD.
  // An empty file still has one line.
  const Case cases[] = {
      {R"({"path": "two.txt", "include_metadata": true})",
       R"({"path":"two.txt","start_line":1,"end_line":3,"total_lines":3,"sha256":")" +
           common::crypto::sha256_hex("a\nb\n") + R"(","content":"a\nb\n"})"},
      {R"({"path": "./two.txt", "start_line": 3})",
       R"({"path":"./two.txt","start_line":3,"end_line":3,"total_lines":3,"sha256":")" +
           common::crypto::sha256_hex("a\nb\n") + R"(","content":""})"},
      {R"({"path": "crlf.txt", "start_line": 1, "end_line": 2})",
       R"({"path":"crlf.txt","start_line":1,"end_line":2,"total_lines":3,"sha256":")" +
           common::crypto::sha256_hex(crlf) + R"(","content":"one\r\ntwo\r"})"},
      {R"({"path": "invalid.txt", "include_metadata": "yes"})",
       R"({"path":"invalid.txt","start_line":1,"end_line":1,"total_lines":1,"sha256":")" +
           common::crypto::sha256_hex(invalid) + R"(","content":"ok \ufffd end"})"},
      {R"({"path": "empty.txt", "include_metadata": 1})",
       R"({"path":"empty.txt","start_line":1,"end_line":1,"total_lines":1,"sha256":")" +
           common::crypto::sha256_hex("") + R"(","content":""})"},
      {R"({"path": "invalid.txt"})", R"("ok \ufffd end")"},
      {R"({"path": "crlf.txt", "include_metadata": 0})", R"("one\r\ntwo\r\n")"},
      {R"({"path": "wide.txt"})", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    auto result = read(c.arguments);
    ASSERT_TRUE(result.has_value()) << c.arguments << ": " << result.error().message;
    // Both sides are compared as JSON values, so the order of members does not matter.
    EXPECT_EQ(*result, common::testing::parse(c.expected)) << c.arguments << " gave " << bj::serialize(*result);
  }
}

TEST_F(ReadFileTest, RefusesWhatIsNotAReadableTextFileInsideTheProject) {
  // The length of 9 is needed: without it the string would end at the zero byte and the file would
  // be plain text.
  dir.file("nul.bin", std::string("text\0more", 9));
  dir.folder("folder");
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  dir.fifo("pipe");
  dir.file("docs/guide.md", "guide");
  dir.link("inside-link", "docs/guide.md");
  // The target really exists, so a refusal cannot be mistaken for a missing file.
  common::os::testing::write_plain(dir.outside() / "secret.txt", "secret");
  dir.link("outside-link", dir.outside() / "secret.txt");

  struct Case {
    std::string arguments;
    FileError error;
  };
  // A missing path is refused here like a path of the wrong type, unlike in list_files, where it
  // means the project root.
  const Case cases[] = {
      {R"({"path": "nul.bin"})", file_error(FileErrorKind::BinaryContent, "File is binary.")},
      {R"({"path": "nul.bin", "start_line": 1})", file_error(FileErrorKind::BinaryContent, "File is binary.")},
      {R"({"path": "folder"})", file_error(FileErrorKind::NotRegularFile, "Not a regular file.")},
      {R"({"path": "pipe"})", file_error(FileErrorKind::NotRegularFile, "Not a regular file.")},
      {R"({"path": "missing.txt"})", file_error(FileErrorKind::NotFound, "No such file or directory.")},
      {R"({"path": "outside-link"})", file_error(FileErrorKind::PathRefused, "Symlink escapes the project directory.")},
      {R"({"path": "../outside/secret.txt"})",
       file_error(FileErrorKind::PathRefused, "Path traversal ('..') is not allowed.")},
      {R"({"path": "/etc/passwd"})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({"path": 7})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({})", file_error(FileErrorKind::PathRefused, "Use a relative project path.")},
      {R"({"path": "."})", file_error(FileErrorKind::InvalidArgument, "Provide a file path.")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.arguments), std::unexpected(c.error)) << c.arguments;
  }
  EXPECT_EQ(read(R"({"path": "inside-link"})"), bj::value("guide"));
  // JSON turns the doubled backslash into a single one, which the tool takes as a folder
  // separator.
  EXPECT_EQ(read(R"({"path": "docs\\guide.md"})"), bj::value("guide"));
}

TEST_F(ReadFileTest, StopsBeforeReadingWhenCancelled) {
  dir.file("file.txt", "content");
  // The file exists and is readable, so the cancellation is the only reason for an error.
  EXPECT_EQ(read(R"({"path": "file.txt"})", [] { return true; }),
            std::unexpected(file_error(FileErrorKind::Cancelled, "Operation was cancelled.")));
}

}  // namespace
}  // namespace brackmoor::files
