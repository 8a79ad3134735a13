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
