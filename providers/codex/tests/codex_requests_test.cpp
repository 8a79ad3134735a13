/*
 * Sends single Codex server requests to answer_codex_server_request and compares the reply, the
 * host's events and the host's tool calls with expected text. Most requests are rows of one table,
 * whose expectations are put together by the small string helpers above it. The scripted
 * coroutines play the host's tools and its user, so the arguments or the question text in a
 * request choose the path taken. Separate tests look at the questions as the host receives them
 * and at the unit count that tool results add to the shared turn state. The last one checks the
 * counting function alone.
 */
#include "providers/codex/codex_requests.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "providers/codex/tests/support/codex_turn_test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using common::async::Task;


// Flattens both outcomes into one string, so a row can expect a reply or a refusal in the same
// field; a refused "foo/bar" reads "error: Unsupported Codex request: foo/bar".
std::string answer_text(const CodexRequestAnswer& answer) {
  return answer ? common::json::to_string(*answer) : "error: " + answer.error();
}

/// How the scripted host's tools answer: "read_file" echoes its arguments
/// back under "content" unless they ask for something else.
Task<NativeToolResult> scripted_tool(const testing::ToolCall& call, common::async::CancellationToken) {
  // as_object() throws on any other kind of value, so the script depends on the arguments having
  // been settled as an object before the host is called. Missing and null arguments reach it as
  // {}.
  const bj::object& arguments = call.arguments.as_object();
  // "fail" makes the call itself fail, with no result at all; "error" below is a call that works
  // and returns a result with an "error" member. The two are told apart in the reply: the first
  // carries the bare text, the second the result's JSON.
  if (arguments.contains("fail")) co_return std::unexpected(std::string(arguments.at("fail").as_string()));
  if (arguments.contains("error")) {
    bj::object result;
    // Copied as it stands, null included. That lets one row show that {"error":null} is still a
    // success while {"error":"denied"} is not.
    result["error"] = arguments.at("error");
    co_return bj::value(std::move(result));
  }
  bj::object result;
  // The whole arguments object is nested, so {"path":"a"} comes back as {"content":{"path":"a"}}
  // and the reply shows what the tool really received.
  result["content"] = call.arguments;
  co_return bj::value(std::move(result));
}

/// Answers every question with "<question> ok"; "list" and "object" answer
/// with such values, "unasked" answers a question nobody asked.
Task<QuestionOutcome> scripted_answers(const std::vector<Question>& questions, common::async::CancellationToken) {
  // Answers are keyed by the question's text, not its id. Two questions with the same text
  // therefore share one entry, which is what the repeated-question row is built on.
  QuestionOutcome outcome{.kind = QuestionOutcome::Kind::Answered, .answers = {}};
  for (const Question& question : questions) {
    // Leaves at once with an empty map, so answers already gathered for earlier questions in the
    // set are dropped too.
    if (question.question == "decline") co_return QuestionOutcome{.kind = QuestionOutcome::Kind::Skipped, .answers = {}};
    if (question.question == "list") {
      // Not text, so the reply has to leave this question out; the object below serves the same
      // purpose.
      outcome.answers[question.question] = bj::array{"a"};
    } else if (question.question == "object") {
      outcome.answers[question.question] = bj::object{{"a", 1}};
    } else if (question.question == "unasked") {
      // The question that was asked stays without an answer, and the key stored here matches no
      // question, so neither may show up in the reply.
      outcome.answers["nobody asked"] = "x";
    } else {
      outcome.answers[question.question] = question.question + " ok";
    }
  }
  co_return outcome;
}

// One serialised event line, newline included. "%M" marks the place of the request's method.
const std::string kDeclinedActivity =
    "{\"type\":\"activity\",\"title\":\"Codex approval declined\",\"detail\":\"%M: Wrenhollow's current access policy "
    "applies; use the supplied host tools.\",\"status\":\"failed\"}\n";

std::string declined_activity(const std::string& method) {
  // Works on a copy, since the template is shared by the approval rows.
  std::string text = kDeclinedActivity;
  // The 2 is the length of "%M". If the marker were taken out of the template, find would return
  // npos and replace would throw std::out_of_range.
  text.replace(text.find("%M"), 2, method);
  return text;
}

// One request and everything it may cause. The name also becomes part of the test's name, so it
// has to be unique in the table and made of letters, digits or underscores.
struct RequestCase {
  std::string name;
  std::string method;
  // JSON text that the test parses, so a request without params is written "null" rather than left
  // empty.
  std::string params;
  /// The answer's compact JSON, or "error: " and the refusal text.
  std::string answer;
  // The events the host got, one JSON object per line; empty means the request must cause none.
  std::string events;
  /// The host tool calls, "name arguments" per line, then the call's id where Codex gave one.
  std::string tool_calls;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The text is pasted in without escaping, so it must hold no quotes, backslashes or control
// characters.
std::string tool_failure(const std::string& text) {
  return R"({"contentItems":[{"type":"inputText","text":")" + text + R"("}],"success":false})";
}

// Shared by the rows whose arguments are, or parse to, something other than an object, and by the
// one whose text is malformed. Their tool_calls are empty: the host is not bothered with such a
// call.
const std::string kArgumentsFailure =
    tool_failure("Tool arguments must be a JSON object. Correct the arguments and call the tool again.");

// Text and id go in unescaped. The text also selects the branch in scripted_answers, so "list" or
// "decline" here is more than a label.
std::string one_question(const std::string& text, const std::string& id) {
  return R"({"id":")" + id + R"(","question":")" + text + R"(","header":"H","options":[{"label":"L"}]})";
}

// The detail is a JSON string that itself holds the questions' JSON, hence the second level of
// quoting: [{"id":"b"}] becomes [{\"id\":\"b\"}]. Quotes are the one thing escaped, so the
// questions passed in must hold no backslashes or control characters.
std::string needs_input(const std::string& questions) {
  std::string escaped;
  for (char c : questions) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return "{\"type\":\"activity\",\"title\":\"Codex needs input\",\"detail\":\"" + escaped + "\"}\n";
}

// Gives q0 to q8 with ids i0 to i8. The scripted host would answer q0 with "q0 ok", so the empty
// answers expected in that row show that the set was not put to it, though the activity is still
// reported.
std::string nine_questions() {
  std::string list = "[";
  for (int i = 0; i < 9; ++i) list += (i ? "," : "") + one_question("q" + std::to_string(i), "i" + std::to_string(i));
  return list + "]";
}

class RequestTable : public common::async::testing::AsyncTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTable, AnswersOnce) {
  const auto& c = GetParam();
  auto host = std::make_shared<testing::ScriptedNativeHost>();
  host->set_tools(scripted_tool);
  host->set_questions(scripted_answers);
  // A fresh cell per row, so nothing counted for one request carries over to the next.
  auto state = std::make_shared<CodexTurnStateCell>();
  // The names offered in this session, which are matched with case: "Read_File" is answered as
  // unavailable although "read_file" is listed.
  auto tools = std::make_shared<const std::vector<ToolDefinition>>(
      std::vector<ToolDefinition>{{"read_file", "Reads a file.", bj::object()}, {"write_file", "", bj::object()}});
  CodexRequestContext context{.host = host, .state = state, .tools = tools, .cancel = {}};
  const CodexRequestAnswer answer = run(answer_codex_server_request(c.method, testing::parse_json(c.params), context));
  EXPECT_EQ(answer_text(answer), c.answer);
  EXPECT_EQ(testing::events_text(*host), c.events);
  std::string calls;
  for (const auto& call : host->tool_calls()) {
    // The call id is added when there is one, giving lines such as: read_file {"path":"README.md"}
    // call_7.
    calls += call.name + " " + common::json::to_string(call.arguments) +
             (call.call_id.empty() ? "" : " " + call.call_id) + "\n";
  }
  // Compared even when the row expects nothing, which catches a refused request that reached the
  // host all the same.
  EXPECT_EQ(calls, c.tool_calls);
}

// Rows run from approvals through tool calls and questions to unsupported methods. Approvals are
// declined whatever the params say, {"grant":true} included; a method that names permissions gets
// an empty grant for the turn instead of a decision, whether the word stands before or after
// requestApproval. Arguments sent as text are parsed first, so "{\"path\":\"a\"}" works like the
// object, while "[1]" and "7" parse but are still refused. Malformed questions yield empty answers
// and not an error, and the activity quotes them as they came, or as [] when there were none.
INSTANTIATE_TEST_SUITE_P(
    Codex, RequestTable,
    ::testing::Values(
        RequestCase{"CommandApproval", "item/commandExecution/requestApproval", "{}", R"({"decision":"decline"})",
                    declined_activity("item/commandExecution/requestApproval"), ""},
        RequestCase{"FileApprovalReadsNothing", "item/fileChange/requestApproval", R"({"grant":true})",
                    R"({"decision":"decline"})", declined_activity("item/fileChange/requestApproval"), ""},
        RequestCase{"PermissionsApproval", "item/permissions/requestApproval", "{}",
                    R"({"permissions":{},"scope":"turn"})", declined_activity("item/permissions/requestApproval"), ""},
        RequestCase{"PermissionsAfter", "x/requestApproval/permissions", "null", R"({"permissions":{},"scope":"turn"})",
                    declined_activity("x/requestApproval/permissions"), ""},
        RequestCase{"UnknownTool", "item/tool/call", R"({"tool":"nope"})",
                    tool_failure("Tool unavailable in this session."), "", ""},
        RequestCase{"ToolNameInOtherCase", "item/tool/call", R"({"tool":"Read_File","arguments":{}})",
                    tool_failure("Tool unavailable in this session."), "", ""},
        RequestCase{"ToolWithoutName", "item/tool/call", R"({"arguments":{}})",
                    tool_failure("Tool unavailable in this session."), "", ""},
        RequestCase{
            "ToolWithObject", "item/tool/call",
            R"({"callId":"call_7","tool":"read_file","arguments":{"path":"README.md"}})",
            R"({"contentItems":[{"type":"inputText","text":"{\"content\":{\"path\":\"README.md\"}}"}],"success":true})",
            "", "read_file {\"path\":\"README.md\"} call_7\n"},
        RequestCase{"ToolWithObjectText", "item/tool/call", R"({"tool":"read_file","arguments":"{\"path\":\"a\"}"})",
                    R"({"contentItems":[{"type":"inputText","text":"{\"content\":{\"path\":\"a\"}}"}],"success":true})",
                    "", "read_file {\"path\":\"a\"}\n"},
        RequestCase{"ToolWithoutArguments", "item/tool/call", R"({"tool":"read_file"})",
                    R"({"contentItems":[{"type":"inputText","text":"{\"content\":{}}"}],"success":true})", "",
                    "read_file {}\n"},
        RequestCase{"ToolWithNullArguments", "item/tool/call", R"({"tool":"read_file","arguments":null})",
                    R"({"contentItems":[{"type":"inputText","text":"{\"content\":{}}"}],"success":true})", "",
                    "read_file {}\n"},
        RequestCase{"ToolWithListText", "item/tool/call", R"({"tool":"read_file","arguments":"[1]"})",
                    kArgumentsFailure, "", ""},
        RequestCase{"ToolWithNumberText", "item/tool/call", R"({"tool":"read_file","arguments":"7"})",
                    kArgumentsFailure, "", ""},
        RequestCase{"ToolWithMalformedText", "item/tool/call", R"({"tool":"read_file","arguments":"{\"a\":"})",
                    kArgumentsFailure, "", ""},
        RequestCase{"ToolWithList", "item/tool/call", R"({"tool":"read_file","arguments":[]})", kArgumentsFailure, "",
                    ""},
        RequestCase{"ToolWithBoolean", "item/tool/call", R"({"tool":"read_file","arguments":true})", kArgumentsFailure,
                    "", ""},
        RequestCase{"ToolWithNumber", "item/tool/call", R"({"tool":"read_file","arguments":3})", kArgumentsFailure, "",
                    ""},
        RequestCase{"HostToolFails", "item/tool/call",
                    R"({"tool":"write_file","arguments":{"fail":"The workspace is locked or this turn has stopped."}})",
                    tool_failure("The workspace is locked or this turn has stopped."), "",
                    "write_file {\"fail\":\"The workspace is locked or this turn has stopped.\"}\n"},
        RequestCase{"ToolResultNullError", "item/tool/call", R"({"tool":"read_file","arguments":{"error":null}})",
                    R"({"contentItems":[{"type":"inputText","text":"{\"error\":null}"}],"success":true})", "",
                    "read_file {\"error\":null}\n"},
        RequestCase{"ToolResultError", "item/tool/call", R"({"tool":"read_file","arguments":{"error":"denied"}})",
                    R"({"contentItems":[{"type":"inputText","text":"{\"error\":\"denied\"}"}],"success":false})", "",
                    "read_file {\"error\":\"denied\"}\n"},
        RequestCase{"OneQuestion", "item/tool/requestUserInput",
                    "{\"questions\":[" + one_question("Which?", "q1") + "]}",
                    R"({"answers":{"q1":{"answers":["Which? ok"]}}})",
                    needs_input("[" + one_question("Which?", "q1") + "]"), ""},
        RequestCase{"RepeatedQuestionKeepsLaterId", "item/tool/requestUserInput",
                    "{\"questions\":[" + one_question("Same", "a") + "," + one_question("Same", "b") + "]}",
                    R"({"answers":{"b":{"answers":["Same ok"]}}})",
                    needs_input("[" + one_question("Same", "a") + "," + one_question("Same", "b") + "]"), ""},
        RequestCase{"AnswersThatAreNotTextLeftOut", "item/tool/requestUserInput",
                    "{\"questions\":[" + one_question("list", "l") + "," + one_question("object", "o") + "," +
                        one_question("unasked", "u") + "," + one_question("fine", "f") + "]}",
                    R"({"answers":{"f":{"answers":["fine ok"]}}})",
                    needs_input("[" + one_question("list", "l") + "," + one_question("object", "o") + "," +
                                one_question("unasked", "u") + "," + one_question("fine", "f") + "]"),
                    ""},
        RequestCase{"UserDeclines", "item/tool/requestUserInput",
                    "{\"questions\":[" + one_question("decline", "d") + "]}", R"({"answers":{}})",
                    needs_input("[" + one_question("decline", "d") + "]"), ""},
        RequestCase{"NineQuestionsNotAsked", "item/tool/requestUserInput", "{\"questions\":" + nine_questions() + "}",
                    R"({"answers":{}})", needs_input(nine_questions()), ""},
        RequestCase{"QuestionsWithoutIdOrText", "item/tool/requestUserInput",
                    R"({"questions":[{"question":"a"},{"id":"b"},{"id":1,"question":"c"},7]})", R"({"answers":{}})",
                    needs_input(R"([{"question":"a"},{"id":"b"},{"id":1,"question":"c"},7])"), ""},
        RequestCase{"QuestionsNotAList", "item/tool/requestUserInput", R"({"questions":{"id":"a","question":"b"}})",
                    R"({"answers":{}})", needs_input(R"({"id":"a","question":"b"})"), ""},
        RequestCase{"NoQuestions", "item/tool/requestUserInput", "{}", R"({"answers":{}})", needs_input("[]"), ""},
        RequestCase{"Unsupported", "foo/bar", "null", "error: Unsupported Codex request: foo/bar", "", ""},
        RequestCase{"ToolCallInOtherCase", "item/Tool/call", R"({"tool":"read_file"})",
                    "error: Unsupported Codex request: item/Tool/call", "", ""}),
    [](const auto& info) { return info.param.name; });

class CodexRequests : public common::async::testing::AsyncTest {};

TEST_F(CodexRequests, QuestionsReachTheHostParsed) {
  auto host = std::make_shared<testing::ScriptedNativeHost>();
  host->set_questions(scripted_answers);
  CodexRequestContext context{.host = host,
                              .state = std::make_shared<CodexTurnStateCell>(),
                              .tools = std::make_shared<const std::vector<ToolDefinition>>(),
                              .cancel = {}};
  // Longer than the 100 characters the host is expected to see. With plain ASCII, bytes and
  // characters agree, so the test does not settle which of them the cut counts.
  const std::string header(130, 'h');
  run(answer_codex_server_request(
      "item/tool/requestUserInput",
      testing::parse_json(R"({"questions":[{"id":"q","question":"Pick","header":")" + header +
            R"(","options":[{"label":"A","description":"first"},{"label":"B"},{"description":"no label"}]}]})"),
      context));
  const auto sets = host->question_sets();
  // Both size checks must be ASSERTs, because the lines after them index into the sets.
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].size(), 1u);
  const Question& question = sets[0][0];
  EXPECT_EQ(question.question, "Pick");
  EXPECT_EQ(question.id, "q");
  EXPECT_EQ(question.header, std::string(100, 'h'));
  // The request does not mention multiple selection, so this is the default.
  EXPECT_FALSE(question.multi_select);
  // Three options were sent; the one without a label is dropped, while "B", which lacks a
  // description, stays with an empty one.
  ASSERT_EQ(question.options.size(), 2u);
  EXPECT_EQ(question.options[0].label, "A");
  EXPECT_EQ(question.options[0].description, "first");
  EXPECT_EQ(question.options[1].description, "");
}

TEST_F(CodexRequests, ToolResultsCountTowardTheEstimate) {
  auto host = std::make_shared<testing::ScriptedNativeHost>();
  host->set_tools(scripted_tool);
  // One cell for the four requests below, so their counts add up in it.
  auto state = std::make_shared<CodexTurnStateCell>();
  CodexRequestContext context{
      .host = host,
      .state = state,
      .tools = std::make_shared<const std::vector<ToolDefinition>>(std::vector<ToolDefinition>{{"t", "", bj::object()}}),
      .cancel = {}};
  // Successful results count, error results too; failures do not.
  run(answer_codex_server_request("item/tool/call", testing::parse_json(R"({"tool":"t","arguments":{"q":"\"é"}})"), context));
  run(answer_codex_server_request("item/tool/call", testing::parse_json(R"({"tool":"t","arguments":{"error":1}})"), context));
  run(answer_codex_server_request("item/tool/call", testing::parse_json(R"({"tool":"t","arguments":{"fail":"no"}})"), context));
  run(answer_codex_server_request("item/tool/call", testing::parse_json(R"({"tool":"x"})"), context));
  std::string joined;
  // Both counted results are written as one JSON string to get the expected figure. The first is
  // 23 characters with 8 to escape, 31 units; the second is 11 with 2 to escape, 13 units;
  // together 44.
  common::json::write_string(joined, R"({"content":{"q":"\"é"}}{"error":1})");
  // Minus 2 for the enclosing quotes that write_string adds: 47 bytes give 44 units.
  EXPECT_EQ(state->lock()->tool_result_json_units, joined.size() - 2 - 1);  // é is two bytes, one unit
}

TEST(CodexRequestTexts, JsonStringUnits) {
  EXPECT_EQ(json_string_units(""), 0u);
  EXPECT_EQ(json_string_units("ab"), 2u);
  // a and b take one unit each, the escaped quote and the escaped newline two each: 6. The
  // enclosing quotes are not counted.
  EXPECT_EQ(json_string_units("a\"b\n"), 6u);
  // Four bytes of UTF-8 but a surrogate pair in UTF-16, hence 2.
  EXPECT_EQ(json_string_units("\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace brackmoor::providers
