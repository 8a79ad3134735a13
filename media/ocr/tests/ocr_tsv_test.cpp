// The word table parser, case by case: the header, each column's syntax and
// range, the rows it skips, how words are joined and their mean confidence.
#include "media/ocr/ocr_runner.h"
#include "media/ocr/tests/support/ocr_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brackmoor::media {
namespace {

// Feeds parse_ocr_tsv whole tables as strings and compares the result with a wanted text and mean
// confidence, or with the wording of one fault. A Row holds its columns as text, table() joins
// rows under this header, and refused() and parsed() make the named entries that cases() lists.
// One parameterised test runs that list, choosing its branch by whether the wanted error is empty.
// A separate test builds one large table up to kOcrOutputLimit.
const std::string kHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext";

/// One table row; the place columns first, then conf and text.
struct Row {
  // Columns are strings, not numbers, so that a case can hold malformed values such as "+" or an
  // empty field. Level 5 is the level whose rows carry words; the cases expect levels 1 to 4 to
  // add nothing.
  std::string level = "5";
  std::string page = "1";
  std::string block = "1";
  std::string paragraph = "1";
  std::string line = "1";
  std::string word = "1";
  std::string left = "10";
  std::string top = "20";
  std::string width = "30";
  std::string height = "40";
  std::string conf = "90";
  std::string text = "word";

  // Ends without a line feed, so a case can choose its own ending, such as CR LF.
  std::string str() const {
    return level + "\t" + page + "\t" + block + "\t" + paragraph + "\t" + line + "\t" + word + "\t" + left + "\t" +
           top + "\t" + width + "\t" + height + "\t" + conf + "\t" + text;
  }
};

/// The header and `rows`, each line ended by a line feed.
std::string table(const std::vector<Row>& rows) {
  std::string out = kHeader + "\n";
  // Since the last row is ended too, one more line feed after the table makes a blank row, which a
  // case expects to be refused.
  for (const Row& row : rows) out += row.str() + "\n";
  return out;
}

struct Case {
  std::string name;
  std::string input;
  /// The error word, or empty for a table that parses.
  std::string error;
  std::string text;
  // Empty when no word counted, which is not the same as a mean of 0.
  std::optional<double> confidence;
};

// GoogleTest finds this through the namespace of Case; without it a failure would print the raw
// bytes of the object.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Case refused(std::string name, std::string input, std::string error) {
  return {.name = std::move(name),
          .input = std::move(input),
          .error = std::move(error),
          .text = "",
          .confidence = std::nullopt};
}

Case parsed(std::string name, std::string input, std::string text, std::optional<double> confidence) {
  return {.name = std::move(name),
          .input = std::move(input),
          .error = "",
          .text = std::move(text),
          .confidence = confidence};
}

std::vector<Case> cases() {
  const Row hello{.text = "Hello"};
  const Row hi{.text = "Hi"};
  // The row comes in by value, so each call alters a copy and hi keeps its defaults; the pointer
  // to member picks the column.
  const auto with = [](Row row, std::string Row::*column, std::string value) {
    row.*column = std::move(value);
    return row;
  };
  // Some values sit just past a limit: 261 is 256 + 5 and would pass as level 5 if cut to 8 bits,
  // and 4294967296 is one more than the largest 32-bit value. 1e400 overflows a double, hence the
  // non-finite fault rather than the range one. A confidence of -1 drops the word from text and
  // mean, while -2 is an error. Words on one line are joined by a space, a new line gives one line
  // feed, and a new paragraph, block or page gives two. The mean of 90 and 95 is 185 / 2 = 92.5.
  return {
      parsed("byte order mark and CR LF", "\xEF\xBB\xBF" + kHeader + "\r\n" + hello.str() + "\r\n", "Hello", 90.0),
      parsed("several carriage returns before the line feed", kHeader + "\r\r\n" + hello.str() + "\r\r", "Hello", 90.0),
      refused("header with a trailing space", kHeader + " \n", "header mismatch"),
      refused("header in another case", "LEVEL" + kHeader.substr(5) + "\n", "header mismatch"),
      refused("a byte order mark in the middle", "level\xEF\xBB\xBF" + kHeader.substr(5), "header mismatch"),
      refused("empty output", "", "header missing"),
      refused("a lone line feed", "\n", "header mismatch"),
      parsed("only the header", kHeader + "\n", "", std::nullopt),
      parsed("only the header without its line feed", kHeader, "", std::nullopt),
      refused("level 0", table({with(hi, &Row::level, "0")}), "invalid level"),
      refused("level 6", table({with(hi, &Row::level, "6")}), "invalid level"),
      refused("level 261 wider than 8 bits", table({with(hi, &Row::level, "261")}), "invalid level"),
      refused("level -5", table({with(hi, &Row::level, "-5")}), "invalid level"),
      refused("level a bare plus", table({with(hi, &Row::level, "+")}), "invalid level"),
      parsed("level +5 read as 5", table({with(hi, &Row::level, "+5")}), "Hi", 90.0),
      parsed("level with leading zeros", table({with(hi, &Row::level, "005")}), "Hi", 90.0),
      refused("-3 in left", table({with(hi, &Row::left, "-3")}), "invalid integer column"),
      refused("top past 32 bits", table({with(hi, &Row::top, "4294967296")}), "invalid integer column"),
      parsed("height at the 32-bit edge", table({with(hi, &Row::height, "4294967295")}), "Hi", 90.0),
      refused("an empty page number", table({with(hi, &Row::page, "")}), "invalid integer column"),
      refused("a space in width", table({with(hi, &Row::width, " 30")}), "invalid integer column"),
      refused("conf nan", table({with(hi, &Row::conf, "nan")}), "non-finite confidence"),
      refused("conf -inf on a line row", table({Row{.level = "4", .conf = "-inf", .text = ""}}),
              "non-finite confidence"),
      refused("conf beyond the double range", table({with(hi, &Row::conf, "1e400")}), "non-finite confidence"),
      parsed("conf 100", table({with(hi, &Row::conf, "100")}), "Hi", 100.0),
      parsed("conf 1e2", table({with(hi, &Row::conf, "1e2")}), "Hi", 100.0),
      parsed("conf .5", table({with(hi, &Row::conf, ".5")}), "Hi", 0.5),
      refused("conf 100.5", table({with(hi, &Row::conf, "100.5")}), "confidence out of range"),
      refused("conf -2", table({with(hi, &Row::conf, "-2")}), "confidence out of range"),
      parsed("conf -1 skips the word", table({with(hi, &Row::conf, "-1")}), "", std::nullopt),
      parsed("conf -1.0 skips the word", table({with(hi, &Row::conf, "-1.0")}), "", std::nullopt),
      refused("conf abc", table({with(hi, &Row::conf, "abc")}), "invalid confidence"),
      refused("conf hexadecimal", table({with(hi, &Row::conf, "0x10")}), "invalid confidence"),
      refused("conf with a leading space", table({with(hi, &Row::conf, " 90")}), "invalid confidence"),
      refused("conf a bare exponent", table({with(hi, &Row::conf, "9e")}), "invalid confidence"),
      refused("conf nan with a payload", table({with(hi, &Row::conf, "nan(1)")}), "invalid confidence"),
      refused("a blank row between rows", kHeader + "\n" + hello.str() + "\n\n" + hello.str() + "\n", "empty row"),
      refused("a blank row at the end", table({hello}) + "\n", "empty row"),
      refused("too few fields", kHeader + "\n5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t90\n", "column count mismatch"),
      refused("too many fields", table({with(hi, &Row::text, "a\tb")}), "column count mismatch"),
      refused("the first failure wins", table({Row{.level = "9", .left = "-1"}}), "invalid level"),
      parsed("page, block, paragraph and line rows are ignored",
             table({Row{.level = "1", .conf = "-1", .text = ""}, Row{.level = "2", .conf = "-1", .text = ""},
                    Row{.level = "3", .conf = "-1", .text = ""}, Row{.level = "4", .conf = "-1", .text = ""},
                    Row{.conf = "80", .text = "Hi"}}),
             "Hi", 80.0),
      parsed("words are trimmed and blank words skipped",
             table({Row{.conf = "10", .text = " \u00a0 "}, Row{.conf = "20", .text = "  Hi\u3000"},
                    Row{.line = "2", .conf = "30", .text = "\u2003 "}}),
             "Hi", 20.0),
      parsed("words joined by line, paragraph, block and page",
             table({Row{.text = "Hello"}, Row{.word = "2", .text = "world"}, Row{.line = "2", .text = "next"},
                    Row{.paragraph = "2", .text = "para"}, Row{.block = "2", .paragraph = "2", .text = "block"},
                    Row{.page = "2", .block = "2", .paragraph = "2", .text = "page"}}),
             "Hello world\nnext\n\npara\n\nblock\n\npage", 90.0),
      parsed("a skipped word leaves the previous place",
             table({Row{.text = "one"}, Row{.line = "2", .conf = "-1", .text = "gone"},
                    Row{.line = "1", .word = "3", .text = "two"}}),
             "one two", 90.0),
      parsed("mean of 90 and 95",
             table({Row{.conf = "90", .text = "Hello"}, Row{.word = "2", .conf = "95", .text = "world"}}),
             "Hello world", 92.5),
  };
}

class ParseOcrTsv : public ::testing::TestWithParam<Case> {};

TEST_P(ParseOcrTsv, ReadsTheTableOrNamesItsFault) {
  const Case& c = GetParam();
  const auto parsed = parse_ocr_tsv(c.input);
  if (!c.error.empty()) {
    // The streamed part is evaluated only when the assertion fails, which is when a value exists,
    // so the dereference is valid.
    ASSERT_FALSE(parsed.has_value()) << parsed->text;
    EXPECT_EQ(ocr_tsv_fault_text(parsed.error()), c.error);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << ocr_tsv_fault_text(parsed.error());
  EXPECT_EQ(parsed->text, c.text);
  // Compares without a tolerance, so an expected mean has to be exact in binary, as 0.5 and 92.5
  // are. An empty optional equals only another empty one.
  EXPECT_EQ(parsed->confidence, c.confidence);
}

// GoogleTest allows only letters, digits and underscores in these names and needs them unique, so
// two case names must not differ in punctuation alone. Inside this namespace testing:: means
// brackmoor::media::testing, which is why GoogleTest's own names start with ::testing.
INSTANTIATE_TEST_SUITE_P(Cases, ParseOcrTsv, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return testing::case_name(info.param.name); });

TEST(ParseOcrTsvSize, TakesFourMebibytesAndRefusesOneByteMore) {
  // With empty text the row ends in a tab, so the letters appended next become its last column.
  const Row row{.text = ""};
  std::string input = kHeader + "\n" + row.str();
  input.append(kOcrOutputLimit - input.size() - 1, 'x');
  input += "\n";
  ASSERT_EQ(input.size(), kOcrOutputLimit);
  const auto whole = parse_ocr_tsv(input);
  ASSERT_TRUE(whole.has_value()) << ocr_tsv_fault_text(whole.error());
  // The 2 stands for the line feeds after the header and the row.
  EXPECT_EQ(whole->text.size(), kOcrOutputLimit - kHeader.size() - row.str().size() - 2);
  // In a smaller table this line feed would be a blank row; the fault expected below shows that
  // the size is judged first.
  input += "\n";
  const auto over = parse_ocr_tsv(input);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), OcrTsvFault::OutputSizeExceeded);
  EXPECT_EQ(ocr_tsv_fault_text(over.error()), "output size exceeded");
}

}  // namespace
}  // namespace brackmoor::media
