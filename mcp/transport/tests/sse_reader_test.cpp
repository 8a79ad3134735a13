#include "mcp/transport/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::mcp {
namespace {

/// Every event's text, then "fail: …" or "more".
std::vector<std::string> read_all(SseEventReader& reader, const std::vector<std::string>& chunks) {
  std::vector<std::string> seen;
  for (const auto& chunk : chunks) {
    if (auto failed = reader.add_chunk(chunk)) {
      seen.push_back("fail: " + std::string(failed->text));
      return seen;
    }
    for (;;) {
      auto next = reader.next_event();
      if (auto* event = std::get_if<SseEventReader::Event>(&next)) {
        seen.emplace_back(event->text);
        continue;
      }
      if (auto* failure = std::get_if<SseEventReader::Failure>(&next)) {
        seen.push_back("fail: " + std::string(failure->text));
        return seen;
      }
      break;
    }
  }
  seen.push_back("more");
  return seen;
}

std::vector<std::string> read_plain(const std::vector<std::string>& chunks) {
  SseEventReader reader(SseEventReader::Counting::Plain);
  return read_all(reader, chunks);
}

std::vector<std::string> split_bytes(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

TEST(SseEventReader, ReadsDataLinesIntoEvents) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> chunks;
    Lines expected;
  };
  const Case cases[] = {
      {{"data: x\n\n"}, {"x", "more"}},
      {{"data:x\r\n\r\n"}, {"x", "more"}},
      {{"data:  x\n\n"}, {" x", "more"}},
      {{"data: a\ndata: b\n\n"}, {"a\nb", "more"}},
      {{"data:\n\n"}, {"", "more"}},
      {{": comment\nevent: e\nid: 1\nretry: 5\n\n"}, {"more"}},
      {{"Data: x\n data: y\ndata\n\n"}, {"more"}},
      {{"data: x\r\r\n\n"}, {"x\r", "more"}},
      {{"data: open"}, {"more"}},
      {{"data: one\n\ndata: two\n\n"}, {"one", "two", "more"}},
      {split_bytes("data: {\"a\":1}\r\n\r\ndata: 2\n\n"), {"{\"a\":1}", "2", "more"}},
      {{": \xff\n"}, {"fail: MCP HTTP SSE stream was not UTF-8."}},
      // An event read where it lies must outlive the chunk that held it.
      {{"data: kept\n", "\n"}, {"kept", "more"}},
      {{"data: a\n", "data: b\n", "\ndata: c\n\n"}, {"a\nb", "c", "more"}},
      {{"data: pa", "rt\ndata: two\n", "\n"}, {"part\ntwo", "more"}},
      {{"data: \xc3\xa9\n\n"}, {"\xc3\xa9", "more"}},
      {{"data: \xc3", "\xa9\n\n"}, {"\xc3\xa9", "more"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_plain(c.chunks), c.expected) << c.chunks.front();
}

// The reader checks a line's bytes for UTF-8 in the same pass that finds its
// end, some bytes at a time: a bad byte counts for its own line wherever it
// lies, also in a line split over chunks, and never for its neighbours.
TEST(SseEventReader, RefusesBytesThatAreNotUtf8WhereverTheyLie) {
  const std::vector<std::string> refused = {"fail: MCP HTTP SSE stream was not UTF-8."};
  for (std::size_t at = 0; at < 70; ++at) {
    std::string line(70, 'a');
    line[at] = '\xff';
    EXPECT_EQ(read_plain({"data: " + line + "\n\n"}), refused) << at;
    // The same line after others, so that it starts anywhere in a block.
    EXPECT_EQ(read_plain({"data: " + std::string(at, 'b') + "\n\ndata: " + line + "\n\n"}),
              (std::vector<std::string>{std::string(at, 'b'), refused[0]}))
        << at;
  }
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> chunks;
    Lines expected;
  };
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
  const Case cases[] = {
      // A bad byte just past a line feed belongs to the next line.
      {{"data: x\n\n: \xff\n"}, {"x", refused[0]}},
      {{"data: " + std::string(40, 'x') + "\n\n\xff\n"}, {std::string(40, 'x'), refused[0]}},
      {{"data: " + accents + "\n\n"}, {accents, "more"}},
      {{"data: " + accents.substr(0, 41), accents.substr(41) + "\n\n"}, {accents, "more"}},
      // A line begun in one chunk keeps what its first part held.
      {{"data: \xff", "abc\n\n"}, refused},
      {{"data: abc", "\xff\n\n"}, refused},
      {{"data: \xff", "ab", "c\n\n"}, refused},
      {{"data: \xc3", "\xa9", "\n\ndata: x\n\n"}, {"\xc3\xa9", "x", "more"}},
      {{"data: x\xc3", "\n\n"}, refused},
  };
  for (const Case& c : cases) EXPECT_EQ(read_plain(c.chunks), c.expected) << c.chunks.front();
}

TEST(SseEventReader, BoundsLinesEventsAndTheStream) {
  const std::string line(65'536 - 6, 'a');
  EXPECT_EQ(read_plain({"data: " + line + "\n\n"}), (std::vector<std::string>{line, "more"}));
  EXPECT_EQ(read_plain({"data: " + line + "a\n\n"}),
            (std::vector<std::string>{"fail: MCP SSE line exceeded the size limit."}));
  EXPECT_EQ(read_plain({std::string(65'537, '\r')}),
            (std::vector<std::string>{"fail: MCP SSE line exceeded the size limit."}));

  std::string five;
  for (int i = 0; i < 5; ++i) five += "data:" + std::string(60'000 - 5, 'd') + "\n";
  five += "\n";
  EXPECT_EQ(read_plain({five}).size(), 2u);
  SseEventReader weighted(SseEventReader::Counting::DataWeighted);
  EXPECT_EQ(read_all(weighted, {five}), (std::vector<std::string>{"fail: MCP SSE event exceeded the size limit."}));

  SseEventReader stream(SseEventReader::Counting::Plain);
  EXPECT_EQ(read_all(stream, {std::string(524'288, '\n'), "data: x\n\n"}),
            (std::vector<std::string>{"fail: MCP HTTP SSE stream exceeded the size limit."}));
}

}  // namespace
}  // namespace brackmoor::mcp
