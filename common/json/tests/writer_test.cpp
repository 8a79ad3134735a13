#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace brackmoor::common::json {
namespace {

struct DoubleCase {
  double value;
  const char* written;
};

TEST(WriteDouble, UsesDecimalNotationInsideTheExponentRangeAndScientificOutside) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const DoubleCase cases[] = {
      {70.0, "70.0"},
      {200000.0, "200000.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {123.456, "123.456"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e100, "1e100"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e-6, "1e-6"},
      {9.99e-5, "0.0000999"},
      {9.99e-6, "9.99e-6"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const DoubleCase& c : cases) {
    std::string out;
    write_double(out, c.value);
    EXPECT_EQ(out, c.written) << "for " << c.written;
    EXPECT_EQ(to_string(bj::value(c.value)), c.written);
  }
}

TEST(WriteDouble, RoundTripsExactlyThroughTheParser) {
  std::mt19937_64 random(20260101);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    std::string out;
    write_double(out, value);
    double back = 0;
    ASSERT_EQ(std::from_chars(out.data(), out.data() + out.size(), back).ec, std::errc()) << out;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << out;
    auto parsed = parse(out);
    ASSERT_TRUE(parsed.has_value()) << out;
    ASSERT_TRUE(parsed->is_double()) << out;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->get_double()), std::bit_cast<std::uint64_t>(value))
        << out;
  }
}

struct StringCase {
  std::string text;
  std::string written;
};

TEST(WriteString, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Neighbours of the escaped bytes, packed inside one eight-byte word.
      {"0123456\"\\\x01\x1f !#[]\x1e\x7f\xc3\xa9 end", "\"0123456\\\"\\\\\\u0001\\u001f !#[]\\u001e\x7f\xc3\xa9 end\""},
      {"a long line of clean text, then\ta tab and \"quotes\" near the end\n",
       R"("a long line of clean text, then\ta tab and \"quotes\" near the end\n")"},
  };
  for (const StringCase& c : cases) {
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.written);
    EXPECT_EQ(to_string(bj::value(c.text)), c.written);
  }
}

// One byte as the writer must put it inside a string literal.
std::string written_form(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
  }
  if (byte < 0x20) return std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 0xf];
  return std::string(1, c);
}

// Clean bytes are skipped 32, 16 and 8 at a time before the last few go one
// by one, strings of 1 to 16 bytes are checked as three bytes or two
// overlapping words, and the clean-text test steps 16 bytes with an
// overlapping last step: every byte value must be found at every position
// of those strides and short lengths, by the writer, the measure and the
// clean-text test alike.
TEST(WriteString, FindsEachByteAtEveryPositionOfTheWordStride) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 18; ++length) lengths.push_back(length);
  for (const std::size_t length : {31u, 32u, 33u, 71u}) lengths.push_back(length);
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const std::string piece = written_form(c);
    for (const std::size_t length : lengths) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = c;
        std::string out;
        write_string(out, text);
        ASSERT_EQ(out, "\"" + std::string(at, 'x') + piece + std::string(length - 1 - at, 'x') + "\"")
            << "byte " << byte << " at " << at << " of " << length;
        ASSERT_EQ(measure(bj::value(text), 1000), out.size()) << "byte " << byte << " at " << at << " of " << length;
        ASSERT_EQ(is_clean_text(text), piece.size() == 1 && piece[0] == c)
            << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
}

// Dense escapes: blocks of sixteen bytes holding several escapes at once,
// two-byte ones beside \u00XX ones, against the byte-by-byte form. The
// texts are drawn from a fixed seed, so a failure repeats.
TEST(WriteString, WritesDenseEscapesOfEveryKindTogetherWholeOrInPieces) {
  const std::string alphabet = std::string("x\"\\\b\t\n\f\r\x01\x0b\x0f\x10\x1f\x7f\xc3\xa9", 16) + std::string(1, '\0');
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t length = 1 + random() % 200;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    std::string expected = "\"";
    for (const char c : text) expected += written_form(c);
    expected += '"';
    std::string out;
    write_string(out, text);
    ASSERT_EQ(out, expected) << "round " << round;
    ASSERT_EQ(measure(bj::value(text), 100'000), out.size()) << "round " << round;
    // The same literal written in two pieces between its quotes, cut anywhere.
    const std::size_t cut = random() % (length + 1);
    std::string pieces = "\"";
    write_string_part(pieces, std::string_view(text).substr(0, cut));
    write_string_part(pieces, std::string_view(text).substr(cut));
    pieces += '"';
    ASSERT_EQ(pieces, expected) << "round " << round << " cut at " << cut;
  }
}

TEST(Write, IsCompactAndKeepsMemberOrder) {
  bj::object inner;
  inner["x"] = bj::array();
  inner["e"] = bj::object();
  bj::object root;
  root["z"] = bj::array{1, -2, std::numeric_limits<std::uint64_t>::max(), true, false, nullptr};
  root["a"] = std::move(inner);
  root["k\"ey"] = 0.5;
  root["n"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(to_string(root),
            R"({"z":[1,-2,18446744073709551615,true,false,null],"a":{"x":[],"e":{}},"k\"ey":0.5,)"
            R"("n":-9223372036854775808})");
}

TEST(Write, AppendsAfterExistingText) {
  std::string out = "prefix:";
  write(out, bj::value{{"a", 1}});
  write_string(out, "s");
  write_double(out, 2.0);
  EXPECT_EQ(out, R"(prefix:{"a":1}"s"2.0)");
}

TEST(Write, GrowsThroughLargeValues) {
  bj::array big;
  std::string expected = "[";
  for (int i = 0; i < 5000; ++i) {
    big.emplace_back(std::string(i % 97, 'q') + "\n");
    if (i) expected += ',';
    expected += "\"" + std::string(i % 97, 'q') + "\\n\"";
  }
  expected += "]";
  EXPECT_EQ(to_string(big), expected);
}

// A sink that hands its text on in pieces: the pieces join to the same text
// as one written whole, none is larger than the buffer unless one token is,
// and a drain that throws ends the walk.
TEST(TextSinkPieces, JoinToTheWholeTextInBoundedPieces) {
  bj::array big;
  for (int i = 0; i < 5000; ++i) big.emplace_back(std::string(i % 97, 'q') + "\n");
  big.emplace_back(std::string(10'000, 'L'));  // one token larger than the pieces
  const std::string whole = to_string(big);

  struct Drained {
    std::vector<std::string> pieces = {};
    int refuse_at = -1;
  };
  auto drain = [](void* context, std::string_view piece) {
    auto& out = *static_cast<Drained*>(context);
    if (static_cast<int>(out.pieces.size()) == out.refuse_at) throw std::runtime_error("refused");
    out.pieces.emplace_back(piece);
  };
  constexpr std::size_t kPiece = 4096;
  Drained drained;
  std::string buffer = "left from before";
  {
    TextSink sink(buffer, kPiece, drain, &drained);
    sink.put_value(bj::value(big));
    sink.drain_rest();
    sink.drain_rest();  // nothing more to hand on
  }
  std::string joined;
  for (const std::string& piece : drained.pieces) {
    joined += piece;
    EXPECT_FALSE(piece.empty());
    if (piece.find('L') == std::string::npos) {
      EXPECT_LE(piece.size(), kPiece);
    }
  }
  EXPECT_EQ(joined, whole);
  EXPECT_GT(drained.pieces.size(), whole.size() / kPiece);

  Drained refusing{.refuse_at = 2};
  std::string other;
  TextSink sink(other, kPiece, drain, &refusing);
  EXPECT_THROW(sink.put_value(bj::value(big)), std::runtime_error);
  EXPECT_EQ(refusing.pieces.size(), 2u);
}

// A string of megabytes is written a window at a time: escapes on either
// side of a window's edge come out right, and a sink that hands its text on
// never needs room for the whole string.
TEST(TextSinkPieces, WriteALongStringWithoutHoldingItWhole) {
  constexpr std::size_t kLength = 1'000'000;
  std::string text(kLength, 'x');
  const std::size_t places[] = {0, 65'535, 65'536, 65'537, 131'071, 131'072, 500'000, kLength - 1};
  const char bytes[] = {'"', '\n', '\x01', '\\', '\t', '\x1f', '"', '\r'};
  for (std::size_t i = 0; i < std::size(places); ++i) text[places[i]] = bytes[i];
  // A character of four bytes across an edge passes unchanged.
  text.replace(196'606, 4, "\xf0\x9f\x98\x80");
  std::string expected = "\"";
  for (const char c : text) expected += written_form(c);
  expected += '"';

  std::string whole;
  write_string(whole, text);
  EXPECT_EQ(whole, expected);

  std::string joined;
  auto drain = [](void* context, std::string_view piece) { *static_cast<std::string*>(context) += piece; };
  std::string buffer;
  {
    TextSink sink(buffer, 4096, drain, &joined);
    sink.put_string(text);
    sink.drain_rest();
  }
  EXPECT_EQ(joined, expected);
  EXPECT_LT(buffer.capacity(), std::size_t{256} * 1024);
}

}  // namespace
}  // namespace brackmoor::common::json

namespace brackmoor::common::json {
namespace {

TEST(WriteLimited, WritesUpToTheLimitExactlyAndLeavesTheOutputAloneBeyondIt) {
  // A long array, so the walk crosses the limit long before its end.
  boost::json::array items;
  for (int i = 0; i < 10'000; ++i) items.emplace_back("item-" + std::to_string(i));
  const boost::json::value value(std::move(items));
  const std::string whole = to_string(value);

  std::string out = "prefix";
  EXPECT_TRUE(write_limited(out, value, whole.size()));
  EXPECT_EQ(out, "prefix" + whole);

  for (std::size_t limit : {whole.size() - 1, std::size_t{10}, std::size_t{0}}) {
    std::string kept = "prefix";
    EXPECT_FALSE(write_limited(kept, value, limit)) << limit;
    EXPECT_EQ(kept, "prefix") << limit;
  }
}

TEST(PrettyString, IndentsByTwoSpacesAndKeepsEmptyContainersShort) {
  auto parsed = parse(R"({"calls":[{"name":"read_file","arguments":{}},[]],"n":1.5,"s":"a\nb"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_pretty_string(*parsed),
            "{\n  \"calls\": [\n    {\n      \"name\": \"read_file\",\n      \"arguments\": {}\n    },\n    []\n  ],\n"
            "  \"n\": 1.5,\n  \"s\": \"a\\nb\"\n}");
  EXPECT_EQ(to_pretty_string(boost::json::value(7)), "7");
}

TEST(WriteSorted, ListsMembersInAscendingByteOrderAtEveryDepth) {
  // Upper case before lower case, a prefix before its extensions, and bytes
  // above 0x7f after ASCII (compared unsigned).
  struct Case {
    const char* input;
    const char* sorted;
  };
  const Case cases[] = {
      {R"({"type":"x","baselineRoot":"r","version":"v","environment":{"tools":[],"os":"Linux"}})",
       R"({"baselineRoot":"r","environment":{"os":"Linux","tools":[]},"type":"x","version":"v"})"},
      {R"({"b":1,"B":2,"a":3,"ab":4,"":5})", R"({"":5,"B":2,"a":3,"ab":4,"b":1})"},
      {R"({"\u00e9":1,"z":2,"\u007f":3})", "{\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}"},
      {R"([{"y":1,"x":[{"d":1,"c":2}]},{}])", R"([{"x":[{"c":2,"d":1}],"y":1},{}])"},
      {R"({"n":null,"f":1.5,"i":-3,"u":18446744073709551615,"t":true})",
       R"({"f":1.5,"i":-3,"n":null,"t":true,"u":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input;
    EXPECT_EQ(to_sorted_string(*value), c.sorted) << c.input;
  }
}

}  // namespace
}  // namespace brackmoor::common::json
