/*
 * Runs a table of JSON texts through change_refs_from_json and holds each outcome against the
 * expected references or the exact error text. The texts go through common::json::parse first, so
 * a row exercises the reader and not the JSON syntax. An object may lack members or carry unknown
 * ones, while an array must have exactly three elements, in the order before, after, patch.
 */
#include "files/saved_changes/change_refs_json.h"

#include "common/json/json.h"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace brackmoor::files {
namespace {

struct RefsCase {
  const char* json;
  // The alternative held picks the check in the loop: ChangeRefs demands success, a string demands
  // failure with precisely that message.
  std::variant<ChangeRefs, std::string> expected;  // the references, or the error text
};

TEST(ChangeRefsJsonTest, ObjectsAndThreeElementArraysAreReadAndEverythingElseIsRefusedWithTheReaderTexts) {
  // An absent member and a null one both read as no reference. The text [true,"a"] is too short as
  // well as wrongly typed, and its row expects the type error of the first element, not a length
  // error.
  const RefsCase cases[] = {
      {R"({"beforeRef":"b","afterRef":"a","patchRef":"p","path":"x.txt","id":7})", ChangeRefs{"b", "a", "p"}},
      {R"({"beforeRef":null,"afterRef":"a"})", ChangeRefs{std::nullopt, "a", std::nullopt}},
      {R"({})", ChangeRefs{}},
      {R"({"before":"inline text","patchRef":"p"})", ChangeRefs{std::nullopt, std::nullopt, "p"}},
      {R"(["b",null,"p"])", ChangeRefs{"b", std::nullopt, "p"}},
      {R"({"afterRef":5})", "invalid type: integer `5`, expected a string"},
      {R"({"beforeRef":"b","patchRef":{"x":1}})", "invalid type: map, expected a string"},
      {R"([])", "invalid length 0, expected struct ChangeRefs with 3 elements"},
      {R"(["b"])", "invalid length 1, expected struct ChangeRefs with 3 elements"},
      {R"(["b","a"])", "invalid length 2, expected struct ChangeRefs with 3 elements"},
      {R"(["b","a","p","q"])", "invalid length 4, expected fewer elements in array"},
      {R"([true,"a"])", "invalid type: boolean `true`, expected a string"},
      {R"("b")", "invalid type: string \"b\", expected struct ChangeRefs"},
      {R"(null)", "invalid type: null, expected struct ChangeRefs"},
      {R"(3)", "invalid type: integer `3`, expected struct ChangeRefs"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    auto value = common::json::parse(test.json);
    ASSERT_TRUE(value.has_value());
    auto refs = change_refs_from_json(*value);
    if (const auto* expected = std::get_if<ChangeRefs>(&test.expected)) {
      ASSERT_TRUE(refs.has_value()) << refs.error().message;
      EXPECT_EQ(*refs, *expected);
    } else {
      ASSERT_FALSE(refs.has_value());
      EXPECT_EQ(refs.error().message, std::get<std::string>(test.expected));
    }
  }
}

}  // namespace
}  // namespace brackmoor::files
