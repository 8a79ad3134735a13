// The bridge's HTTP rules through curl, on a live bridge whose gate holds a
// tool call on another connection the whole time (a paused round).
#include "providers/mcp_bridge/mcp_bridge.h"

#include "providers/mcp_bridge/tests/support/bridge_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::providers {
namespace {

using testing::ProgramRun;
using testing::run_program;
using testing::shell_quote;

// The one body that every 400 in this test carries, whatever was wrong with the request.
constexpr const char* kBadRequestBody = R"({"error":"Invalid or unavailable project request."})";

struct HttpCase {
  std::string what;
  /// curl's arguments besides the URL; AUTH and TYPE stand for the right
  /// "Authorization" and "Content-Type" headers.
  std::string arguments;
  /// The body sent, when there is one.
  std::string body;
  /// What curl reports: "<status> <Allow> <Content-Type>" then the body.
  std::string answer;
};

// Numbers the messages from 1, so batch(2, "ping") gives requests with ids 1 and 2 in one array.
// For "tools/call" each message also names the echo tool, which makes the gate's call count show
// whether any of them ran.
std::string batch(int count, const std::string& method) {
  std::string text = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += ",";
    text += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":")" + method + "\"";
    if (method == "tools/call") text += R"(,"params":{"name":"echo"})";
    text += "}";
  }
  return text + "]";
}

/// A ping whose text is exactly `size` bytes.
std::string ping_of_size(std::size_t size) {
  // Head and tail take 57 + 3 = 60 bytes, so a size of 524288 gets 524228 letters of padding. A
  // size under 60 would wrap the subtraction round to a huge count.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Turns one table row into one curl run and puts what curl prints into a form that compares as a
// single string. `bridge` and `token` are filled in by the test before its first call.
class BridgeHttp : public testing::BridgeTest {
 protected:
  std::string curl(const std::string& arguments, const std::string& body, const std::string& target) {
    // The empty "Expect:" keeps curl from asking for a 100 reply before it sends a large body. The
    // -w text is printed after the body, on a line of its own; a header the reply lacks leaves its
    // place empty, so the spaces stay.
    std::string command = "curl -sS -H 'Expect:' -w '\\n%{http_code} %header{allow} %{content_type}' ";
    std::string expanded = arguments;
    auto replace = [&](const std::string& word, const std::string& with) {
      // Searches from the start after each replacement, so `with` must not contain `word`, or the
      // loop would not end. "Authorization" and "Content-Type" are fine, because the match is
      // case-sensitive.
      for (std::size_t at; (at = expanded.find(word)) != std::string::npos;) expanded.replace(at, word.size(), with);
    };
    replace("AUTH", "-H " + shell_quote("Authorization: Bearer " + token));
    replace("TYPE", "-H 'Content-Type: application/json'");
    command += expanded + " ";
    // With a body curl sends a POST, and --data-binary leaves the bytes as they are. An empty
    // `body` means none is sent, and the row picks its method with -X.
    if (!body.empty()) {
      const auto file = scratch / ("body-" + std::to_string(bodies++));
      std::ofstream(file, std::ios::binary) << body;
      command += "--data-binary @" + shell_quote(file.string()) + " ";
    }
    command += shell_quote(target) + " 2>&1";
    ProgramRun run = run_program(command);
    // "<body>\n<status> <allow> <type>" becomes "<status> <allow> <type>\n<body>".
    const std::size_t last = run.output.rfind('\n');
    if (last == std::string::npos) return run.output;
    return run.output.substr(last + 1) + "\n" + run.output.substr(0, last);
  }

  std::unique_ptr<ProjectMcpBridge> bridge;
  std::string token;
  // Names the body files; the paused call writes one from its own thread.
  std::atomic<int> bodies{0};
};

TEST_F(BridgeHttp, RequestsAreCheckedInOrderWhileARoundIsPaused) {
  bridge = open_bridge();
  ASSERT_TRUE(bridge);
  token = token_of(*bridge);
  ASSERT_EQ(token.size(), 64u);
  const std::string url = bridge->url();

  std::string held_answer;
  // Holds one tool call open from its own connection until gate->release() near the end.
  std::thread paused([&] {
    held_answer = curl("AUTH TYPE", R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"hold"}})", url);
  });
  // Nothing below may start before the gate has the call, or the requests would not be running
  // beside a held one.
  ASSERT_TRUE(run([&]() -> common::async::Task<bool> {
    co_return co_await common::async::testing::eventually([&] { return gate->held.load() == 1; });
  }()));

  // Cuts the four characters of "/mcp", leaving scheme, address and port.
  const std::string authority = url.substr(0, url.size() - 4);
  // Two spaces, because the Allow header between status and type is absent; the 403 below lacks
  // the type as well.
  const std::string json_200 = "200  application/json\n";
  const std::string empty_403 = "403  \n";
  const std::string bad_400 = std::string("400  application/json\n") + kBadRequestBody;
  // The answers are expected in the order of the requests, ids 1 to 16, with no space between
  // them.
  std::string sixteen_answers = "[";
  for (int i = 1; i <= 16; ++i) sixteen_answers += (i > 1 ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + R"(,"result":{}})";
  sixteen_answers += "]";
  // Most rows break one rule and keep the rest right, so the status shows which check refused.
  // OPTIONS with an origin gets 403 and not 405, so the origin is judged before the method.
  // "Content-Type:" with no value removes the type curl would add to a body by itself.
  // --request-target changes only the target sent, while the URL still says where to connect.
  const std::vector<HttpCase> cases = {
      {"a ping", "AUTH TYPE", testing::kPingRequest, json_200 + testing::kPingResponse},
      {"GET", "-X GET AUTH", "", "405 POST \n"},
      {"DELETE", "-X DELETE AUTH", "", "405 POST \n"},
      {"OPTIONS with an origin", "-X OPTIONS -H 'Origin: http://a.example' AUTH", "", empty_403},
      {"an origin of null", "-H 'Origin: null' AUTH TYPE", testing::kPingRequest, empty_403},
      {"no authorization", "TYPE", testing::kPingRequest, empty_403},
      {"the scheme in lower case", "-H " + shell_quote("Authorization: bearer " + token) + " TYPE", testing::kPingRequest, empty_403},
      {"a space after the token", "-H " + shell_quote("Authorization: Bearer " + token + " ") + " TYPE", testing::kPingRequest, empty_403},
      {"a trailing slash", "--request-target /mcp/ AUTH TYPE", testing::kPingRequest, empty_403},
      {"a query", "--request-target '/mcp?x=1' AUTH TYPE", testing::kPingRequest, empty_403},
      {"a lone question mark", "--request-target '/mcp?' AUTH TYPE", testing::kPingRequest, empty_403},
      {"an absolute target", "--request-target " + shell_quote(url) + " AUTH TYPE", testing::kPingRequest, json_200 + testing::kPingResponse},
      {"text/json", "AUTH -H 'Content-Type: text/json'", testing::kPingRequest, "415  \n"},
      {"the type in capitals", "AUTH -H 'Content-Type: Application/JSON'", testing::kPingRequest, "415  \n"},
      {"no type", "AUTH -H 'Content-Type:'", testing::kPingRequest, "415  \n"},
      {"a type with a parameter", "AUTH -H 'Content-Type: application/json; charset=utf-8'", testing::kPingRequest, json_200 + testing::kPingResponse},
      {"a body of exactly the limit", "AUTH TYPE", ping_of_size(524'288), json_200 + testing::kPingResponse},
      {"a body one byte over", "AUTH TYPE", ping_of_size(524'289), bad_400},
      {"not JSON", "AUTH TYPE", "{", bad_400},
      {"a text", "AUTH TYPE", "\"x\"", bad_400},
      {"an empty array", "AUTH TYPE", "[]", bad_400},
      {"an array of one", "AUTH TYPE", std::string("[") + testing::kPingRequest + "]", json_200 + "[" + testing::kPingResponse + "]"},
      {"16 requests", "AUTH TYPE", batch(16, "ping"), json_200 + sixteen_answers},
      {"a notification", "AUTH TYPE", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "202  \n"},
      {"notifications only", "AUTH TYPE", R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b","id":null}])", "202  \n"},
      {"a client response", "AUTH TYPE", R"({"jsonrpc":"2.0","id":1,"result":{}})", "202  \n"},
      {"a client error with null", "AUTH TYPE", R"({"id":1,"error":null})", "202  \n"},
      {"jsonrpc a number", "AUTH TYPE", R"({"jsonrpc":2,"id":1,"method":"ping"})", bad_400},
      {"jsonrpc with a space", "AUTH TYPE", R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})", bad_400},
      {"an element that is not an object", "AUTH TYPE", std::string("[") + testing::kPingRequest + ",1]", bad_400},
  };
  for (const HttpCase& c : cases) EXPECT_EQ(curl(c.arguments, c.body, url), c.answer) << c.what;
  // The path is compared by case too.
  EXPECT_EQ(curl("AUTH TYPE", testing::kPingRequest, authority + "/MCP"), empty_403);

  // 17 messages are refused before any is handled; a bad second message
  // refuses the request after the first has run.
  const int calls = gate->calls.load();
  EXPECT_EQ(curl("AUTH TYPE", batch(17, "tools/call"), url), bad_400);
  EXPECT_EQ(gate->calls.load(), calls);
  EXPECT_EQ(curl("AUTH TYPE", R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}},{"id":2}])", url),
            bad_400);
  // One more than before: the echo ran, yet its result is not in the 400 reply.
  EXPECT_EQ(gate->calls.load(), calls + 1);

  // A locked app: 423 before anything else, even without a token.
  gate->allowed = false;
  EXPECT_EQ(curl("TYPE", testing::kPingRequest, url), "423  \n");
  // Wrong method, origin and path and no token at once: each would give 405 or 403 if it were
  // looked at before the lock.
  EXPECT_EQ(curl("-X GET -H 'Origin: null'", "", authority + "/elsewhere?x"), "423  \n");
  gate->allowed = true;

  gate->release();
  // `held_answer` is written by the other thread, so it may be read only after the join.
  paused.join();
  EXPECT_EQ(held_answer, json_200 +
                             R"({"jsonrpc":"2.0","id":"h","result":{"content":[{"type":"text","text":"{\"held\":\"done\"}"}],"isError":false}})");
  run(shutdown_project_mcp_bridge(*bridge));
}

}  // namespace
}  // namespace brackmoor::providers
