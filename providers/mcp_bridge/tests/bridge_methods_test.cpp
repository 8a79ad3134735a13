/*
 * Drives handle_bridge_message directly, without HTTP, and compares the compact JSON it returns
 * with the exact text expected. The fixture ties a test gate to a bridge state; tests change the
 * gate's switches or the state's closed flag and read the gate's counters to see what reached it.
 * One table covers the form of each answer. The other tests cover the open test before a call,
 * events during a call and the size limit on a result.
 */
#include "providers/mcp_bridge/bridge_methods.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "providers/mcp_bridge/tests/support/bridge_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

using common::testing::parse;
using testing::TestGate;

// The gate and state are built anew for each test, so counters start from zero and a closed flag
// does not carry over.
class BridgeMethods : public common::async::testing::AsyncTest {
 protected:
  /// The response's compact text, or "none".
  std::string answer(const std::string& message) {
    return answer_with(message, common::async::CancellationToken());
  }
  std::string answer_with(const std::string& message, common::async::CancellationToken token) {
    // Kept in a variable because the handler is given a reference to the object inside it, which
    // must last until run returns.
    const boost::json::value parsed = parse(message);
    auto response = run(handle_bridge_message(*state, parsed.as_object(), token));
    // An empty result means the message gets no response at all; "none" cannot be mistaken for
    // one, as it is not JSON.
    return response ? common::json::to_string(*response) : "none";
  }

  // Held as a TestGate so that the tests can reach its switches and counters, which the state's
  // NativeToolGate handle does not offer by type. It must be declared before `state`, whose
  // initializer uses it.
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
  std::shared_ptr<ProjectMcpBridgeState> state = std::make_shared<ProjectMcpBridgeState>(
      testing::test_tools(), "Review it.", gate, std::string(64, 'a'));
};

// A null `response` stands for the tool list, which is put together at run time and so cannot be a
// literal in the table.
struct MethodCase {
  const char* what;
  const char* message;
  const char* response;
};

TEST_F(BridgeMethods, AnswersEachMessageInItsForm) {
  // Built from the same test_tools() the state was given, so a change to those tools needs no
  // change here. Names and descriptions are pasted in without escaping and must therefore hold no
  // quotes or backslashes.
  const std::string tool_list = [] {
    std::string tools;
    for (const ToolDefinition& tool : testing::test_tools()) {
      if (!tools.empty()) tools += ",";
      tools += R"({"name":")" + tool.name + R"(","description":")" + tool.description + R"(","inputSchema":)" +
               common::json::to_string(tool.parameters) + "}";
    }
    return R"({"jsonrpc":"2.0","id":3,"result":{"tools":[)" + tools + "]}}";
  }();
  // The id comes back in the form it was sent: text, 1.5 or [1]; an id that is null or absent
  // means no answer. A known protocol version is echoed, anything else gets "2025-06-18". For a
  // tool's value, isError follows its "error" member: "" and 0 count as no error, while "no" and
  // even an empty array count as one. A tool that runs and fails still gives a result with isError
  // true, but a tool that is not offered gives a JSON-RPC error. Names of tools, prompts and
  // methods are matched by case.
  const MethodCase cases[] = {
      {"a notification is not answered, whatever its method",
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"echo"}})", "none"},
      {"an id of null makes a notification", R"({"jsonrpc":"2.0","id":null,"method":"nope"})", "none"},
      {"ping with a text id", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"an old known version is echoed",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-10-07"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-10-07","capabilities":{"tools":{},"prompts":{}},)"
       R"("serverInfo":{"name":"brackmoor-project-work","version":"0.3.0"}}})"},
      {"a newer version gets the default",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{},"prompts":{}},)"
       R"("serverInfo":{"name":"brackmoor-project-work","version":"0.3.0"}}})"},
      {"a version that is a number gets the default",
       R"({"jsonrpc":"2.0","id":1.5,"method":"initialize","params":{"protocolVersion":20250618}})",
       R"({"jsonrpc":"2.0","id":1.5,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{},"prompts":{}},)"
       R"("serverInfo":{"name":"brackmoor-project-work","version":"0.3.0"}}})"},
      {"no params at all", R"({"jsonrpc":"2.0","id":[1],"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":[1],"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{},"prompts":{}},)"
       R"("serverInfo":{"name":"brackmoor-project-work","version":"0.3.0"}}})"},
      {"tools/list without initialize", R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", nullptr},
      {"arguments null reach the tool as an empty object",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"tool\":\"echo\",\"arguments\":{}}"}],"isError":false}})"},
      {"arguments that are a number pass unchanged",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":5}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"tool\":\"echo\",\"arguments\":5}"}],"isError":false}})"},
      {"a text value is written as a JSON string",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"value","arguments":{"value":"abc"}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"\"abc\""}],"isError":false}})"},
      {"error empty text is false",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"value","arguments":{"value":{"error":""}}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\":\"\"}"}],"isError":false}})"},
      {"error 0 is false",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"value","arguments":{"value":{"error":0,"n":1}}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\":0,\"n\":1}"}],"isError":false}})"},
      {"error empty array is true",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"value","arguments":{"value":{"error":[]}}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\":[]}"}],"isError":true}})"},
      {"error text is true",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"value","arguments":{"value":{"error":"no"}}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"error\":\"no\"}"}],"isError":true}})"},
      {"a failure keeps its text",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fail","arguments":{"text":"boom"}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"error\":\"boom\"}"}],"isError":true}})"},
      {"an empty failure gets the general text",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"fail","arguments":{"text":""}}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"{\"error\":\"Project operation failed.\"}"}],"isError":true}})"},
      {"a tool not offered", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ECHO"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Tool unavailable in this session."}})"},
      {"a name that is not a text", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":1}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Tool unavailable in this session."}})"},
      {"params that are not an object name nothing", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":["echo"]})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Tool unavailable in this session."}})"},
      {"the prompt list", R"({"jsonrpc":"2.0","id":8,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":8,"result":{"prompts":[{"name":"project-review","description":"Review this project and save a report with persistent Action Items."}]}})"},
      {"the prompt", R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":"project-review","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"messages":[{"role":"user","content":{"type":"text","text":"Review it."}}]}})"},
      {"the prompt's name in capitals", R"({"jsonrpc":"2.0","id":9,"method":"prompts/get","params":{"name":"PROJECT-REVIEW"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Unknown prompt."}})"},
      {"no prompt name", R"({"jsonrpc":"2.0","id":9,"method":"prompts/get"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Unknown prompt."}})"},
      {"another method", R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found"}})"},
      {"a method of another case", R"({"jsonrpc":"2.0","id":10,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  for (const MethodCase& c : cases) {
    // The row's description is printed on a failure, as the rows share this one line.
    EXPECT_EQ(answer(c.message), c.response ? std::string(c.response) : tool_list) << c.what;
  }
  // These are the arguments of the "an empty failure" row, the last one that should reach the
  // gate. Had the rows after it with an unoffered name got through, they would have replaced them.
  EXPECT_EQ(common::json::to_string(gate->last_arguments()), R"({"text":""})");
}

TEST_F(BridgeMethods, ToolCallsWhileClosedOrLockedAreRefusedBeforeTheNameCheck) {
  const std::string locked = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Workspace locked."}})";
  gate->allowed = false;
  // "missing" is not an offered tool, so the lock message, and not "Tool unavailable in this
  // session.", shows that the open test comes before the name check.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"missing"}})"), locked);
  gate->allowed = true;
  state->closed = true;
  // Taken after the first refusal, which did ask the gate. With the closed flag set the count must
  // stay the same, because bridge_is_open returns false without asking.
  const int asks = gate->allowed_asks.load();
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})"), locked);
  EXPECT_EQ(gate->allowed_asks.load(), asks);
  // Neither refusal ran a tool.
  EXPECT_EQ(gate->calls.load(), 0);
  // The other methods do not make the open test.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// The outcome of a call is judged again after the tool returns: a cancelled token or a lock
// replaces what the tool gave. Both come back as a result with isError true, unlike the refusal
// before a call, which is a JSON-RPC error.
TEST_F(BridgeMethods, WhatHappensDuringTheCallDecidesTheAnswer) {
  const std::string cancelled =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"error\":\"Project operation cancelled.\"}"}],"isError":true}})";
  common::async::CancellationToken token;
  const std::string hold = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})";
  // One coroutine both starts the call and cancels it. The answer helper would not do, because it
  // blocks until the response is there.
  auto held = runtime.block_on([&]() -> common::async::Task<std::string> {
    auto call = co_await common::async::testing::start_here(handle_bridge_message(*state, parse(hold).as_object(), token));
    // The cancel must fall inside the call. Without this wait it could come before the gate is
    // reached, and the test would check a different case.
    co_await common::async::testing::eventually([&] { return gate->held.load() == 1; });
    // The call succeeds after its token was cancelled.
    token.cancel();
    auto response = co_await common::async::testing::finish(call);
    co_return response ? common::json::to_string(*response) : "none";
  }());
  EXPECT_EQ(held, cancelled);
  // The gate noticed the cancellation, so the call was really in progress when the token was
  // cancelled.
  EXPECT_EQ(gate->saw_cancel.load(), 1);

  // Here the open test passes before the call and the workspace is found locked after it. The text
  // is the same as in the refusal test, but it arrives inside a result.
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"lock"}})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"error\":\"Workspace locked.\"}"}],"isError":true}})");
}

// Checks both sides of the limit: a text of kBridgeResultLimit bytes is passed on whole, and one
// byte more is refused. The "value" tool returns its argument, so the test sets the length of the
// result through the request.
TEST_F(BridgeMethods, ResultTextOfExactlyTheLimitPasses) {
  for (const std::size_t length : {kBridgeResultLimit, kBridgeResultLimit + 1}) {
    // A JSON string of n characters is n + 2 bytes of text.
    boost::json::object arguments;
    // Plain letters need no escaping, so only the two quotes are added: for a length of 10, 8
    // letters give a text of 10 bytes.
    arguments["value"] = std::string(length - 2, 'x');
    boost::json::object params;
    params["name"] = "value";
    params["arguments"] = std::move(arguments);
    boost::json::object message;
    message["jsonrpc"] = "2.0";
    message["id"] = 1;
    message["method"] = "tools/call";
    message["params"] = std::move(params);
    auto response = run(handle_bridge_message(*state, message, common::async::CancellationToken()));
    // Stops here on an empty response, which the lines below would otherwise dereference.
    ASSERT_TRUE(response);
    const auto& result = response->at("result").as_object();
    const std::string text(result.at("content").as_array().at(0).at("text").as_string());
    // Tells the two rounds apart: the first length must come through unchanged, the second must
    // not.
    if (length == kBridgeResultLimit) {
      EXPECT_EQ(text.size(), kBridgeResultLimit);
      EXPECT_FALSE(result.at("isError").as_bool());
    } else {
      // The text is replaced, not cut short, so the program reads a valid JSON error and not a
      // broken part of the value.
      EXPECT_EQ(text, R"({"error":"Result too large; retrieve a smaller page."})");
      EXPECT_TRUE(result.at("isError").as_bool());
    }
  }
}

}  // namespace
}  // namespace brackmoor::providers
