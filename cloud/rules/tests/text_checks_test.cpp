#include "cloud/rules/text_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::cloud {
namespace {

using namespace std::string_literals;

TEST(ContainsDotDot, FindsTwoDotsAnywhere) {
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"..", true}, {"/a/../b", true}, {"name..txt", true}, {"...", true},  {"a/..", true},
      {"", false},  {".", false},      {"a.b.c", false},    {". .", false}, {"/./a/.", false},
  };
  for (const Case& row : cases) EXPECT_EQ(contains_dot_dot(row.text), row.found) << row.text;
}

TEST(ContainsAnyChar, ComparesWholeCharactersWithEachOfTheThree) {
  struct Case {
    std::string text;
    char32_t a;
    char32_t b;
    char32_t c;
    bool found;
  };
  const Case cases[] = {
      {"host:22", U':', U'/', U'\\', true},
      {"dir\\file", U':', U'/', U'\\', true},
      {"plain-name", U':', U'/', U'\\', false},
      {"", U':', U'/', U'\\', false},
      {"na\xc3\xafve", U'x', U'y', U'\u00ef', true},
      {"line\xe2\x80\xa8"
       "break",
       U'\u2028', U'\u2029', U'\n', true},
      {"emoji \xf0\x9f\x94\x91", U'\U0001F511', U'a', U'b', true},
      {"with\0nul"s, U'\0', U'\n', U'\r', true},
      // "é" is the bytes C3 A9: neither byte is a character of its own.
      {"caf\xc3\xa9", U'\u00c3', U'\u00a9', U'\x03', false},
      {"caf\xc3\xa9", U'e', U'E', U'\u00e9', true},
      // An ill-formed byte reads as U+FFFD, as a decoder shows it.
      {"bad\xff", U'\ufffd', U'a', U'b', true},
      {"bad\xff", U'\u00ff', U'x', U'y', false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(contains_any_char(row.text, row.a, row.b, row.c), row.found) << row.text;
  }
}

}  // namespace
}  // namespace brackmoor::cloud
