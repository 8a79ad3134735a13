/*
 * Checks a tool-call argument validator against literal JSON schemas, comparing the full refusal
 * text and not just pass or fail. Most rows sit in tables that expect_checks runs: it parses value
 * and schema from text, calls check_tool_arguments and compares the returned optional. Two tests
 * build Boost.JSON values in code instead, for number kinds that parsed text would not give and
 * for nesting too deep to write out. Because a refusal names one place and one reason, many rows
 * break two rules at once to fix which check comes first.
 */
#include "common/json/tool_arguments.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>

namespace brackmoor::common::json {
namespace tool_arguments_tests {

namespace bj = boost::json;

// One row of a table. Value and schema stay JSON text so that the spelling decides the number
// kind: 1 is read as an integer and 1.0 as a double, a difference several rows depend on.
struct CheckCase {
  const char* what;
  std::string value;   ///< JSON text
  std::string schema;  ///< JSON text
  // Empty when the value must be accepted; otherwise the entire message, path included, so a
  // change of wording or punctuation fails the row.
  std::optional<std::string> refusal;
};

// The label becomes the root of the path in the message: with "decision", a long string gives
// "decision is too long". Rows in one table must therefore all expect the same root.
void expect_checks(std::span<const CheckCase> cases, std::string_view label) {
  for (const CheckCase& c : cases) {
    // EXPECT_EQ does not stop the loop, so one run reports every broken row, and the streamed
    // texts tell which one it was. The parse helper is qualified because json.h declares another
    // parse in this namespace, whose result has to be unwrapped first.
    EXPECT_EQ(check_tool_arguments(common::testing::parse(c.value), common::testing::parse(c.schema), label), c.refusal)
        << c.what << "\n  value " << c.value << "\n  schema " << c.schema;
  }
}

TEST(ToolArguments, TypesAndEnums) {
  // Type and enum treat numbers differently. "integer" goes by value, so 2.0 passes and 2.5 does
  // not, while enum also compares the kind, so 1.0 is not found in [1]. A refusal shows the
  // schema's own type or enum rewritten as compact JSON, which is why the spaces in ["a", 1, null]
  // vanish from the expected text. A malformed enum or a null type counts as absent, but an empty
  // list of either still refuses.
  const CheckCase cases[] = {
      {"a member of the wrong type, type shown with its quotes", R"({"path":5})",
       R"({"type":"object","properties":{"path":{"type":"string"}}})", "arguments.path must match type \"string\""},
      {"a type list accepts null", "null", R"({"type":["string","null"]})", std::nullopt},
      {"a type list accepts a string", R"("x")", R"({"type":["string","null"]})", std::nullopt},
      {"a type list refuses a number and is shown as a list", "3", R"({"type":["string","null"]})",
       R"(arguments must match type ["string","null"])"},
      {"non-text entries of a type list are skipped", "3", R"({"type":[7,"integer"]})", std::nullopt},
      {"an empty type list refuses", "3", R"({"type":[]})", "arguments must match type []"},
      {"a type of another kind refuses", "3", R"({"type":{"a":1}})", R"(arguments must match type {"a":1})"},
      {"a null type is no check", "3", R"({"type":null})", std::nullopt},
      {"an unknown type name matches nothing", "3", R"({"type":"Number"})", R"(arguments must match type "Number")"},
      {"integer takes 2", "2", R"({"type":"integer"})", std::nullopt},
      {"integer takes 2.0", "2.0", R"({"type":"integer"})", std::nullopt},
      {"integer takes a large unsigned", "18446744073709551615", R"({"type":"integer"})", std::nullopt},
      {"integer refuses 2.5", "2.5", R"({"type":"integer"})", R"(arguments must match type "integer")"},
      {"number takes 2.5", "2.5", R"({"type":"number"})", std::nullopt},
      {"number takes 2.0", "2.0", R"({"type":"number"})", std::nullopt},
      {"the type is written back as compact JSON, escapes kept", "3", R"({"type": "a\"b"})",
       R"(arguments must match type "a\"b")"},
      {"number takes -2", "-2", R"({"type":"number"})", std::nullopt},
      {"boolean refuses null", "null", R"({"type":"boolean"})", R"(arguments must match type "boolean")"},
      {"array", "[]", R"({"type":"array"})", std::nullopt},
      {"object refuses an array", "[]", R"({"type":"object"})", R"(arguments must match type "object")"},
      {"enum takes a listed text", R"("b")", R"({"enum":["a","b"]})", std::nullopt},
      {"enum refuses others and is shown compactly", R"("c")", R"({"enum": ["a", 1, null]})",
       R"(arguments must be one of ["a",1,null])"},
      {"the integer 1 is not the floating 1.0", "1.0", R"({"enum":[1]})", "arguments must be one of [1]"},
      {"the floating 1.0 is not the integer 1", "1", R"({"enum":[1.0]})", "arguments must be one of [1.0]"},
      {"a negative integer equals itself", "-3", R"({"enum":[-3]})", std::nullopt},
      {"objects are equal whatever their member order", R"({"a":1,"b":[true]})", R"({"enum":[{"b":[true],"a":1}]})",
       std::nullopt},
      {"arrays compare in order", "[1,2]", R"({"enum":[[2,1]]})", "arguments must be one of [[2,1]]"},
      {"an empty enum refuses everything", "null", R"({"enum":[]})", "arguments must be one of []"},
      {"an enum that is not a list is ignored", "5", R"({"enum":"a"})", std::nullopt},
      {"type is checked before enum", "5", R"({"type":"string","enum":["a"]})",
       R"(arguments must match type "string")"},
      {"unknown keywords are ignored", "5", R"({"description":"d","pattern":"x","minimum":"9"})", std::nullopt},
  };
  expect_checks(cases, "arguments");
}

TEST(ToolArguments, SizesAndRanges) {
  // The count that matters is neither bytes nor characters: this text is 8 bytes in UTF-8 and 2
  // code points, but 4 UTF-16 units. Limits of 3 and 4 tell them apart, since counting code points
  // would accept at 3 and counting bytes would refuse at 4.
  const std::string two_astral = "\"\U0001F600\U0001F600\"";  // four UTF-16 units
  // Length and item bounds count only when they are non-negative integers; 2.0 or -1 switches the
  // check off instead of refusing. Minimum and maximum also take doubles, so 3 fails a minimum of
  // 3.5. Bounds are inclusive: 10 passes a maximum of 10.
  const CheckCase cases[] = {
      {"characters outside the BMP count two units each", two_astral, R"({"maxLength":3})", "decision is too long"},
      {"four units fit a limit of four", two_astral, R"({"maxLength":4})", std::nullopt},
      {"accented letters count one unit each", "\"\u00e9\u00e9\"", R"({"maxLength":2})", std::nullopt},
      {"a two-letter Latin string fits two", R"("ab")", R"({"maxLength":2})", std::nullopt},
      {"too short", R"("ab")", R"({"minLength":3})", "decision is too short"},
      {"maxLength is checked before minLength", R"("abcd")", R"({"maxLength":3,"minLength":9})",
       "decision is too long"},
      {"a floating length bound is ignored", R"("abcd")", R"({"maxLength":2.0})", std::nullopt},
      {"a negative length bound is ignored", R"("abcd")", R"({"maxLength":-1})", std::nullopt},
      {"too many items", "[1,2,3]", R"({"maxItems":2})", "decision has too many items"},
      {"too few items", "[1]", R"({"minItems":2})", "decision has too few items"},
      {"minItems written as 1.0 is ignored", "[]", R"({"minItems":1.0})", std::nullopt},
      {"a bound of zero items", "[]", R"({"maxItems":0})", std::nullopt},
      {"minimum 0 accepts 0", "0", R"({"minimum":0})", std::nullopt},
      {"minimum 0 refuses -0.5", "-0.5", R"({"minimum":0})", "decision is out of range"},
      {"maximum 10 accepts 10", "10", R"({"maximum":10})", std::nullopt},
      {"maximum 10 accepts 10.0", "10.0", R"({"maximum":10})", std::nullopt},
      {"maximum 10 refuses 10.5", "10.5", R"({"maximum":10})", "decision is out of range"},
      {"a floating bound applies to integers", "3", R"({"minimum":3.5})", "decision is out of range"},
      {"a bound that is not a number is ignored", "3", R"({"minimum":"5"})", std::nullopt},
      {"size keywords do not apply to other kinds", R"("abc")", R"({"maxItems":1,"maximum":0})", std::nullopt},
  };
  // A label other than "arguments" shows that the messages take their root from the caller and not
  // from a fixed word.
  expect_checks(cases, "decision");
}

TEST(ToolArguments, ObjectsAndPaths) {
  // The order these rows fix is: required names first, then the members in the order the value
  // lists them, with the reserved-key test made as each member is reached. So
  // {"a":5,"prototype":1} reports the bad type of a, while {"__proto__":1} reports the reserved
  // key before additionalProperties is consulted. That message names the object holding the key,
  // not the key itself. Paths add ".name" for members and "[i]" from zero for elements; names are
  // not escaped, so a dot in a path may belong to a name.
  const CheckCase cases[] = {
      {"a conforming object", R"({"path":"a","n":2})",
       R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"},"n":{"type":"integer"}}})",
       std::nullopt},
      {"a missing required member", R"({"n":2})", R"({"required":["path","n"]})", "arguments.path is required"},
      {"non-text names in required are skipped", R"({"a":1})", R"({"required":[3,"a","b"]})",
       "arguments.b is required"},
      {"required that is not a list is ignored", "{}", R"({"required":"a"})", std::nullopt},
      {"a reserved key is refused even when declared", R"({"constructor":1})", R"({"properties":{"constructor":{}}})",
       "arguments contains a reserved key"},
      {"__proto__ is reserved", R"({"ok":1,"__proto__":{}})", "{}", "arguments contains a reserved key"},
      {"prototype is reserved", R"({"prototype":1})", "{}", "arguments contains a reserved key"},
      {"a reserved key is refused before additionalProperties false", R"({"__proto__":1})",
       R"({"additionalProperties":false})", "arguments contains a reserved key"},
      {"a bad member before a reserved key is reported first", R"({"a":5,"prototype":1})",
       R"({"properties":{"a":{"type":"string"}}})", R"(arguments.a must match type "string")"},
      {"a reserved key deeper down names its object", R"({"a":[{"constructor":{}}]})",
       R"({"properties":{"a":{"items":{}}}})", "arguments.a[0] contains a reserved key"},
      {"an undeclared member refused by additionalProperties false", R"({"path":"a","extra":1})",
       R"({"properties":{"path":{}},"additionalProperties":false})", "arguments.extra is not allowed"},
      {"an undeclared member accepted unchecked without additionalProperties", R"({"extra":1})",
       R"({"properties":{"path":{}}})", std::nullopt},
      {"additionalProperties true accepts unchecked", R"({"extra":1})", R"({"additionalProperties":true})",
       std::nullopt},
      {"additionalProperties as a schema checks the undeclared members", R"({"a":"x","b":2})",
       R"({"additionalProperties":{"type":"string"}})", R"(arguments.b must match type "string")"},
      {"properties that is not an object declares nothing", R"({"a":1})",
       R"({"properties":[{"a":{}}],"additionalProperties":false})", "arguments.a is not allowed"},
      {"required is checked before the members", R"({"extra":1})",
       R"({"required":["path"],"additionalProperties":false})", "arguments.path is required"},
      {"members are checked in their order", R"({"b":1,"a":1})",
       R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"(arguments.b must match type "string")"},
      {"a nested failure names the whole path", R"({"steps":[{"status":"ok"},{},{},{"status":"odd"}]})",
       R"({"properties":{"steps":{"type":"array","items":{"properties":{"status":{"enum":["ok"]}}}}}})",
       R"(arguments.steps[3].status must be one of ["ok"])"},
      {"member names are used unchanged in paths", R"({"a.b":{"x y":[0,"z"]}})",
       R"({"properties":{"a.b":{"properties":{"x y":{"items":{"type":"integer"}}}}}})",
       R"(arguments.a.b.x y[1] must match type "integer")"},
      {"items that is not an object checks no element", R"([1,"a"])", R"({"items":[{"type":"integer"}]})",
       std::nullopt},
      {"a missing schema refuses", "{}", "null", "arguments has no valid tool schema"},
      {"a schema of true refuses", "{}", "true", "arguments has no valid tool schema"},
      {"a property schema that is not an object refuses at that place", R"({"a":1})", R"({"properties":{"a":true}})",
       "arguments.a has no valid tool schema"},
      {"an item schema is only reached for present items", "[]", R"({"items":{"type":"string"}})", std::nullopt},
  };
  expect_checks(cases, "arguments");
}

// `levels` arrays nested inside the top-level array, each described by
// "items", with the schema exactly as deep as the value.
std::pair<bj::value, bj::value> nested_arrays(std::size_t levels) {
  // With zero levels the result is [] and {"type":"array"}. Two levels give [[[]]], whose
  // innermost array has the path [0][0].
  bj::value value = bj::array();
  bj::value schema = bj::object{{"type", "array"}};
  for (std::size_t i = 0; i < levels; ++i) {
    // The new one-element array is complete before it is assigned, so moving out of value and back
    // into it is sound. Moving also avoids copying the whole nest at every level.
    value = bj::array{std::move(value)};
    schema = bj::object{{"type", "array"}, {"items", std::move(schema)}};
  }
  // A braced return does not move named locals by itself; without std::move both trees would be
  // copied in depth.
  return {std::move(value), std::move(schema)};
}

// Schemas built in code rather than read: Boost.JSON keeps a non-negative
// integer as int64 or uint64, and both are the one non-negative form.
TEST(ToolArguments, UnsignedNumbersBuiltInCodeAreIntegers) {
  // Each keyword applies to its own kind only, so one schema serves both checks: the array of
  // three breaks maxItems, and the two-letter string breaks minLength.
  const bj::value limited = bj::object{{"maxItems", std::uint64_t{2}}, {"minLength", std::uint64_t{3}}};
  EXPECT_EQ(check_tool_arguments(bj::array{1, 2, 3}, limited, "arguments"), "arguments has too many items");
  EXPECT_EQ(check_tool_arguments(bj::value("ab"), limited, "arguments"), "arguments is too short");
  const bj::value choices = bj::object{{"enum", bj::array{std::uint64_t{5}}}};
  // Signed 5 must equal unsigned 5 although Boost.JSON stores them as different kinds. The two
  // checks after it show that this goes no further: 5.0 and -5 are both refused.
  EXPECT_EQ(check_tool_arguments(bj::value(std::int64_t{5}), choices, "arguments"), std::nullopt);
  EXPECT_EQ(check_tool_arguments(bj::value(5.0), choices, "arguments"), "arguments must be one of [5]");
  EXPECT_EQ(check_tool_arguments(bj::value(std::int64_t{-5}), choices, "arguments"), "arguments must be one of [5]");
}

TEST(ToolArguments, NestingStopsBelowSixtyFourLevels) {
  {
    // The outermost array is at depth 0 and the innermost at 64, the deepest that is still
    // accepted.
    const auto [value, schema] = nested_arrays(64);
    EXPECT_EQ(check_tool_arguments(value, schema, "arguments"), std::nullopt);
  }
  {
    const auto [value, schema] = nested_arrays(65);
    std::string path = "arguments";
    // One more level puts the innermost array at depth 65, so the refusal names it with 65 index
    // steps.
    for (int i = 0; i < 65; ++i) path += "[0]";
    EXPECT_EQ(check_tool_arguments(value, schema, "arguments"), path + " exceeds the supported nesting limit");
  }
  // Entered deeper, the same value reaches the limit sooner; past the limit
  // nothing of the value or the schema is looked at.
  const auto [value, schema] = nested_arrays(2);
  // The last argument is the depth at which the value itself is entered. From 63, x[0] is at 64
  // and passes, and x[0][0] at 65 is refused.
  EXPECT_EQ(validate_tool_arguments(value, schema, "x", 63), "x[0][0] exceeds the supported nesting limit");
  // A null schema would normally give "has no valid tool schema"; getting the nesting message
  // instead proves that the depth is tested first.
  EXPECT_EQ(validate_tool_arguments(value, bj::value(), "x", 65), "x exceeds the supported nesting limit");
  EXPECT_EQ(validate_tool_arguments(value, schema, "x", 64), "x[0] exceeds the supported nesting limit");
}

}  // namespace tool_arguments_tests
}  // namespace brackmoor::common::json
