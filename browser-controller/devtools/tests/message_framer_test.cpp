/*
 * Feeds MessageFramer a byte stream in pieces and checks which NUL-ended messages come out and
 * when the size limit refuses one. Each FramingCase runs through gather, which drains the framer
 * after every piece and stops at the first TooLarge. Messages taken before that point are still
 * compared.
 */
#include "browser-controller/devtools/message_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

using namespace std::string_literals;

struct Gathered {
  std::vector<std::string> messages;
  bool too_large = false;
};

// Feeds `pieces` one after another and takes every message after each.
Gathered gather(const std::vector<std::string>& pieces, std::size_t max_bytes) {
  MessageFramer framer(max_bytes);
  Gathered out;
  for (const auto& piece : pieces) {
    framer.feed(piece);
    // One piece can end several messages, so next() is called until it reports Partial: the piece
    // in "joined" gives two messages and leaves its unfinished third waiting.
    for (Frame frame = framer.next(); frame.kind != Frame::Kind::Partial; frame = framer.next()) {
      if (frame.kind == Frame::Kind::TooLarge) {
        out.too_large = true;
        return out;
      }
      out.messages.emplace_back(frame.text);
    }
  }
  return out;
}

std::vector<std::string> bytes_of(const std::string& text) {
  std::vector<std::string> pieces;
  // Builds a string of one copy of c, so a NUL becomes a one-byte piece too.
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

struct FramingCase {
  std::string name;
  std::vector<std::string> pieces;
  std::size_t max_bytes;
  std::vector<std::string> messages;
  bool too_large;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, SplitsAtEachNulWithinTheLimit) {
  const auto& c = GetParam();
  Gathered got = gather(c.pieces, c.max_bytes);
  EXPECT_EQ(got.messages, c.messages);
  EXPECT_EQ(got.too_large, c.too_large);
}

// The s suffix keeps the bytes after an embedded NUL, where a plain literal would be cut at the
// first one. Literals are split after \0 because digits that follow directly would be read as part
// of an octal escape. The NUL does not count towards the limit: ten digits pass a limit of 10, an
// eleventh byte is refused.
INSTANTIATE_TEST_SUITE_P(
    MessageFramer, Framing,
    ::testing::Values(
        FramingCase{"joined", {"{\"a\":1}\0{\"b\":2}\0{\"c\""s}, 100, {"{\"a\":1}", "{\"b\":2}"}, false},
        FramingCase{"byte_by_byte", bytes_of("{\"a\":1}\0{}\0"s), 100, {"{\"a\":1}", "{}"}, false},
        FramingCase{"nul_in_its_own_read", {"{\"a\"", ":1}", "\0"s, "{}", "\0"s}, 100, {"{\"a\":1}", "{}"}, false},
        FramingCase{"empty_message", {"\0\0"s}, 100, {"", ""}, false},
        FramingCase{"exactly_the_limit", {"0123456789\0"s}, 10, {"0123456789"}, false},
        FramingCase{"one_past_the_limit", {"0123456789A\0"s}, 10, {}, true},
        // Refused before any NUL comes, so a text without one cannot grow memory.
        FramingCase{"past_the_limit_without_nul", {"01234", "56789", "A"}, 10, {}, true},
        FramingCase{"limit_counts_each_message_alone", {"0123456789\0" "0123456789\0"s}, 10,
                    {"0123456789", "0123456789"}, false},
        FramingCase{"second_message_too_large", {"ok\0" "0123456789AB"s}, 10, {"ok"}, true}),
    [](const auto& info) { return info.param.name; });

// 64 * 1024 * 1024 = 67,108,864.
TEST(MessageFramer, LimitIsSixtyFourMebibytes) { EXPECT_EQ(kMaxDevToolsMessageBytes, 67'108'864u); }

}  // namespace
}  // namespace brackmoor::browser
