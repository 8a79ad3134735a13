/*
 * Pins down how a model's raw reply becomes either an accepted decision or a rejection text. The
 * validation tests feed whole replies to `validate_local_decision` along with a tool list and
 * compare the outcome; the last test calls `is_work_promise` directly to probe its limits.
 * Rejections are compared letter for letter, so rewording one in the checked code means changing
 * it here too.
 */
#include "providers/local_tools/decision_check.h"

#include "common/json/json.h"
#include "providers/local_tools/tests/local_tools_fixtures.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace brackmoor::providers {
namespace {

using testing::offered_tools;

constexpr const char* kNotOneObject = "Return one JSON decision object, with no Markdown or surrounding text";
constexpr const char* kPromise =
    "This response only promises to begin work. Continue the authorized task with an actual tool action, provide "
    "the requested explanation or plan, or state the concrete blocker. Do not return another promise to start.";

struct RejectionCase {
  const char* reply;
  const char* rejection;
};

// The rows go from the outside in: a single bare JSON value, the envelope's schema, the rules for
// "respond", the chosen tool's arguments, and last a command that is really a tool name. Blank
// means more than ASCII spaces, as the row with U+00A0 and U+2003 shows. " git_status " is trimmed
// before it is compared, and its rejection ends with a ready decision; the one for read_file has
// none, as empty arguments would fail there for want of a path.
const RejectionCase kRejections[] = {
    {"```json\n{\"action\":\"respond\",\"arguments\":{},\"response\":\"Hi\"}\n```", kNotOneObject},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":\"Hi\"} Hope this helps.", kNotOneObject},
    {"Sure! {\"action\":\"respond\",\"arguments\":{},\"response\":\"Hi\"}", kNotOneObject},
    {"", kNotOneObject},
    {"{\"action\":\"respond\",}", kNotOneObject},
    {"[{\"action\":\"respond\",\"arguments\":{},\"response\":\"Hi\"}]", "decision must match type \"object\""},
    {"\"respond\"", "decision must match type \"object\""},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":\"Hi\",\"confidence\":1}",
     "decision.confidence is not allowed"},
    {"{\"action\":\"respond\",\"arguments\":{}}", "decision.response is required"},
    {"{\"action\":\"delete_all\",\"arguments\":{},\"response\":\"\"}",
     "decision.action must be one of [\"respond\",\"list_files\",\"read_file\",\"run_command\",\"git_status\"]"},
    {"{\"action\":\"read_file\",\"arguments\":[],\"response\":\"\"}", "decision.arguments must match type \"object\""},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":7}", "decision.response must match type \"string\""},
    {"{\"action\":\"respond\",\"arguments\":{\"path\":\".\"},\"response\":\"Hi\"}",
     "A final response must have empty arguments"},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":\"   \"}",
     "A final response must include an answer or a concrete blocker"},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":\"\\u00a0\\u2003\\n\"}",
     "A final response must include an answer or a concrete blocker"},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":\"I'll inspect the project files and fix them.\"}",
     kPromise},
    {"{\"action\":\"respond\",\"arguments\":{},\"response\":\"  Let's start by reviewing the code.  \"}", kPromise},
    {"{\"action\":\"read_file\",\"arguments\":{},\"response\":\"\"}", "arguments.path is required"},
    {"{\"action\":\"read_file\",\"arguments\":{\"path\":1},\"response\":\"\"}",
     "arguments.path must match type \"string\""},
    {"{\"action\":\"read_file\",\"arguments\":{\"path\":\"a\",\"line\":1},\"response\":\"\"}",
     "arguments.line is not allowed"},
    {"{\"action\":\"run_command\",\"arguments\":{\"command\":\" git_status \"},\"response\":\"\"}",
     "run_command.command is \"git_status\", which is a function tool, not a shell command. Set action to "
     "\"git_status\" and supply that tool's arguments. The valid decision is "
     "{\"action\":\"git_status\",\"arguments\":{},\"response\":\"\"}."},
    {"{\"action\":\"run_command\",\"arguments\":{\"command\":\"read_file\"},\"response\":\"Reading\"}",
     "run_command.command is \"read_file\", which is a function tool, not a shell command. Set action to "
     "\"read_file\" and supply that tool's arguments."},
};

TEST(ValidateLocalDecision, RejectsWithTheExactText) {
  for (const RejectionCase& c : kRejections) {
    const auto checked = validate_local_decision(c.reply, offered_tools());
    // Stops at the first accepted reply, since `error()` must not be read on a success; the
    // streamed reply shows which row it was.
    ASSERT_FALSE(checked.has_value()) << c.reply;
    EXPECT_EQ(checked.error(), c.rejection) << c.reply;
  }
}

TEST(ValidateLocalDecision, CommandNamingAToolQuotesItsNameAsJson) {
  boost::json::array tools = offered_tools();
  // Decoded, the name is say "hi"\now with a single backslash. The rejection has to escape it
  // again, both in the sentence and in the ready decision, or that decision would not parse.
  tools.push_back(common::testing::parse(R"({"name": "say \"hi\"\\now", "parameters": {"type": "object"}})"));
  const auto checked = validate_local_decision(
      R"({"action":"run_command","arguments":{"command":"say \"hi\"\\now"},"response":""})", tools);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(),
            R"(run_command.command is "say \"hi\"\\now", which is a function tool, not a shell command. )"
            R"(Set action to "say \"hi\"\\now" and supply that tool's arguments. The valid decision is )"
            R"({"action":"say \"hi\"\\now","arguments":{},"response":""}.)");
}

TEST(ValidateLocalDecision, ToolWithoutParametersRefusesEveryArguments) {
  const auto tools = testing::json_array(R"([{"name": "bare"}])");
  // The name alone gets past the action list, so the refusal comes from the missing parameters:
  // even {} is turned down.
  const auto checked = validate_local_decision(R"({"action":"bare","arguments":{},"response":""})", tools);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "arguments has no valid tool schema");
}

TEST(ValidateLocalDecision, FinalAnswerKeepsTheResponseAsItIs) {
  // White space around the JSON object is allowed, while the spaces inside the response survive in
  // both the text and the message.
  const auto checked = validate_local_decision(
      " \n{\"action\":\"respond\",\"arguments\":{},\"response\":\" The build passes. \"}\t", offered_tools());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->text, " The build passes. ");
  EXPECT_TRUE(checked->tool_calls.empty());
  EXPECT_EQ(checked->protocol, "structured");
  // A final answer's message has no tool_calls member, not even an empty list.
  EXPECT_EQ(common::json::to_string(checked->message), R"({"role":"assistant","content":" The build passes. "})");
}

TEST(ValidateLocalDecision, PromiseLikeAnswersThatAskReportOrRunLongAreAccepted) {
  // The sentence is 45 characters long with its closing space, so the total is 745 and over the
  // limit of 700; without the tail it is rejected in `kRejections`.
  const std::string long_promise = "I'll inspect the project files and fix them. " + std::string(700, 'x');
  for (const std::string& response : {std::string("I'll inspect the project files and fix them, shall I?"),
                                     std::string("I'll inspect the files again; the tests passed."),
                                     std::string("I updated the file and I'll check it next."), long_promise}) {
    boost::json::object decision{{"action", "respond"}, {"arguments", boost::json::object()}, {"response", response}};
    const auto checked = validate_local_decision(common::json::to_string(decision), offered_tools());
    ASSERT_TRUE(checked.has_value()) << response << ": " << checked.error();
    EXPECT_EQ(checked->text, response);
  }
}

TEST(ValidateLocalDecision, ToolActionBecomesOneCallWithAFreshId) {
  const std::string reply =
      R"({"action": "read_file", "arguments": {"path": "src/main file.cpp"}, "response": "Reading the entry point."})";
  // The same reply is checked twice to show that the id does not depend on its content.
  const auto first = validate_local_decision(reply, offered_tools());
  const auto second = validate_local_decision(reply, offered_tools());
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();

  ASSERT_EQ(first->tool_calls.size(), 1u);
  const ToolCall& call = first->tool_calls.front();
  // A version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9, a or b.
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(call.id, uuid)) << call.id;
  EXPECT_EQ(call.name, "read_file");
  // The arguments come back as compact JSON text: the space after the colon in the reply is gone.
  EXPECT_EQ(call.arguments, R"({"path":"src/main file.cpp"})");
  EXPECT_NE(call.id, second->tool_calls.front().id);

  EXPECT_EQ(first->text, "Reading the entry point.");
  EXPECT_EQ(first->protocol, "structured");
  EXPECT_EQ(common::json::to_string(first->message),
            R"({"role":"assistant","content":"Reading the entry point.","tool_calls":[{"id":")" + call.id +
                R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"src/main file.cpp\"}"}}]})");
}

TEST(ValidateLocalDecision, OrdinaryCommandsAndEmptyProgressTextsPass) {
  // "git status" with a space is no tool's name, unlike "git_status" in the table. An empty
  // response is fine beside a tool call, though a final answer may not have one.
  const auto checked =
      validate_local_decision(R"({"action":"run_command","arguments":{"command":"git status"},"response":""})",
                              offered_tools());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->text, "");
  EXPECT_EQ(checked->tool_calls.front().arguments, R"({"command":"git status"})");
}

TEST(IsWorkPromise, TrimsThenWeighsLengthQuestionsAndStatusWords) {
  // U+3000 is a wide space, so trimming has to know Unicode blanks for the text to start with the
  // promise.
  EXPECT_TRUE(is_work_promise("\u3000I will start on the calculator now.\n"));
  EXPECT_FALSE(is_work_promise("I will start on the calculator now?"));
  EXPECT_FALSE(is_work_promise("I can't; I will start once you confirm"));
  EXPECT_FALSE(is_work_promise("Here is the plan."));
  // 700 UTF-16 units (after trimming) still count; 701 do not. "𝄞" takes two units.
  const std::string base = "I'll read it ";
  // The base has 13 units: 13 + 687 = 700, and the 40 spaces are trimmed away before counting.
  EXPECT_TRUE(is_work_promise(base + std::string(687, 'x') + std::string(40, ' ')));
  EXPECT_FALSE(is_work_promise(base + std::string(688, 'x')));
  // 13 + 685 + 2 = 700 units passes though it is 702 bytes; the next text has 700 code points but
  // 701 units, so counting bytes or code points instead would break one of the two.
  EXPECT_TRUE(is_work_promise(base + std::string(685, 'x') + "\xF0\x9D\x84\x9E"));
  EXPECT_FALSE(is_work_promise(base + std::string(686, 'x') + "\xF0\x9D\x84\x9E"));
}

}  // namespace
}  // namespace brackmoor::providers
