/*
 * Checks that framing turns a response body into the same JSON items, end marker and error however
 * its bytes are cut up. Most bodies sit in one case table, and a helper runs each through a fresh
 * framer: it feeds the pieces in order, then finishes. The framer appends to a vector owned by the
 * caller, so the helper empties that vector after each call and looks at the error only
 * afterwards. The other tests call the framer or its error functions directly, to look at the
 * finished flag, the line buffer and the message texts.
 */
#include "providers/stream/stream_framer.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

// Not valid JSON, so it can't be mistaken for an item: a JSON string would keep its quotes in
// compact form.
constexpr const char* kEnd = "<end>";

// What one body yields: the items as compact JSON texts (kEnd for the end
// marker) and the error that stopped it.
struct Framed {
  std::vector<std::string> items;
  std::optional<FramerError> error;
  // Compares the items in order and the error with its details, so a run with the right items but
  // another limit or parser text doesn't pass.
  friend bool operator==(const Framed&, const Framed&) = default;
};

// An item without a value is the end marker. The vector is emptied because the framer appends to
// it; items left in place would be collected again after the next piece.
void collect(std::vector<StreamItem>& items, Framed& out) {
  for (const StreamItem& item : items) out.items.push_back(item ? common::json::to_string(*item) : kEnd);
  items.clear();
}

// Feeds the body in the given pieces, then finishes, as the exchange does.
Framed frame_in_pieces(bool ndjson, std::uint64_t limit, const std::vector<std::string>& pieces) {
  StreamFramer framer = new_stream_framer(ndjson, limit);
  std::vector<StreamItem> items;
  Framed out;
  for (const std::string& piece : pieces) {
    auto fed = feed_stream_bytes(framer, piece, items);
    // Collected before the error check, because a failing call can still deliver the frames ahead
    // of the bad one: {"a":1} and then {oops in one piece give one item and the error.
    collect(items, out);
    if (!fed) {
      out.error = fed.error();
      return out;
    }
  }
  // Deals with what no line end or blank line has closed, such as a last line without a line end
  // or an event still open. A failed feed returns above, so a framer that has failed isn't
  // finished.
  auto finished = finish_stream_frames(framer, items);
  collect(items, out);
  if (!finished) out.error = finished.error();
  return out;
}

// The size must be above 0, or the loop wouldn't advance. The last piece may be shorter, as substr
// stops at the end: 10 bytes by 4 give 4, 4 and 2.
std::vector<std::string> split_every(const std::string& body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return pieces;
}

std::vector<std::string> split_randomly(const std::string& body, std::mt19937& random) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < body.size()) {
    // One to seven bytes and never zero, so the loop makes progress.
    const std::size_t size = 1 + random() % 7;
    pieces.push_back(body.substr(at, size));
    at += size;
  }
  return pieces;
}

FramerError limit_error(std::uint64_t limit) { return FramerError{FramerError::Kind::FrameLimit, limit, {}}; }

// The text must be malformed, because error() is read without a check. The expected detail comes
// from the parser itself and so follows its wording.
FramerError malformed(std::string_view text) {
  return FramerError{FramerError::Kind::MalformedJson, 0, common::json::parse(text).error().display()};
}

struct FramerCase {
  const char* name;
  bool ndjson;
  std::string body;
  Framed expected;
  std::uint64_t limit = 1024;
};

std::vector<FramerCase> framer_cases() {
  // In the expected value the items come first, then the error, where {} means none. The byte
  // order mark stands in a literal of its own before "data" because a hex escape takes in all hex
  // digits that follow, and d and a are such digits. In the 13-byte rows each line fits
  // ("data:[1,2,3," is 12 bytes), so it is the joined event data that goes over: 7+1+2+1+3 = 14
  // with "55]".
  return {
      {"one data line and its blank line", false, "data: {\"a\":1}\n\n", {{R"({"a":1})"}, {}}},
      {"no space after the colon", false, "data:{\"a\":1}\n\n", {{R"({"a":1})"}, {}}},
      {"only one leading space is removed, the rest trimmed", false, "data:   {\"a\":1}  \t\n", {{R"({"a":1})"}, {}}},
      {"Unicode white space around a frame is trimmed", false, "data: \xC2\xA0{\"a\":1}\xE2\x80\xA8\n\n",
       {{R"({"a":1})"}, {}}},
      {"CR LF line ends", false, "data: {\"a\":1}\r\n\r\ndata: [2]\r\n\r\n", {{R"({"a":1})", "[2]"}, {}}},
      {"an event over CR LF lines", false, "data: [1,\r\ndata: 2]\r\n\r\ndata: [3]\r\n", {{"[1,2]", "[3]"}, {}}},
      {"CR only line ends", false, "data: {\"a\":1}\r\rdata: [2]\r\r", {{R"({"a":1})", "[2]"}, {}}},
      {"mixed line ends", false, "data: 1\r\n\rdata: 2\n\r\ndata: 3\r", {{"1", "2", "3"}, {}}},
      {"byte order mark on the first line", false, "\xEF\xBB\xBF" "data: {\"a\":1}\n\n", {{R"({"a":1})"}, {}}},
      {"byte order mark on a later line is part of the field name", false,
       "data: 1\n\n\xEF\xBB\xBF" "data: 2\n\n", {{"1"}, {}}},
      {"byte order mark alone makes an empty first line", false, "\xEF\xBB\xBF\ndata: 1\n", {{"1"}, {}}},
      {"an event over several data lines", false, "data: {\"a\":\ndata: [1,\ndata: 2]}\n\n",
       {{R"({"a":[1,2]})"}, {}}},
      {"an open event completes at the end of the body", false, "data: {\"a\":\ndata: 1}", {{R"({"a":1})"}, {}}},
      {"comments and other fields change nothing", false,
       ": keep-alive\nevent: message\nid: 7\nretry: 100\nfoo\ndata: {\"a\":1}\nevent: x\n\n", {{R"({"a":1})"}, {}}},
      {"other fields inside an open event", false, "data: [1,\nid: 3\n: note\ndata: 2]\n\n", {{"[1,2]"}, {}}},
      {"each whole JSON data line is a frame at once", false, "data: 1\ndata: 2\n\n", {{"1", "2"}, {}}},
      {"empty data lines and a field without colon are ignored", false, "data:\ndata\ndata:   \n\ndata: 5\n",
       {{"5"}, {}}},
      {"frames without content are dropped", false,
       "data: null\ndata: false\ndata: 0\ndata: 0.0\ndata: \"\"\ndata: []\ndata: {}\ndata: true\n",
       {{"[]", "{}", "true"}, {}}},
      {"[DONE] mid-chunk ends the stream and the rest is ignored", false,
       "data: {\"a\":1}\n\ndata: [DONE]\n\ndata: {\"b\":2}\n\ndata: {broken\n\n", {{R"({"a":1})", kEnd}, {}}},
      {"a blank line ends one event and the next one starts", false, "data: [1,\ndata: 2]\n\ndata: [3,\ndata: 4]\n\n",
       {{"[1,2]", "[3,4]"}, {}}},
      {"[DONE] split over two data lines is not the marker", false, "data: [DO\ndata: NE]\n\n",
       {{}, malformed("[DO\nNE]")}},
      {"the end of the body without a line end", false, "data: {\"a\":1}", {{R"({"a":1})"}, {}}},
      {"ill-formed UTF-8 becomes U+FFFD", false, "data: {\"a\":\"x\xFFy\"}\n", {{"{\"a\":\"x\xEF\xBF\xBDy\"}"}, {}}},
      {"malformed JSON at a blank line", false, "data: {\"a\":1}\ndata: {oops\n\n",
       {{R"({"a":1})"}, malformed("{oops")}},
      {"malformed JSON at the end of the body", false, "data: [1,", {{}, malformed("[1,")}},
      {"NDJSON lines", true, "{\"a\":1}\n{\"b\":2}\n", {{R"({"a":1})", R"({"b":2})"}, {}}},
      {"NDJSON skips [DONE] and goes on", true, "{\"a\":1}\n[DONE]\n{\"b\":2}\n", {{R"({"a":1})", R"({"b":2})"}, {}}},
      {"NDJSON CR LF, blank lines and no final line end", true, "{\"a\":1}\r\n\r\n  \n{\"b\":2}",
       {{R"({"a":1})", R"({"b":2})"}, {}}},
      {"NDJSON does not end lines at CR", true, "1\r2\n", {{}, malformed("1\r2")}},
      {"NDJSON byte order mark", true, "\xEF\xBB\xBF{\"a\":1}\n", {{R"({"a":1})"}, {}}},
      {"NDJSON malformed line", true, "{\"a\":1}\n{\"b\":\n{\"c\":3}\n", {{R"({"a":1})"}, malformed("{\"b\":")}},
      // 16-byte limit: "data: [1,2,3,45]" is 16 bytes.
      {"a line exactly at the frame limit", false, "data: [1,2,3,45]\n", {{"[1,2,3,45]"}, {}}, 16},
      {"a line one byte over the frame limit", false, "data: 7\ndata: [1,2,3,456]\n", {{"7"}, limit_error(16)}, 16},
      {"a last line over the frame limit without line end", false, "data: [1,2,3,456]", {{}, limit_error(16)}, 16},
      // 13-byte limit: the event data "[1,2,3,\n4,\n5]" is 13 bytes.
      {"event data exactly at the frame limit", false, "data:[1,2,3,\ndata:4,\ndata:5]\n\n", {{"[1,2,3,4,5]"}, {}}, 13},
      {"event data one byte over the frame limit", false, "data:[1,2,3,\ndata:4,\ndata:55]\n\n", {{}, limit_error(13)},
       13},
      {"NDJSON line at the limit, CR included", true, "[1,2,34]\r\n", {{"[1,2,34]"}, {}}, 9},
      {"NDJSON line over the limit", true, "[1,2,345]\r\n", {{}, limit_error(9)}, 9},
  };
}

TEST(StreamFramer, EveryStreamYieldsTheSameItemsHoweverItIsSplit) {
  // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
  std::mt19937 random(20240611);
  for (const FramerCase& c : framer_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_in_pieces(c.ndjson, c.limit, {c.body}), c.expected) << "whole";
    // Cuts at every possible place, also between CR and LF, inside the byte order mark and inside
    // a multi-byte character.
    EXPECT_EQ(frame_in_pieces(c.ndjson, c.limit, split_every(c.body, 1)), c.expected) << "byte by byte";
    for (int round = 0; round < 20; ++round) {
      EXPECT_EQ(frame_in_pieces(c.ndjson, c.limit, split_randomly(c.body, random)), c.expected) << "round " << round;
    }
  }
}

TEST(StreamFramer, AFinishedFramerIgnoresLaterBytesAndTheEnd) {
  StreamFramer framer = new_stream_framer(false, 1024);
  std::vector<StreamItem> items;
  // The marker and an incomplete JSON line arrive in one call; the marker is reported and what
  // follows it raises no error.
  ASSERT_TRUE(feed_stream_bytes(framer, "data: [DONE]\ndata: {", items));
  ASSERT_EQ(items.size(), 1U);
  EXPECT_FALSE(items[0]);
  EXPECT_TRUE(framer.finished);
  // The vector isn't emptied between these calls, so the size of 1 below shows that neither of
  // them added an item.
  EXPECT_TRUE(feed_stream_bytes(framer, "garbage that is no JSON\n\n", items));
  EXPECT_TRUE(finish_stream_frames(framer, items));
  EXPECT_EQ(items.size(), 1U);
  EXPECT_TRUE(framer.line_buffer.empty());
}

TEST(StreamFramer, BuffersStayWithinTheFrameLimit) {
  StreamFramer framer = new_stream_framer(false, 64);
  std::vector<StreamItem> items;
  // Without a line end both chunks belong to one line: 40 bytes fit into 64, 80 don't.
  const std::string chunk(40, 'x');
  ASSERT_TRUE(feed_stream_bytes(framer, chunk, items));
  EXPECT_FALSE(feed_stream_bytes(framer, chunk, items));
  // Holds after the failure too: the refused chunk must not have grown the buffer past the limit.
  EXPECT_LE(framer.line_buffer.size(), 64U);
}

TEST(StreamFramer, ErrorsBecomeTheClientsTexts) {
  EXPECT_EQ(stream_frame_error("Local", limit_error(16777216)),
            (ModelApiError{"Local: provider stream frame bytes exceeded the configured limit (16777216).", std::nullopt,
                           ProviderErrorKind::LimitExceeded}));
  // The parser's own text is the detail, so the message is checked around it; the last check rules
  // out an empty detail that would still match.
  const FramerError bad = malformed("{oops");
  const ModelApiError error = malformed_stream_error("Local", bad);
  EXPECT_EQ(error.kind, ProviderErrorKind::MalformedJson);
  EXPECT_EQ(error.message, "Local: provider sent malformed stream JSON (" + bad.detail + ").");
  EXPECT_FALSE(bad.detail.empty());
}

}  // namespace
}  // namespace brackmoor::providers
