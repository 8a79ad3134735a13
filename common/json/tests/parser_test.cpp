/*
 * Pins which texts the JSON parsers accept, which they refuse and where, and how repeated keys are
 * merged, rejected or reported. Tables of accepted, refused and repeated-key texts carry
 * expectations written by hand, and the Parse tests check parse against them. The PieceParser and
 * LineParser tests then feed the same texts in cuts or one after another, mostly taking parse's
 * own result as the measure. A row added to a table is therefore run through the other two parsers
 * as well.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <vector>

namespace brackmoor::common::json {
namespace {

// The kind is stated beside the written text because the text alone cannot tell an int64 5 from a
// uint64 5.
struct AcceptCase {
  std::string text;
  std::string written;  // the value written back in compact form
  bj::kind kind;
};

// The number rows sit on the borders between kinds: 18446744073709551615 is still uint64 and one
// more becomes a double, as does 1e2 for its exponent alone. "-0" is the integer 0, while "-0.0"
// keeps its sign as a double. Where two keys are different lone surrogates, both read as U+FFFD,
// so they are one key and the later value 2 remains. The table is built at the first call and
// handed out by reference.
const std::vector<AcceptCase>& accept_cases() {
  static const std::vector<AcceptCase> cases = {
      {" \t\r\n[1, 2]\n", "[1,2]", bj::kind::array},
      {R"({ "b" : [ true , false , null ] , "a" : {} })", R"({"b":[true,false,null],"a":{}})",
       bj::kind::object},
      {"5", "5", bj::kind::int64},
      {"-0", "0", bj::kind::int64},
      {"-9223372036854775808", "-9223372036854775808", bj::kind::int64},
      {"9223372036854775808", "9223372036854775808", bj::kind::uint64},
      {"18446744073709551615", "18446744073709551615", bj::kind::uint64},
      {"18446744073709551616", "1.8446744073709552e19", bj::kind::double_},
      {"-9223372036854775809", "-9.223372036854776e18", bj::kind::double_},
      {"123456789012345.5", "123456789012345.5", bj::kind::double_},
      {"1.0", "1.0", bj::kind::double_},
      {"1e2", "100.0", bj::kind::double_},
      {"1E2", "100.0", bj::kind::double_},
      {"-0.0", "-0.0", bj::kind::double_},
      {"0.1", "0.1", bj::kind::double_},
      // Boost 1.81 alone reads these one unit off.
      {"1.808810138749181403e-140", "1.8088101387491814e-140", bj::kind::double_},
      {"8.086306723610962254e+24", "8.086306723610962e24", bj::kind::double_},
      {"1e-400", "0.0", bj::kind::double_},
      {"-1e-400", "-0.0", bj::kind::double_},
      {"4.9e-324", "5e-324", bj::kind::double_},
      {"1.7976931348623157e308", "1.7976931348623157e308", bj::kind::double_},
      {R"("\ud83d\ude00 \u00e9\/\"\\\b\f\n\r\t\u0000")",
       "\"\xf0\x9f\x98\x80 \xc3\xa9/\\\"\\\\\\b\\f\\n\\r\\t\\u0000\"", bj::kind::string},
      {"\"caf\xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"", "\"caf\xc3\xa9 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"",
       bj::kind::string},
      {R"({"\u0061\u0062":1})", R"({"ab":1})", bj::kind::object},
      // An unpaired surrogate escape reads as U+FFFD; a pair stays one character.
      {R"("\ud800")", "\"\xef\xbf\xbd\"", bj::kind::string},
      {R"("\udc00")", "\"\xef\xbf\xbd\"", bj::kind::string},
      {R"("a\ud800b")", "\"a\xef\xbf\xbd" "b\"", bj::kind::string},
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\"", bj::kind::string},
      {R"("\ud800\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\"", bj::kind::string},
      {R"("\udc00\ud800")", "\"\xef\xbf\xbd\xef\xbf\xbd\"", bj::kind::string},
      {R"("\\ud800")", R"("\\ud800")", bj::kind::string},
      {R"("\\\ud800")", "\"\\\\\xef\xbf\xbd\"", bj::kind::string},
      {R"(["\udc00", 1, 2, 3, 4])", "[\"\xef\xbf\xbd\",1,2,3,4]", bj::kind::array},
      {R"({"\ud800":1,"\udc00":2})", "{\"\xef\xbf\xbd\":2}", bj::kind::object},
      {R"({"\uD800k":"ab\uDBFF"})", "{\"\xef\xbf\xbd" "k\":\"ab\xef\xbf\xbd\"}", bj::kind::object},
      {"null", "null", bj::kind::null},
      {"true", "true", bj::kind::bool_},
  };
  return cases;
}

TEST(Parse, AcceptsOneValueWithJsonWhitespaceAround) {
  const auto& cases = accept_cases();
  for (const AcceptCase& c : cases) {
    auto parsed = parse(c.text);
    // Ends the test at the first refused text, since the lines after it read the value. The error
    // in the message is evaluated only when the check fails.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().display();
    EXPECT_EQ(parsed->kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(*parsed), c.written) << c.text;
  }
}

// Line and column count from one, so a fault at the very start is 1, 1.
struct RefuseCase {
  const char* what;
  std::string text;
  std::size_t line;
  std::size_t column;
  std::string message;  // checked when not empty: our own texts
};

const std::vector<RefuseCase>& refuse_cases() {
  static const std::vector<RefuseCase> cases = {
      {"empty text", "", 1, 1, ""},
      {"only whitespace", " \n ", 2, 2, ""},
      {"two values", "1 2", 1, 3, "extra data"},
      {"two objects", "{}\n{}", 2, 1, "extra data"},
      {"trailing text", "[1]x", 1, 4, "extra data"},
      {"leading zero", "01", 1, 2, "extra data"},
      {"line comment", "// note\n1", 1, 1, ""},
      {"block comment", "[1 /* note */]", 1, 4, ""},
      {"trailing comment", "1 // note", 1, 3, "extra data"},
      {"array trailing comma", "[1,]", 1, 4, ""},
      {"object trailing comma", "{\"a\":1,}", 1, 8, ""},
      {"NaN", "NaN", 1, 1, ""},
      {"Infinity", "[Infinity]", 1, 2, ""},
      {"-Infinity", "-Infinity", 1, 2, ""},
      {"overflow to infinity", "[1, 1e400]", 1, 5, "number out of range"},
      {"negative overflow", "-1.7976931348623159e308", 1, 1, "number out of range"},
      {"plus sign", "+1", 1, 1, ""},
      {"bare fraction", ".5", 1, 1, ""},
      {"missing fraction digits", "1.", 1, 3, ""},
      {"single quotes", "'a'", 1, 1, ""},
      {"unquoted key", "{a:1}", 1, 2, ""},
      {"vertical tab", "\v1", 1, 1, ""},
      {"byte order mark", "\xef\xbb\xbf" "1", 1, 1, ""},
      {"no-break space", "\xc2\xa0" "1", 1, 1, ""},
      {"raw newline in string", "\"a\nb\"", 1, 3, ""},
      {"raw tab in string", "\"a\tb\"", 1, 3, ""},
      {"overlong encoding", "\"\xc0\x80\"", 1, 2, ""},
      {"encoded surrogate", "\"\xed\xa0\x80\"", 1, 2, ""},
      {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", 1, 2, ""},
      {"truncated sequence", "\"\xe2\x82\"", 1, 2, ""},
      {"lone continuation byte", "[\"ok\", \"\x80\"]", 1, 9, ""},
      {"invalid UTF-8 in a key", "{\"\xff\":1}", 1, 3, ""},
      {"lone surrogate beside a bad escape", R"(["\ud800", "\x"])", 1, 14, ""},
      {"a lone surrogate's escape after the value", R"({"a":1} \ud800)", 1, 9, "extra data"},
      {"the start of an escape after the value", R"([""] \ud8)", 1, 6, "extra data"},
      {"unclosed array", "[1,\n2", 2, 2, ""},
  };
  return cases;
}

TEST(Parse, RefusesAnythingButExactlyOneStrictValue) {
  const auto& cases = refuse_cases();
  for (const RefuseCase& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    const ParseError& error = parsed.error();
    // Where the wording belongs to Boost it is not pinned, but a refusal must still say something.
    EXPECT_FALSE(error.message.empty()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message) << c.what;
    }
    EXPECT_EQ(error.line, c.line) << c.what << ": " << error.display();
    EXPECT_EQ(error.column, c.column) << c.what << ": " << error.display();
  }
}

// A depth of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A depth of 2 gives `{"a":{"a":1}}`: the innermost value is a scalar, so only the braces count as
// levels.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(Parse, LimitsNestingWithTheOutermostContainerAsLevelOne) {
  EXPECT_TRUE(parse(nested_arrays(128)).has_value());
  EXPECT_FALSE(parse(nested_arrays(129)).has_value());
  EXPECT_TRUE(parse(nested_objects(128)).has_value());
  EXPECT_FALSE(parse(nested_objects(129)).has_value());
  // A scalar inside the deepest container adds no level.
  EXPECT_TRUE(parse(std::string(128, '[') + "1" + std::string(128, ']')).has_value());

  ParseOptions shallow;
  // With three levels allowed, the outer array, the object and the inner array use them up. One
  // more bracket is the fourth level, and the fault is placed at that bracket, the eighth byte of
  // the text.
  shallow.max_depth = 3;
  EXPECT_TRUE(parse(R"([{"a":[]}])", shallow).has_value());
  auto deep = parse(R"([{"a":[[]]}])", shallow);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().line, 1u);
  EXPECT_EQ(deep.error().column, 8u);
}

TEST(Parse, KeepLastReplacesTheValueInTheEarlierMembersPlace) {
  auto parsed = parse(R"({"a":1,"b":{"x":1,"x":[2]},"\u0061":3,"c":4,"a":5})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_string(*parsed), R"({"a":5,"b":{"x":[2]},"c":4})");
}

TEST(Parse, RejectFailsAtTheRepeatedKey) {
  const ParseOptions reject{.max_depth = 128, .duplicates = DuplicateKeys::Reject};
  auto flat = parse("{\"a\":1,\n \"b\":2, \"a\":3}", reject);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().message, "duplicate field `a`");
  EXPECT_EQ(flat.error().display(), "duplicate field `a` at line 2 column 11");

  auto escaped = parse(R"({"outer":{"k":1,"\u006b":2}})", reject);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().message, "duplicate field `k`");

  // The same key in two different objects is no duplicate.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":2},"c":[{"a":1},{"a":2}]})", reject).has_value());
}

// Large objects switch to a hashed key set: repeats must still be found
// whether the first sight was before or after the switch.
TEST(Parse, RejectFindsRepeatsInLargeObjects) {
  const ParseOptions reject{.max_depth = 128, .duplicates = DuplicateKeys::Reject};
  std::string members;
  // Each member ends in a comma, so what is appended later must supply one more member before the
  // brace closes.
  for (int i = 0; i < 40; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse("{" + members + "\"last\":0}", reject).has_value());
  // These keys lie on both sides of the switch, which comes at the sixteenth key, k15: k3 was seen
  // before it, k15 at it, k16 just after it, and k39 is the last of the run.
  for (const char* repeated : {"k3", "k15", "k16", "k39"}) {
    auto parsed = parse("{" + members + "\"" + repeated + "\":0}", reject);
    ASSERT_FALSE(parsed.has_value()) << repeated;
    EXPECT_EQ(parsed.error().message, std::string("duplicate field `") + repeated + "`");
  }
  // A sibling object after a large one starts with an empty key set.
  EXPECT_TRUE(parse("[{" + members + "\"last\":0},{\"k1\":1,\"last\":2}]", reject).has_value());
}

// `found` pairs the pointer of the object that holds the repeat with the repeated key; the
// outermost object has the empty pointer.
struct ReportCase {
  const char* what;
  std::string text;
  std::string merged;  // the value as KeepLast builds it
  std::vector<DuplicateKey> found;
};

// In the first row x is repeated inside b before the outer a comes round again, so "/b" is listed
// ahead of "". Three k members make two repeats, hence two equal entries. In pointers "/" within a
// key is written "~1" and "~" is written "~0", so the key a/b~c appears as "/a~1b~0c". Array steps
// count each element, whatever its kind: "/2/2" is the fourth-kind object at index 2 of the array
// at index 2.
const std::vector<ReportCase>& report_cases() {
  static const std::vector<ReportCase> cases = {
      {"flat and nested, in text order",
       R"({"a":1,"b":{"x":1,"x":[2]},"\u0061":3,"c":[0,{"k":1,"k":2,"k":3}]})",
       R"({"a":3,"b":{"x":[2]},"c":[0,{"k":3}]})",
       {{"/b", "x"}, {"", "a"}, {"/c/1", "k"}, {"/c/1", "k"}}},
      {"array indices count scalars and containers",
       R"([1,"s",[true,null,{"d":1,"d":2}],{"e":0,"e":0},[],{"f":[{"g":1,"g":2}]}])",
       R"([1,"s",[true,null,{"d":2}],{"e":0},[],{"f":[{"g":2}]}])",
       {{"/2/2", "d"}, {"/3", "e"}, {"/5/f/0", "g"}}},
      {"keys escaped in the pointer",
       R"({"a/b~c":{"z":1,"z":2},"~1":[{"q":1,"q":2}],"\u0062":{"\u0079":1,"y":2}})",
       R"({"a/b~c":{"z":2},"~1":[{"q":2}],"b":{"y":2}})",
       {{"/a~1b~0c", "z"}, {"/~01/0", "q"}, {"/b", "y"}}},
      {"a repeated member's own repeats are reported under the same pointer",
       R"({"a":{"x":1,"x":1},"a":{"y":1,"y":2}})",
       R"({"a":{"y":2}})",
       {{"/a", "x"}, {"", "a"}, {"/a", "y"}}},
      {"repeats before and of a lone surrogate, each reported once",
       R"({"a":1,"a":2,"\ud800":3,"\udfff":4})", "{\"a\":2,\"\xef\xbf\xbd\":4}",
       {{"", "a"}, {"", "\xef\xbf\xbd"}}},
      {"no repeats", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})",
       {}},
  };
  return cases;
}

TEST(Parse, ReportKeepsTheLastValueAndListsEveryRepeatWithItsObjectsPointer) {
  const auto& cases = report_cases();
  for (const ReportCase& c : cases) {
    std::vector<DuplicateKey> found;
    const ParseOptions report{.duplicates = DuplicateKeys::Report, .found_duplicates = &found};
    auto parsed = parse(c.text, report);
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().display();
    EXPECT_EQ(to_string(*parsed), c.merged) << c.what;
    // Compared as whole lists, so the order and the number of entries matter as much as their
    // content.
    EXPECT_EQ(found, c.found) << c.what;
  }
}

// The member being read must stay known while deeper objects open, also
// when its object has switched to the hashed key set and when the chain of
// open objects grows past what was allocated at first.
TEST(Parse, ReportNamesTheRightMemberInLargeAndDeepObjects) {
  // k0 to k14 are fifteen plain members, which leaves the object one key short of the switch.
  std::string members;
  for (int i = 0; i < 15; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // "k15" is the sixteenth key, the one at which the object switches.
  // Keys written with escapes are copied rather than seen in the text.
  const std::string text =
      "{" + members + R"("k15":{"q":1,"q":2},"k\u0031\u0036":{"r":1,"r":2},"\u006b3":{"s":1,"s":2}})";
  std::vector<DuplicateKey> found;
  ASSERT_TRUE(parse(text, {.duplicates = DuplicateKeys::Report, .found_duplicates = &found}).has_value());
  // The escaped keys spell k16 and k3. The last one repeats the plain k3 from the start, so that
  // repeat is listed under the outermost object first, and only then the repeat within its value,
  // under "/k3".
  EXPECT_EQ(found, (std::vector<DuplicateKey>{{"/k15", "q"}, {"/k16", "r"}, {"", "k3"}, {"/k3", "s"}}));

  // Sixty objects, each the only member of the one around it, with the repeat in a sixty-first.
  // That stays within the default depth limit, and the pointer must name every step from d0 to
  // d59.
  std::string deep;
  std::string pointer;
  for (int i = 0; i < 60; ++i) {
    deep += "{\"d" + std::to_string(i) + "\":";
    pointer += "/d" + std::to_string(i);
  }
  deep += R"({"x":1,"x":2})" + std::string(60, '}');
  found.clear();
  ASSERT_TRUE(parse(deep, {.duplicates = DuplicateKeys::Report, .found_duplicates = &found}).has_value());
  EXPECT_EQ(found, (std::vector<DuplicateKey>{{pointer, "x"}}));
}

// Reporting must not depend on having somewhere to report to: without a list the repeat is still
// merged and the parse still succeeds.
TEST(Parse, ReportWithoutAListKeepsTheLastValue) {
  auto parsed = parse(R"({"a":1,"a":2})", {.duplicates = DuplicateKeys::Report});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_string(*parsed), R"({"a":2})");
}

// ---- A text read in pieces ----

// The pieces of `text`, each `size` bytes but the last.
std::expected<bj::value, ParseError> parse_in_pieces(std::string_view text, std::size_t size,
                                                     const ParseOptions& options = {}) {
  // The parser's answer is taken from finish alone, so a fault in an early piece must survive the
  // writes that follow it. For an empty text the loop does not run, and finish is called with
  // nothing written.
  PieceParser parser(options);
  for (std::size_t at = 0; at < text.size(); at += size) {
    // Each piece is a copy that is overwritten after its write, as a reused read buffer is.
    std::string piece(text.substr(at, size));
    parser.write(piece);
    // A parser that went on reading the old bytes would meet "#", which starts no JSON value and
    // would show up inside a string or key.
    std::ranges::fill(piece, '#');
  }
  return parser.finish();
}

// Turns either result into one text, so a single comparison covers value, message and position,
// and a failed check prints both sides. The kind of a number is visible only as far as its written
// form shows it.
std::string outcome(const std::expected<bj::value, ParseError>& parsed) {
  return parsed ? "value " + to_string(*parsed) : "error " + parsed.error().display();
}

// Whatever the cut, pieces give the value the whole text gives, and refuse
// what it refuses. Faults found in the text's structure (our own texts, a
// number cut in two among them) are placed exactly; Boost's resumable reader
// may name a fault inside a string (bad UTF-8, a bad escape) otherwise.
TEST(PieceParser, GivesWhatTheWholeTextGivesAtEveryCut) {
  // `exact` matters only for refused texts; a text that parses whole is compared in full either
  // way.
  struct Text {
    std::string text;
    bool exact;  // the fault's text and place are the whole text's
  };
  std::vector<Text> texts;
  for (const AcceptCase& c : accept_cases()) texts.push_back({c.text, true});
  // A row with a message of its own is held to the same text and place at each cut. The others
  // need only be refused.
  for (const RefuseCase& c : refuse_cases()) texts.push_back({c.text, !c.message.empty()});
  texts.insert(texts.end(), {
      {"{\n \"a\": [1,\n  2],\n \"b\": 1e400 }", true},
      {"[\n\n  123456789012345678901234567890e999]", true},
      {"{\"long\": \"" + std::string(300, 'x') + "\\n" + std::string(300, 'y') + "\"}\n\n x", true},
      {"[1]\n  \n", true},
      {"[1]\n  \n ]", true},
      {"1 ", true},
      {nested_arrays(129), true},
  });
  for (const auto& [text, exact] : texts) {
    const auto whole = parse(text);
    // One byte at a time splits each escape, number and multi-byte character; the last size is
    // longer than the text and hands it over in a single write.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, text.size() + 1}) {
      const auto pieces = parse_in_pieces(text, size);
      // Tested on the whole text's result first, so an accepted text can never slip into the
      // looser branch, which asks only for a refusal.
      if (whole || exact) {
        EXPECT_EQ(outcome(pieces), outcome(whole)) << "pieces of " << size << ": " << text;
      } else {
        EXPECT_FALSE(pieces.has_value()) << "pieces of " << size << ": " << text;
      }
    }
  }
}

// Keys are checked across pieces although each piece's bytes are gone
// after its write.
TEST(PieceParser, FindsRepeatedKeysAcrossPieces) {
  for (const ReportCase& c : report_cases()) {
    // Pieces of one byte break each key longer than a single character; pieces of four shift the
    // cuts to other places in the same texts.
    for (const std::size_t size : {std::size_t{1}, std::size_t{4}}) {
      std::vector<DuplicateKey> found;
      const ParseOptions report{.duplicates = DuplicateKeys::Report, .found_duplicates = &found};
      auto parsed = parse_in_pieces(c.text, size, report);
      ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().display();
      EXPECT_EQ(to_string(*parsed), c.merged) << c.what;
      EXPECT_EQ(found, c.found) << c.what;
    }
  }
  // Forty keys take the object past the switch to the hashed set, so the repeat of key3 has to be
  // found there, long after its first bytes were overwritten.
  std::string large = "{";
  for (int i = 0; i < 40; ++i) large += "\"key" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  large += "\"key3\":0}";
  const ParseOptions reject{.duplicates = DuplicateKeys::Reject};
  for (const std::string& text : {std::string(R"({"abc":1,"x":{},"abc":2})"), large}) {
    // With pieces of three bytes neither "abc" nor any of the longer keys fits in one piece
    // together with its quotation marks. The outcome includes the position, so line and column
    // must also be counted across pieces.
    EXPECT_EQ(outcome(parse_in_pieces(text, 3, reject)), outcome(parse(text, reject))) << text;
  }
}

// ---- One text after another through one parser ----

// Every text, read by one parser in turn (a refused one before most of the
// others), gives what a fresh parse gives, with the same fault text and place.
TEST(LineParser, GivesWhatAFreshParseGivesTextAfterText) {
  // Accepted texts come first, so in the first round they are read before any refusal; the second
  // round reads them after the parser has met faults.
  std::vector<std::string> texts;
  for (const AcceptCase& c : accept_cases()) texts.push_back(c.text);
  for (const RefuseCase& c : refuse_cases()) texts.push_back(c.text);
  for (const ReportCase& c : report_cases()) texts.push_back(c.text);
  texts.insert(texts.end(), {nested_arrays(128), nested_arrays(129), nested_objects(128), nested_objects(129),
                             R"({"a":1,"b":{"x":1,"x":[2]},"\u0061":3,"c":4,"a":5})",
                             R"({"outer":{"k":1,"\u006b":2}})", "{\"a\":1,\n \"b\":2, \"a\":3}",
                             R"({"long":")" + std::string(5000, 'x') + R"("})"});
  // The two parsers report into separate lists, as the options hold pointers to them. Both lists
  // are declared ahead of the options and the parser, so they outlive them.
  std::vector<DuplicateKey> found_fresh;
  std::vector<DuplicateKey> found_reused;
  const std::vector<std::pair<ParseOptions, ParseOptions>> option_sets = {
      {{}, {}},
      {{.max_depth = 3}, {.max_depth = 3}},
      {{.duplicates = DuplicateKeys::Reject}, {.duplicates = DuplicateKeys::Reject}},
      {{.duplicates = DuplicateKeys::Report, .found_duplicates = &found_fresh},
       {.duplicates = DuplicateKeys::Report, .found_duplicates = &found_reused}},
  };
  for (const auto& [fresh_options, reused_options] : option_sets) {
    // Options are fixed when the parser is made, so each set gets a parser of its own, which then
    // reads the whole list of texts.
    LineParser parser(reused_options);
    // Twice over: the second round reads each text after the working room
    // of every other text was used.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : texts) {
        // Emptied before each text, so that the comparison below speaks of this text's repeats
        // alone.
        found_fresh.clear();
        found_reused.clear();
        EXPECT_EQ(outcome(parser.parse(text)), outcome(parse(text, fresh_options))) << text;
        EXPECT_EQ(found_reused, found_fresh) << text;
      }
    }
  }
}

TEST(LineParser, BuildsEachValueInTheStorageItIsGiven) {
  LineParser parser;
  // The storage_ptr made from this address does not own the resource, so the resource must outlive
  // each value built in it. Declared before `in_room`, it is destroyed after it.
  bj::monotonic_resource room;
  const bj::storage_ptr storage(&room);
  auto in_room = parser.parse(R"({"a":[1,"two"]})", storage);
  ASSERT_TRUE(in_room.has_value());
  EXPECT_EQ(in_room->storage().get(), storage.get());
  // Nested containers must use the given storage too, not just the outermost value.
  EXPECT_EQ(in_room->at("a").as_array().storage().get(), storage.get());
  // A refused text in the same storage comes between the good parse and the last check, which
  // shows that neither it nor the next parse disturbs the earlier value.
  EXPECT_FALSE(parser.parse(R"({"a":[1,)", storage).has_value());
  // A call without storage falls back to the default one; the storage of an earlier call is not
  // remembered.
  auto plain = parser.parse(R"({"b":true})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->storage().get(), bj::storage_ptr().get());
  EXPECT_EQ(to_string(*in_room), R"({"a":[1,"two"]})");
}

TEST(ParseError, DisplaysThePositionOnlyWhenKnown) {
  auto parsed = parse("{\n  \"a\": 1,\n  \"b\": ]\n}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().line, 3u);
  // The stray bracket follows two spaces, the quoted key, a colon and a space, which makes it the
  // eighth byte of its line.
  EXPECT_EQ(parsed.error().column, 8u);
  EXPECT_EQ(parsed.error().display(), parsed.error().message + " at line 3 column 8");

  // A line and column of 0 stand for a position that is not known; real positions start at one.
  EXPECT_EQ((ParseError{"out of memory", 0, 0}.display()), "out of memory");
  EXPECT_EQ((ParseError{"extra data", 4, 2}.display()), "extra data at line 4 column 2");
}

TEST(Parse, WritesACompactTextBackUnchanged) {
  const std::string text =
      R"({"id":42,"title":"Caf\u00e9 \"plans\"\n","tags":["a","b"],"ratio":0.25,"big":1e16,)"
      R"("tiny":1.5e-7,"count":18446744073709551615,"neg":-7,"ok":true,"none":null,"nested":{"x":[[],{}]}})";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_string(*parsed),
            R"({"id":42,"title":"Café \"plans\"\n","tags":["a","b"],"ratio":0.25,"big":1e16,)"
            R"("tiny":1.5e-7,"count":18446744073709551615,"neg":-7,"ok":true,"none":null,"nested":{"x":[[],{}]}})");
}

}  // namespace
}  // namespace brackmoor::common::json
