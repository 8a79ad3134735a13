/*
 * Pins how a reply that prints a tool call as text is told from ordinary prose.
 * looks_like_tool_call judges the reply as a whole, as JSON or by its tag, while prints_tool_call
 * also looks into fenced blocks. Both take the offered tools, since a printed call counts only
 * when it names one of them, unless the tag is present.
 */
#include "providers/local_tools/printed_calls.h"

#include "providers/local_tools/tests/local_tools_fixtures.h"

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

using testing::offered_tools;

struct PrintedCase {
  const char* text;
  bool looks_like;  // looks_like_tool_call with the offered tools
  bool prints;      // prints_tool_call with the offered tools
};

// A call may be flat, nested under function or named by action, but arguments must be present, as
// an object or as text. In a list one fitting entry is enough: git_status counts although
// delete_all before it does not. In the last row, no-break and ideographic spaces around the JSON
// defeat the first check but not the second.
const PrintedCase kPrintedCases[] = {
    {R"({"name": "read_file", "arguments": {"path": "a"}})", true, true},
    {R"( {"name": "read_file", "arguments": "{}"} )", true, true},
    {R"([{"function": {"name": "list_files", "arguments": {}}}])", true, true},
    {R"([{"type": "function", "function": {"name": "list_files", "arguments": "{}"}}])", true, true},
    {R"({"action": "list_files"})", false, false},
    {R"({"action": "list_files", "arguments": {}})", true, true},
    {R"({"name": "read_file"})", false, false},
    {R"({"name": "delete_all", "arguments": {}})", false, false},
    {R"([{"name": "delete_all", "arguments": {}}, {"name": "git_status", "arguments": {}}])", true, true},
    // "name" decides before "action": a candidate naming an unknown tool is not saved by its action.
    {R"({"name": "delete_all", "action": "git_status", "arguments": {}})", false, false},
    {R"({"name": 5, "arguments": {}})", false, false},
    {"[]", false, false},
    {"{}", false, false},
    {"42", false, false},
    {"Let me call <tool_call>{\"name\": \"read_file\"}</tool_call> now", true, true},
    {"Here you go:\n```json\n{\"name\": \"read_file\", \"arguments\": {}}\n```", false, true},
    {"First ```{\"name\": \"nope\", \"arguments\": {}}``` then ```JSON\n [{\"name\": \"git_status\", \"arguments\": {}}] ```",
     false, true},
    {"```json\n{\"name\": \"nope\", \"arguments\": {}}\n```", false, false},
    {"Plain prose about read_file and its arguments.", false, false},
    {"\u00A0{\"name\": \"read_file\", \"arguments\": {}}\u3000", false, true},
};

TEST(PrintedToolCalls, RecogniseOfferedCallsWithArguments) {
  const auto tools = offered_tools();
  for (const PrintedCase& c : kPrintedCases) {
    EXPECT_EQ(looks_like_tool_call(c.text, tools), c.looks_like) << c.text;
    EXPECT_EQ(prints_tool_call(c.text, tools), c.prints) << c.text;
  }
}

TEST(PrintedToolCalls, WithoutOfferedToolsOnlyTheTagCounts) {
  const boost::json::array none;
  EXPECT_FALSE(looks_like_tool_call(R"({"name": "read_file", "arguments": {}})", none));
  EXPECT_FALSE(prints_tool_call("```json\n{\"name\": \"read_file\", \"arguments\": {}}\n```", none));
  EXPECT_TRUE(looks_like_tool_call("text <tool_call> text", none));
  // The whole reply is a JSON string here, so it is judged as JSON and the tag inside the quotes
  // does not count.
  EXPECT_FALSE(looks_like_tool_call(R"("<tool_call>")", none));
  EXPECT_FALSE(looks_like_tool_call(R"("<tool_call>")", offered_tools()));
}

TEST(PrintedToolCalls, NamelessDefinitionsMatchANullName) {
  // A definition without a name is treated as having the name null, so a call with an explicit
  // null name matches it.
  const auto tools = testing::json_array(R"([{"description": "no name"}])");
  EXPECT_TRUE(looks_like_tool_call(R"({"name": null, "arguments": {}})", tools));
  EXPECT_FALSE(looks_like_tool_call(R"({"name": "x", "arguments": {}})", tools));
}

TEST(PrintedToolCalls, DeepOrHugeRepliesAreOrdinaryText) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // Brackets nested 100,000 deep must give a plain false, not a crash or an exception. The tag is
  // still found behind them.
  EXPECT_FALSE(prints_tool_call(deep, offered_tools()));
  EXPECT_TRUE(prints_tool_call(deep + "<tool_call>", offered_tools()));
}

}  // namespace
}  // namespace brackmoor::providers
