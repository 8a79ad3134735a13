/*
 * Pins how a turn from a local model is judged before it takes effect. The guard tests build a
 * history, a turn and a tool list by hand and pass them to guard_local_decision, which returns
 * std::nullopt to let the turn stand or the exact refusal text. A final answer is weighed against
 * the user's latest request, a tool call against the latest tool result. The reading of requests
 * and of failure texts is tested separately.
 */
#include "providers/local_tools/decision_guard.h"
#include "providers/local_tools/tool_result_failure.h"

#include "providers/local_tools/tests/local_tools_fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

using testing::json_array;
using testing::offered_tools;

constexpr const char* kNoProjectTool =
    "The current user asked for project work, but no project tool has run for this request. Inspect the project "
    "first; do not finish with only an acknowledgement or plan. State a concrete blocker if work cannot proceed.";

// The system message takes index 0 and the user message index 1. Tests that reach into a history
// by number, such as messages[2] and orphan[3], rely on these positions.
boost::json::array user_asks(std::string_view text) {
  boost::json::array messages = json_array(R"([{"role": "system", "content": "You help."}])");
  messages.push_back(boost::json::object{{"role", "user"}, {"content", text}});
  return messages;
}

ProviderTurnResult final_answer(std::string text) {
  ProviderTurnResult result;
  result.text = std::move(text);
  result.protocol = "structured";
  return result;
}

// The arguments stay raw text, so a test can hand over something that is no JSON. The id differs
// from the call-1 of failed_read, so a refusal must rest on the tool name and arguments.
ProviderTurnResult tool_decision(std::string name, std::string arguments) {
  ProviderTurnResult result;
  result.protocol = "structured";
  result.tool_calls.push_back(ToolCall{"new-id", std::move(name), std::move(arguments)});
  return result;
}

// Work needs an opening verb and a code topic, and no opt-out. "Fix my bike" lacks the topic,
// "Explain the code in main.cpp" lacks the verb, and "plan only", "without using tools" or a
// pasted code block cancels a request that would otherwise fit. Leading spaces are accepted here,
// though work_verb_start itself refuses them in patterns_test.cpp.
TEST(IsProjectWorkRequest, ReadsTheLatestUserMessage) {
  const struct {
    const char* text;
    bool work;
  } cases[] = {
      {"Fix the failing test in src/calc.test.js", true},
      {"  please review the repository", true},
      {"Can you add a function to the app?", true},
      {"Fix the failing test in src/calc.test.js, plan only", false},
      {"Explain the code in main.cpp", false},
      {"Fix this code:\n```js\nlet x = 1\n```", false},
      {"Fix the code without using tools", false},
      {"Fix my bike", false},
      {"Review the files", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_project_work_request(user_asks(c.text)), c.work) << c.text;

  // The latest user message decides, even after later assistant and tool messages.
  auto messages = user_asks("Fix the bug in the project");
  messages.push_back(boost::json::object{{"role", "user"}, {"content", "Thanks, what time is it?"}});
  EXPECT_FALSE(is_project_work_request(messages));
  messages.push_back(boost::json::object{{"role", "user"}, {"content", "Update the tests"}});
  messages.push_back(boost::json::object{{"role", "assistant"}, {"content", "Explain"}});
  EXPECT_TRUE(is_project_work_request(messages));
  EXPECT_FALSE(is_project_work_request(json_array(R"([{"role": "user", "content": ["Fix the code"]}])")));
  // With no user message there is no request, and the bare 7 must not cause an exception.
  EXPECT_FALSE(is_project_work_request(json_array(R"([{"role": "assistant", "content": "Fix the code"}, 7])")));
}

// A refusal takes three things together: a request for project work, no tool message after it, and
// an answer that is neither a question nor a blocker.
TEST(GuardLocalDecision, FinalAnswersToProjectWorkNeedAToolFirst) {
  const auto messages = user_asks("Fix the failing test in src/calc.test.js");
  EXPECT_EQ(guard_local_decision(final_answer("All done, the test is fixed."), messages, offered_tools()),
            kNoProjectTool);
  EXPECT_EQ(guard_local_decision(final_answer("I cannot find src/calc.test.js."), messages, offered_tools()),
            std::nullopt);
  // Only the question mark separates this answer from the next one; without it the refusal stands.
  EXPECT_EQ(guard_local_decision(final_answer("Which test file do you mean"), messages, offered_tools()),
            kNoProjectTool);
  EXPECT_EQ(guard_local_decision(final_answer("Which test file do you mean?"), messages, offered_tools()),
            std::nullopt);
  EXPECT_EQ(guard_local_decision(final_answer("Done."), user_asks("Explain the code"), offered_tools()),
            std::nullopt);

  auto after_tool = messages;
  // One tool message after the request lifts the refusal, even with an empty result and an id that
  // no call in this history carries.
  after_tool.push_back(common::testing::parse(R"({"role": "tool", "tool_call_id": "c1", "content": "{}"})"));
  EXPECT_EQ(guard_local_decision(final_answer("Fixed it."), after_tool, offered_tools()), std::nullopt);
}

// A read_file call for src/a.js that failed with `error`.
boost::json::array failed_read(std::string_view error, std::string_view saved_arguments) {
  boost::json::array messages = user_asks("Fix the failing test in src/a.js");
  boost::json::object function{{"name", "read_file"}, {"arguments", saved_arguments}};
  boost::json::object call{{"id", "call-1"}, {"type", "function"}, {"function", function}};
  messages.push_back(
      boost::json::object{{"role", "assistant"}, {"content", ""}, {"tool_calls", boost::json::array{call}}});
  boost::json::object result{{"error", error}};
  messages.push_back(
      boost::json::object{{"role", "tool"}, {"tool_call_id", "call-1"}, {"content", common::json::to_string(result)}});
  return messages;
}

// A retry is identical when the tool name matches and the arguments are equal as JSON values. The
// saved text puts path before n and the new call puts n before path, so a plain text comparison
// would miss the repeat.
TEST(GuardLocalDecision, RefusesAnUnchangedRetryOfAFailedCall) {
  const auto messages = failed_read("ENOENT: no such file or directory, open 'src/a.js'", R"({"path":"src/a.js","n":1})");
  const std::string failure = "The identical read_file call already failed: ENOENT: no such file or directory, open "
                              "'src/a.js'. Do not repeat it unchanged. ";
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", R"({"n":1,"path":"src/a.js"})"), messages, offered_tools()),
            failure + "Use list_files to locate the actual path before reading it.");
  // Without list_files the refusal stays and only the advice changes, so the model is not sent to
  // a tool it does not have.
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", R"({"n":1,"path":"src/a.js"})"), messages,
                                 testing::tools_without_list_files()),
            failure + "Choose a different valid approach or explain the blocker. Never bypass a permission denial.");
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", R"({"path":"src/b.js","n":1})"), messages, offered_tools()),
            std::nullopt);
  EXPECT_EQ(guard_local_decision(tool_decision("list_files", R"({"path":"src/a.js","n":1})"), messages,
                                 offered_tools()),
            std::nullopt);
  // Text that does not parse cannot equal the saved object, so no refusal comes from this check.
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", "not json"), messages, offered_tools()), std::nullopt);
}

TEST(GuardLocalDecision, DeniedAndLongFailuresGetTheGenericAdviceAndAClippedQuote) {
  // The prefix has 19 characters, so the whole error has 519. The quote keeps the first 450, which
  // are the prefix and 431 letters.
  const std::string long_error = "Permission denied: " + std::string(500, 'e');
  const auto messages = failed_read(long_error, R"({"path":"src/a.js"})");
  const auto rejection = guard_local_decision(tool_decision("read_file", R"({"path":"src/a.js"})"), messages,
                                              offered_tools());
  // ASSERT ends the test on an empty optional, which the next line would otherwise dereference.
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(*rejection, "The identical read_file call already failed: " + long_error.substr(0, 450) +
                            ". Do not repeat it unchanged. Choose a different valid approach or explain the blocker. "
                            "Never bypass a permission denial.");
}

TEST(GuardLocalDecision, OnlyTheLatestToolResultAndItsOwnCallCount) {
  // A failure kind that an unchanged retry could mend does not block it.
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", R"({"path":"src/a.js"})"),
                                 failed_read("timed out", R"({"path":"src/a.js"})"), offered_tools()),
            std::nullopt);
  // Saved arguments that are an object rather than a text compare as they are.
  auto messages = failed_read("not found", R"({"path":"src/a.js"})");
  messages[2].as_object()["tool_calls"].as_array()[0].as_object()["function"].as_object()["arguments"] =
      boost::json::object{{"path", "src/a.js"}};
  EXPECT_TRUE(
      guard_local_decision(tool_decision("read_file", R"({"path":"src/a.js"})"), messages, offered_tools()).has_value());
  // A later successful result is the one that counts.
  messages.push_back(common::testing::parse(R"({"role": "tool", "tool_call_id": "call-2", "content": "{\"output\": \"ok\"}"})"));
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", R"({"path":"src/a.js"})"), messages, offered_tools()),
            std::nullopt);
  // A result whose call cannot be found blocks nothing.
  auto orphan = failed_read("not found", R"({"path":"src/a.js"})");
  // Index 3 is the tool message. No call has the id call-9, so there is no name and no arguments
  // to compare with.
  orphan[3].as_object()["tool_call_id"] = "call-9";
  EXPECT_EQ(guard_local_decision(tool_decision("read_file", R"({"path":"src/a.js"})"), orphan, offered_tools()),
            std::nullopt);
}

// When output is an object, its own error beats the outer one; when it is text or an array, the
// outer fields are read. A failed status or a code other than 0 makes a command failure: a missing
// code shows as unknown, a text code keeps its JSON quotes, and output that is not text adds
// nothing.
TEST(ToolResultFailureText, ReadsErrorsAndFailedCommands) {
  const struct {
    const char* message;
    // Empty means that the message reports no failure or does not have the shape of a tool result.
    const char* failure;
  } cases[] = {
      {R"({"role": "tool", "content": "{\"error\": \"ENOENT: missing\"}"})", "ENOENT: missing"},
      {R"({"role": "tool", "content": "{\"output\": {\"error\": \"inner\"}, \"error\": \"outer\"}"})", "inner"},
      {R"({"role": "tool", "content": "{\"output\": {\"status\": \"failed\", \"code\": 2, \"output\": \"boom\"}}"})",
       "Command failed (exit 2). boom"},
      {R"({"role": "tool", "content": "{\"output\": {\"status\": \"failed\"}}"})", "Command failed (exit unknown). "},
      {R"({"role": "tool", "content": "{\"code\": 1.5, \"output\": [1]}"})", "Command failed (exit 1.5). "},
      {R"({"role": "tool", "content": "{\"status\": \"failed\", \"code\": \"x\"}"})", "Command failed (exit \"x\"). "},
      {R"({"role": "tool", "content": "{\"output\": {\"code\": 0}}"})", ""},
      {R"({"role": "tool", "content": "{\"output\": {\"code\": 0}, \"error\": \"top\"}"})", "top"},
      {R"({"role": "tool", "content": "{\"output\": \"text\", \"error\": \"top\"}"})", "top"},
      {R"({"role": "tool", "content": "not json"})", ""},
      {R"({"role": "tool", "content": ["x"]})", ""},
      {R"({"role": "tool", "content": "[1]"})", ""},
      {R"({"role": "user", "content": "{\"error\": \"x\"}"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_result_failure_text(common::testing::parse(c.message)), c.failure) << c.message;
  }
  EXPECT_EQ(tool_result_failure_text(boost::json::value(5)), "");
}

TEST(ToolResultFailureText, QuotesAtMost1600CharactersOfOutput) {
  // These are 1602 characters but 1605 bytes. The limit counts characters, so 1599 letters and one
  // é make 1600. A cut after 1600 bytes would split that é.
  const std::string output = std::string(1599, 'a') + "ééé";
  boost::json::object inner{{"status", "failed"}, {"code", 1}, {"output", output}};
  boost::json::object content{{"output", inner}};
  const boost::json::value message{{"role", "tool"}, {"content", common::json::to_string(content)}};
  EXPECT_EQ(tool_result_failure_text(message), "Command failed (exit 1). " + std::string(1599, 'a') + "é");
}

}  // namespace
}  // namespace brackmoor::providers
