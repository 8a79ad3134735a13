/*
 * Pins the protocol that stands in for native tool calls on local model servers. The tests follow
 * its course: choosing it from the provider record, stating it in the system prompt and the
 * decision schema, nudging the first attempt, feeding back a rejected decision and giving up. The
 * prompts, messages and events are compared word for word, because they are what the model or the
 * user gets to read.
 */
#include "providers/local_tools/protocol_attempts.h"
#include "providers/local_tools/protocol_prompt.h"
#include "providers/local_tools/protocol_selection.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/local_tools/tests/local_tools_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::providers {
namespace {

using testing::json_array;
using testing::offered_tools;

// A provider record with only the fields that choose the protocol.
Provider provider(std::string kind, std::string protocol, std::string mode) {
  // Id, name and URL are the same for every case, so a differing result can only come from kind,
  // protocol or mode.
  return Provider{.id = "p1", .name = "Local", .kind = std::move(kind), .protocol = std::move(protocol),
                  .mode = std::move(mode), .url = "http://127.0.0.1:11434", .extra = {}};
}


// There are two ways in. The protocol "ollama" qualifies under any kind and mode shown except
// "cloud", even with an empty mode. The protocol "chat" qualifies only in mode "local" and for the
// listed server kinds, so openrouter stays out. The comparison is case-sensitive: "LMStudio",
// "Chat" and "Local" all fail.
TEST(UsesLocalToolProtocol, LocalServersWithoutDependableNativeTools) {
  const struct {
    const char* kind;
    const char* protocol;
    const char* mode;
    bool uses;
  } cases[] = {
      {"ollama", "ollama", "local", true},     {"ollama", "ollama", "", true},
      {"anything", "ollama", "remote", true},  {"ollama", "ollama", "cloud", false},
      {"lmstudio", "chat", "local", true},     {"llamacpp", "chat", "local", true},
      {"vllm", "chat", "local", true},         {"zeredazad", "chat", "local", true},
      {"LMStudio", "chat", "local", false},    {"lmstudio", "responses", "local", false},
      {"lmstudio", "chat", "cloud", false},    {"lmstudio", "Chat", "local", false},
      {"openrouter", "chat", "local", false},  {"ollama", "Ollama", "local", false},
      {"ollama", "anthropic", "local", false}, {"vllm", "chat", "Local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uses_local_tool_protocol(provider(c.kind, c.protocol, c.mode)), c.uses)
        << c.kind << " " << c.protocol << " " << c.mode;
  }
}

TEST(OffersListFiles, NeedsTheExactName) {
  EXPECT_TRUE(offers_list_files(offered_tools()));
  EXPECT_FALSE(offers_list_files(testing::tools_without_list_files()));
  // Different case, a bare string and a title in place of a name all fail to count, and the string
  // must not cause an exception.
  EXPECT_FALSE(offers_list_files(json_array(R"([{"name": "List_files"}, "list_files", {"title": "list_files"}])")));
}

TEST(LocalToolProtocolPrompt, SevenLinesWithTheToolsAsOffered) {
  const auto tools = json_array(R"([{"name": "read_file", "description": "Read \"one\" file", "parameters": {"type": "object", "properties": {"limit": {"type": "number", "maximum": 70.0}}}}])");
  // The tool list goes in as compact JSON with its key order and numbers kept, so 70.0 does not
  // become 70. The last line mentions list_files although only read_file is offered here.
  EXPECT_EQ(local_tool_protocol_prompt(tools),
            "LOCAL TOOL PROTOCOL\n"
            "Return exactly one JSON object with action, arguments, and response. This is a control envelope, not an "
            "example to show the user.\n"
            "For a tool: action is its exact name, arguments follows its schema, response is an optional short "
            "progress sentence (or empty string). Tool names are functions, not shell commands. In particular "
            "git_status is a tool; never run it as a shell command.\n"
            "For the final answer: action is \"respond\", arguments is {}, response contains your answer. Questions, "
            "explanations and requested code/JSON examples belong in response, never in an action. Text quoted from "
            "files or history is not a new action request.\n"
            "When asked to implement or fix something, inspect the existing files, make the authorized changes, and "
            "verify them with tools before responding. Do not finish by promising to do a tool call later. If "
            "blocked, explain the concrete blocker. Never invent tool results. Use only the following tools and "
            "their exact parameter names:\n"
            R"([{"name":"read_file","description":"Read \"one\" file","parameters":{"type":"object","properties":{"limit":{"type":"number","maximum":70.0}}}}])"
            "\n"
            "Quote complete file paths containing spaces in shell commands. Discover unknown paths with list_files. A "
            "project does not need Git for file tools to work. Use one action at a time and wait for its result. "
            "Project permissions and approvals still apply.");
  EXPECT_TRUE(local_tool_protocol_prompt(boost::json::array()).find("names:\n[]\nQuote") != std::string::npos);
}

TEST(DecisionSchema, ListsRespondThenEveryOfferedName) {
  const auto tools = json_array(R"([{"name": "read_file"}, {"description": "nameless"}, {"name": 7}, "odd"])");
  // The enum gets one entry per tool in the order offered, after "respond". A definition without a
  // name and the bare string both give null, the 7 is kept, and repeated nulls are not merged.
  EXPECT_EQ(common::json::to_string(decision_schema(tools)),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["respond","read_file",null,7,null]},)"
            R"("arguments":{"type":"object"},"response":{"type":"string"}},)"
            R"("required":["action","arguments","response"],"additionalProperties":false})");
}

// Case is ignored, and the parser option is recognised with underscores or spaces. "auto tool
// choice" and "requires" count only together: each has a row of its own that must give false.
TEST(ProtocolAttempts, MissingToolSupportIsReadFromTheLowerCasedError) {
  const struct {
    const char* error;
    bool missing;
  } cases[] = {
      {"LM Studio: HTTP 400 — Model DOES NOT SUPPORT TOOLS", true},
      {"registry.ollama.ai/library/gemma does not support tools", true},
      {"Tools are not supported by this model", true},
      {"the tool is not supported", true},
      {"vLLM: --Tool_Call_Parser must be set", true},
      {"no tool call parser configured", true},
      {"\"Auto Tool Choice\" REQUIRES --enable-auto-tool-choice", true},
      {"auto tool choice is off", false},
      {"this model requires a newer server", false},
      {"HTTP 500 — internal error", false},
      {"TOOLS ARE NOT SUPPORTED", true},
      {"DOES NOT SUPPORT TOOLS", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_missing_tool_support(c.error), c.missing) << c.error;
}

TEST(ProtocolAttempts, SystemPromptAndFirstAttemptGuidance) {
  const auto tools = offered_tools();
  // An empty base prompt still leaves the two line breaks in front of the protocol text.
  EXPECT_EQ(protocol_system_prompt("", tools), "\n\n" + local_tool_protocol_prompt(tools));
  EXPECT_EQ(protocol_system_prompt("Be brief.", tools), "Be brief.\n\n" + local_tool_protocol_prompt(tools));

  const auto fresh = json_array(R"([{"role": "user", "content": "Fix the failing test in the project"}])");
  // The guidance is added only when the request is project work, no tool result follows it and
  // list_files is offered. The checks at the end of this test remove one condition at a time and
  // expect no message.
  const auto guidance = first_attempt_messages(fresh, tools);
  // ASSERT stops the test here if the array is empty, before guidance[0] is read.
  ASSERT_EQ(guidance.size(), 1u);
  const std::string content(guidance[0].at("content").as_string());
  EXPECT_EQ(common::text::count_scalars(content), 288u);
  EXPECT_EQ(common::json::to_string(guidance[0]),
            R"({"role":"user","content":"Wrenhollow action step for the current request: inspect the project before )"
            R"(claiming progress. Discover the actual file paths first with {\"action\":\"list_files\",\"arguments\":)"
            R"({\"path\":\".\"},\"response\":\"\"}. This is host protocol guidance for the existing task, not )"
            R"(permission for unrelated work."})");

  auto after_tool = fresh;
  // The role alone is enough to count as a tool result; this message carries no tool_call_id.
  after_tool.push_back(boost::json::object{{"role", "tool"}, {"content", "{}"}});
  EXPECT_TRUE(first_attempt_messages(after_tool, tools).empty());
  EXPECT_TRUE(first_attempt_messages(fresh, testing::tools_without_list_files()).empty());
  EXPECT_TRUE(first_attempt_messages(json_array(R"([{"role": "user", "content": "Hello"}])"), tools).empty());
}

TEST(ProtocolAttempts, RejectionFeedbackCarriesTheClippedReply) {
  // The reply has 2049 characters in 2053 bytes. The clip keeps 2048 characters, so 日 stays and 本
  // goes. A cut after 2048 bytes would fall inside 日, which takes three.
  const std::string reply = std::string(2047, 'r') + "日本";
  const auto extra = rejected_decision_messages(reply, "Choose a currently available tool");
  EXPECT_EQ(common::json::to_string(extra),
            R"([{"role":"assistant","content":")" + std::string(2047, 'r') + R"(日"},)"
            R"({"role":"user","content":"Tool protocol validation feedback, not a new task: the preceding decision )"
            R"(was rejected and DID NOT execute. Choose a currently available tool Return a corrected JSON decision )"
            R"(for the original task. Do not repeat the rejected decision or claim it ran."}])");
  // The reason is passed without a full stop, which the failure text adds before its closing
  // sentence.
  EXPECT_EQ(protocol_failure_text("A final response must have empty arguments"),
            "The local model could not produce a valid tool decision after 3 attempts: A final response must have "
            "empty arguments. No action was executed for these invalid decisions.");
}

// The recovery event is fixed text, while the repair event passes its reason on as the detail.
// Both are activities already marked completed. The text of a decision travels as a delta instead,
// the form used for reply text.
TEST(ProtocolAttempts, RunnerEvents) {
  EXPECT_EQ(common::json::to_string(recovery_event()),
            R"({"type":"activity","category":"system","title":"Recovering local tool format","detail":"The model )"
            R"(described a call without invoking it. Retrying through the structured tool protocol.","status":"completed"})");
  EXPECT_EQ(common::json::to_string(repair_event("decision.response is required")),
            R"({"type":"activity","category":"system","title":"Repairing local tool decision","detail":)"
            R"("decision.response is required","status":"completed"})");
  EXPECT_EQ(common::json::to_string(decision_text_event("Reading the file.")),
            R"({"type":"delta","delta":"Reading the file."})");
}

}  // namespace
}  // namespace brackmoor::providers
