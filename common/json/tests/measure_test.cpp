/*
 * Holds measure to the length of the text that to_string writes for the same value. A table of
 * values from scalars to nested containers is measured with a huge limit, the exact size and
 * smaller limits. The size itself must be accepted, and anything below it must give nothing.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>
#include <vector>

namespace brackmoor::common::json {
namespace {

// Parsed texts come first, then values that strict JSON text cannot express.
std::vector<bj::value> measured_values() {
  std::vector<bj::value> values;
  const char* texts[] = {
      "null",
      "true",
      "false",
      "0",
      "-9223372036854775808",
      "18446744073709551615",
      "0.25",
      "1e16",
      "1.5e-7",
      "-0.0",
      "5e-324",
      "1234567890123456.0",
      R"("")",
      R"("plain text")",
      R"("\"\\\b\f\n\r\t\u0000\u001f\u007f/")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "[]",
      "{}",
      "[1]",
      R"({"a":1})",
      R"([[],[[]],{},{"":{}}])",
      R"({"k\"ey\n":[1,2.5,"x\ty",{"z":null}],"b":{"c":[true,false,1e100]},"\u00e9":"\u0001"})",
  };
  for (const char* text : texts) values.push_back(*parse(text));
  // NaN and infinity are refused by the parser, so they are built directly; measure must still
  // agree with whatever to_string writes for them.
  values.emplace_back(std::numeric_limits<double>::quiet_NaN());
  values.emplace_back(bj::array{std::numeric_limits<double>::infinity(), 70.0, 0.00001});
  return values;
}

TEST(Measure, AgreesWithTheWrittenTextAndStopsAtTheLimit) {
  for (const bj::value& value : measured_values()) {
    const std::string text = to_string(value);
    EXPECT_EQ(measure(value, std::numeric_limits<std::size_t>::max()), text.size()) << text;
    EXPECT_EQ(measure(value, text.size()), text.size()) << text;
    // The subtraction cannot wrap, as even the shortest text here, "0", has one byte.
    EXPECT_EQ(measure(value, text.size() - 1), std::nullopt) << text;
    EXPECT_EQ(measure(value, 0), std::nullopt) << text;
    // The overload that takes an object must count the same braces and members as the one for a
    // value.
    if (const bj::object* object = value.if_object()) {
      EXPECT_EQ(measure(*object, std::numeric_limits<std::size_t>::max()), text.size()) << text;
      EXPECT_EQ(measure(*object, text.size() - 1), std::nullopt) << text;
    }
  }
}

// Every limit below the size must fail, wherever the walk is when the count
// passes it: inside a key, an escape, a number or between members.
TEST(Measure, FailsForEveryLimitBelowTheSize) {
  const bj::value value = *parse(R"({"k\"ey":[1,"a\u0001b",{"x":2.5}],"z":"\u00e9\n"})");
  const std::size_t size = to_string(value).size();
  for (std::size_t limit = 0; limit < size; ++limit)
    EXPECT_EQ(measure(value, limit), std::nullopt) << "limit " << limit;
  EXPECT_EQ(measure(value, size), size);
}

}  // namespace
}  // namespace brackmoor::common::json
