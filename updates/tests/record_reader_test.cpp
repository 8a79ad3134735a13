/*
 * Pins what RecordReader accepts from JSON text and the exact wording, line and column of its
 * errors, then does the same for the file record map read on top of it. Most tests are tables: a
 * row without an error text must be read, and the others must fail with precisely that text. Two
 * helpers read one complete value and then call finish(), so that text left over after the value
 * counts as a fault as well.
 */
#include "updates/record_reader.h"
#include "updates/tests/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updates/file_record.h"

namespace brackmoor::updates {
namespace {

using testing::kDigest;

// The value is returned only after finish() has accepted the end of the input. An error from
// either step comes back through the same result type.
ReadResult<std::string> read_whole_string(std::string_view text) {
  RecordReader reader(text);
  auto value = reader.read_string();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return value;
}

// Columns count from 1 and the opening quote is column 1, so an escape directly after it is
// reported at column 2.
TEST(RecordReaderStrings, DecodesEscapesAndRefusesWhatCannotReEncode) {
  struct Case {
    std::string text;
    std::string decoded;  // used when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t", ""},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC", ""},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ""},
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80", ""},
      {R"("\u0000")", std::string(1, '\0'), ""},
      {R"("\ud800")", "", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("\ud800\u0041")", "", "lone leading surrogate in hex escape at line 1 column 2"},
      {R"("x\udc00")", "", "lone trailing surrogate in hex escape at line 1 column 3"},
      {R"("\x")", "", "invalid escape at line 1 column 2"},
      {R"("\u12G4")", "", "invalid escape at line 1 column 6"},
      {"\"\xC0\x80\"", "", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "", "invalid UTF-8 in string at line 1 column 2"},
      {"\"ab\xFF\"", "", "invalid UTF-8 in string at line 1 column 4"},
      {"\"\xE2\x82\"", "", "invalid UTF-8 in string at line 1 column 2"},
      {"\"a\tb\"", "",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abc", "", "EOF while parsing a string at line 1 column 5"},
  };
  for (const Case& c : cases) {
    const auto result = read_whole_string(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error().display();
      EXPECT_EQ(*result, c.decoded);
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().display(), c.error) << c.text;
    }
  }
}

// A value of the wrong type or range is reported at its first character, and the message repeats
// the number as written, even above 2^64. A malformed number is reported where reading stops: 01
// at its second digit, and 1. one column past its end.
TEST(RecordReaderNumbers, UnsignedRangesAndForms) {
  struct Case {
    std::string text;
    bool wide;          // u64 rather than u32
    std::string error;  // empty: accepted
  };
  // The limits are tried on both sides: 4294967295 is 2^32 - 1 and fits u32, and
  // 18446744073709551615 is 2^64 - 1 and fits u64. 2.0 and 2e0 are whole in value but are still
  // refused, since the form decides.
  const std::vector<Case> cases = {
      {"0", false, ""},
      {"4294967295", false, ""},
      {"4294967296", false, "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {"-1", false, "invalid value: integer `-1`, expected u32 at line 1 column 1"},
      {"2.0", false, "invalid type: floating point `2.0`, expected u32 at line 1 column 1"},
      {"2e0", false, "invalid type: floating point `2e0`, expected u32 at line 1 column 1"},
      {"\"2\"", false, "invalid type: string \"2\", expected u32 at line 1 column 1"},
      {"true", false, "invalid type: boolean `true`, expected u32 at line 1 column 1"},
      {"null", false, "invalid type: null, expected u32 at line 1 column 1"},
      {"01", false, "invalid number at line 1 column 2"},
      {"18446744073709551615", true, ""},
      {"18446744073709551616", true,
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
      {"1.", true, "invalid number at line 1 column 3"},
  };
  for (const Case& c : cases) {
    RecordReader reader(c.text);
    // The two reads return different result types, so only the error is kept, and both widths
    // share the checks below. finish() is not called, so an error here comes from the number read
    // itself.
    std::optional<RecordReadError> error;
    if (c.wide) {
      if (auto value = reader.read_u64(); !value) error = value.error();
    } else {
      if (auto value = reader.read_u32(); !value) error = value.error();
    }
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value()) << c.text << ": " << error->display();
    } else {
      ASSERT_TRUE(error.has_value()) << c.text;
      EXPECT_EQ(error->display(), c.error);
    }
  }
}

TEST(RecordReaderStructure, SyntaxFaultsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    RecordReader reader(c.text);
    auto skipped = reader.skip_value();
    // finish() runs only when the value itself was skipped without error. The last row needs it:
    // the first {} is valid, and the second at column 4 is refused only as trailing text.
    auto result = skipped ? reader.finish() : skipped;
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().display(), c.error) << c.text;
  }
}

// The 128th opening bracket, at column 128, is the one refused. The limit keeps hostile or broken
// nesting from using up the stack, and the skip must obey it even though it keeps no value.
TEST(RecordReaderStructure, NestingStopsAt127Levels) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Both texts are named variables so that they outlive the readers built over them.
  const std::string deepest_text = nested(127);
  const std::string too_deep_text = nested(128);
  RecordReader deepest(deepest_text);
  EXPECT_TRUE(deepest.skip_value().has_value());
  EXPECT_TRUE(deepest.finish().has_value());
  RecordReader too_deep(too_deep_text);
  const auto result = too_deep.skip_value();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "recursion limit exceeded at line 1 column 128");
}

ReadResult<FileRecordMap> read_map(std::string_view text) {
  RecordReader reader(text);
  auto files = read_file_record_map(reader);
  if (!files) return files;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return files;
}

// Byte order puts B (0x42) before a (0x61), and a before the longer ab. The key frontend/b appears
// twice, and its second record replaces the first whole. A record may also be an array in the
// order digest, size, executable flag; without the flag it is not executable. Values such as "x"
// are taken as they are, so the digest's form is not checked at this level.
TEST(FileRecordMapReading, KeysAreOrderedByteWiseAndLaterDuplicatesWin) {
  const std::string text = R"({"frontend/b": {"sha256": ")" + kDigest + R"(", "bytes": 1},
    "frontend/a": {"bytes": 2, "sha256": ")" +
                           kDigest + R"(", "executable": true},
    "frontend/B": ["x", 3],
    "frontend/ab": ["y", 4, false],
    "frontend/b": {"sha256": "z", "bytes": 5}})";
  const auto files = read_map(text);
  ASSERT_TRUE(files.has_value()) << files.error().display();
  std::vector<std::string> keys;
  for (const auto& entry : *files) keys.push_back(entry.first);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"frontend/B", "frontend/a", "frontend/ab", "frontend/b"}));
  EXPECT_EQ(files->at("frontend/a"), (FileRecord{kDigest, 2, true}));
  EXPECT_EQ(files->at("frontend/B"), (FileRecord{"x", 3, false}));
  EXPECT_EQ(files->at("frontend/b"), (FileRecord{"z", 5, false}));
}

// A repeated field inside one record is an error, unlike a repeated path in the map. Field names
// are case-sensitive, and a null flag is refused instead of counting as absent.
TEST(FileRecordMapReading, RecordFaults) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing field is noticed only at the closing brace, so that is the column given. An array
  // that is too short is likewise reported at its closing bracket, column 11, but one that is too
  // long at its opening bracket, column 7, with the count of all its elements.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected a map at line 1 column 1"},
      {R"({"a": {"sha256": "x", "bytes": 1, "executable": null}})",
       "invalid type: null, expected a boolean at line 1 column 49"},
      {R"({"a": {"sha256": "x", "bytes": 1, "Executable": true}})",
       "unknown field `Executable`, expected one of `sha256`, `bytes`, `executable` at line 1 "
       "column 35"},
      {R"({"a": {"sha256": "x", "bytes": 1, "bytes": 1}})",
       "duplicate field `bytes` at line 1 column 35"},
      {R"({"a": {"executable": true}})", "missing field `sha256` at line 1 column 26"},
      {R"({"a": {"sha256": "x"}})", "missing field `bytes` at line 1 column 21"},
      {R"({"a": ["x"]})",
       "invalid length 1, expected struct FileRecord with 2 to 3 elements at "
       "line 1 column 11"},
      {R"({"a": ["x", 1, true, 4, 5]})",
       "invalid length 5, expected struct FileRecord with 2 to 3 elements at line 1 column 7"},
      {R"({"a": "x"})",
       "invalid type: string \"x\", expected struct FileRecord at line 1 column 7"},
  };
  for (const Case& c : cases) {
    const auto result = read_map(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().display(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace brackmoor::updates
