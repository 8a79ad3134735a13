/*
 * Checks how a JSON argument, or an absent one given as a null pointer, is read as a truth value
 * and as a number. The tests walk tables of JSON texts, parse each text and compare the reading
 * with the expected one, so a new case is one more row.
 */
#include "files/engine/tool_arguments.h"

#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace brackmoor::files {
namespace {

TEST(ToolArgumentsTest, TruthOfEveryKindOfValue) {
  EXPECT_FALSE(json_truthy(nullptr));
  const std::pair<std::string, bool> cases[] = {
      {"null", false}, {"false", false}, {"true", true},  {"0", false},   {"-0.0", false}, {"0.5", true},
      {"-3", true},    {"\"\"", false},  {"\"0\"", true}, {"[]", true},   {"{}", true},
      {"18446744073709551615", true},
  };
  for (const auto& [text, truthy] : cases) {
    const auto value = common::testing::parse(text);
    EXPECT_EQ(json_truthy(&value), truthy) << text;
  }
}

TEST(ToolArgumentsTest, NumbersFromNumbersTextsAndEverythingElse) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(json_number(nullptr)));
  // Texts beyond the range of a double still count as numbers: "1e400" reads as infinity and
  // "1e-400" as 0, whereas "1e", which lacks exponent digits, is NaN.
  const std::pair<std::string, double> cases[] = {
      {"null", 0},         {"false", 0},           {"true", 1},          {"10", 10},          {"2.5", 2.5},
      {"-4", -4},          {"\"10\"", 10},         {"\" 10 \"", 10},     {"\"\\u00a010\\u3000\"", 10},
      {"\"\"", 0},         {"\"  \"", 0},          {"\"+7\"", 7},        {"\"-2.5e1\"", -25}, {"\".5\"", 0.5},
      {"\"5.\"", 5},       {"\"1e400\"", kInf},    {"\"1e-400\"", 0},    {"\"inf\"", kInf},   {"\"-Infinity\"", -kInf},
      {"\"NaN\"", kNaN},   {"\"0x10\"", kNaN},     {"\"ten\"", kNaN},    {"\"1 0\"", kNaN},   {"\"e5\"", kNaN},
      {"\"1e\"", kNaN},    {"\"--1\"", kNaN},      {"\"nan(1)\"", kNaN}, {"[1]", kNaN},       {"{}", kNaN},
  };
  for (const auto& [text, expected] : cases) {
    const auto value = common::testing::parse(text);
    const double got = json_number(&value);
    // NaN is unequal even to itself, so these rows need isnan; EXPECT_EQ would fail on the right
    // answer.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << text << " gave " << got;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

}  // namespace
}  // namespace brackmoor::files
