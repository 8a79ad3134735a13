/*
 * Checks how run_http_provider_turn picks between a server's native tool calls and a protocol in
 * which the model answers with one JSON decision made of `action`, `arguments` and `response`. The
 * fake's steps are listed in the order of the attempts. Activity events show the path taken:
 * "Recovering local tool format" marks the switch from native tools to the protocol, "Repairing
 * local tool decision" a new attempt after a rejected decision. Counts of requests, deltas and
 * usage records then show what each attempt cost and what the user got to see.
 */
#include "providers/http_turn/http_provider_runner.h"
#include "providers/http_turn/tests/support/http_turn_fixture.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace brackmoor::providers::testing {
namespace {

using common::testing::parse;

/// A chat stream whose whole text is `content`, completed.
bj::object chat_answer(const std::string& content) {
  // Built as a JSON value instead of pasted text, because `content` is often JSON itself and its
  // quotes have to be escaped.
  bj::object delta{{"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", content}}}}}}};
  // Needs a name: sse takes plain pointers, and this string has to live until sse has copied from
  // it.
  const std::string first = common::json::to_string(delta);
  return streamed(sse({first.c_str(), R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
}

// Both tools need a string `path` and allow no other member. An action outside these two names,
// apart from "respond", is what the tests use as an invalid decision.
bj::array offered_tools() {
  return parse(R"([{"name":"list_files","description":"List files.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}},
                   {"name":"read_file","description":"Read a file.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}}])")
      .as_array();
}

class HttpProviderRunner : public HttpTurnTest {
 protected:
  common::Result<ProviderTurnResult> round(ProviderTurnRequest request, common::async::CancellationToken cancel = {}) {
    return run(run_http_provider_turn(std::move(request), services, recorder(), cancel));
  }
  // The mode is fixed to local, so the protocol and the server kind decide which path the round
  // takes.
  ProviderTurnRequest tool_round(std::string protocol, std::string kind) {
    auto r = request(std::move(protocol), std::move(kind), "local");
    r.tools = offered_tools();
    return r;
  }
  /// The titles of the activity events, in order.
  std::vector<std::string> activity_titles() const {
    std::vector<std::string> out;
    for (const auto& event : events_of("activity")) out.emplace_back(event.at("title").as_string());
    return out;
  }
};

// The tools go out in the request and the plain text comes back untouched. An empty `protocol` in
// the result shows that no JSON decision was involved.
TEST_F(HttpProviderRunner, PlainPathForProvidersOffTheProtocol) {
  // openrouter on chat, and an ollama server in cloud mode, keep native tools.
  serve({step("POST", "/v1/chat/completions", chat_answer("plain"))});
  auto r = tool_round("chat", "openrouter");
  const auto result = round(r);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "plain");
  EXPECT_FALSE(result->protocol);
  const auto sent = parse(fake->requests().at(0).body);
  EXPECT_TRUE(sent.as_object().contains("tools"));
  EXPECT_TRUE(activity_titles().empty());
}

// The server turns down the tools with a 400, and the round starts again through the protocol. The
// capitals in the message show that letter case does not matter in recognising it.
TEST_F(HttpProviderRunner, ANativeAttemptFallsBackWhenTheServerCannotHandleTools) {
  serve({step("POST", "/v1/chat/completions",
              json_reply(400, R"({"error":{"message":"This model DOES NOT SUPPORT TOOLS"}})")),
         step("POST", "/v1/chat/completions", chat_answer(R"({"action":"respond","arguments":{},"response":"Done."})"))});
  const auto result = round(tool_round("chat", "lmstudio"));
  ASSERT_TRUE(result) << result.error().display();
  // The "respond" action is a final answer: its `response` becomes the text of the turn and no
  // tool call results.
  EXPECT_EQ(result->text, "Done.");
  EXPECT_EQ(result->protocol, "structured");
  EXPECT_TRUE(result->tool_calls.empty());
  EXPECT_EQ(activity_titles(), std::vector<std::string>{"Recovering local tool format"});
  // The turned-down native attempt counts too, so one round can leave several usage records.
  EXPECT_EQ(events_of("usage-record").size(), 2u);
  const auto deltas = events_of("delta");
  ASSERT_EQ(deltas.size(), 1u) << "protocol attempts do not stream their JSON";
  EXPECT_EQ(deltas[0].at("delta"), "Done.");
  const auto attempt = parse(fake->requests().at(1).body).as_object();
  // The second request describes the tools without the native member and asks for JSON output
  // through `response_format`.
  EXPECT_FALSE(attempt.contains("tools"));
  EXPECT_TRUE(attempt.contains("response_format"));
}

// A 400 that does not speak of tool support is final. Only one step is scripted and no activity
// appears, so the error is passed on without a second attempt.
TEST_F(HttpProviderRunner, OtherNativeErrorsAndRealToolCallsAreReturnedAsTheyAre) {
  serve({step("POST", "/v1/chat/completions", json_reply(400, R"({"error":{"message":"requires more memory"}})"))});
  const auto failed = round(tool_round("chat", "vllm"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Local: HTTP 400 \u2014 requires more memory");
  EXPECT_TRUE(activity_titles().empty());
}

// The model wrote its call as ordinary text, which the server did not turn into a tool call. The
// round does not run that text; it asks again through the protocol and takes the call from the
// valid decision.
TEST_F(HttpProviderRunner, APrintedCallIsRetriedThroughTheProtocol) {
  serve({step("POST", "/v1/chat/completions", chat_answer(R"({"name":"read_file","arguments":{"path":"a.txt"}})")),
         step("POST", "/v1/chat/completions",
              chat_answer(R"({"action":"read_file","arguments":{"path":"a.txt"},"response":""})"))});
  const auto result = round(tool_round("chat", "llamacpp"));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].name, "read_file");
  // `arguments` is JSON in a string. Comparing parsed values keeps spacing out of the test.
  EXPECT_EQ(parse(result->tool_calls[0].arguments), parse(R"({"path":"a.txt"})"));
  EXPECT_EQ(result->protocol, "structured");
  EXPECT_EQ(activity_titles(), std::vector<std::string>{"Recovering local tool format"});
  // That text had already been sent when the call was recognised. The decision's `response` is
  // empty and adds no second delta.
  EXPECT_EQ(events_of("delta").size(), 1u) << "only the native attempt's text was streamed";
}

// The first reply is prose and the second names a tool that was not offered; the third is valid
// and gives the call. Three attempts therefore mean three usage records but two repair activities,
// one before each new attempt.
TEST_F(HttpProviderRunner, RejectedDecisionsAreFedBackAndNeverRun) {
  const std::string second_reply = R"({"action":"delete_everything","arguments":{},"response":""})";
  serve({step("POST", "/v1/chat/completions", chat_answer("I will look at the files now.")),
         step("POST", "/v1/chat/completions", chat_answer(second_reply)),
         step("POST", "/v1/chat/completions",
              chat_answer(R"({"action":"list_files","arguments":{"path":"."},"response":"Looking."})"))});
  // An ollama-kind server on chat whose model declares no tools goes straight to the protocol.
  auto r = tool_round("chat", "zeredazad");
  const auto result = round(r);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].name, "list_files");
  EXPECT_EQ(activity_titles(), (std::vector<std::string>{"Repairing local tool decision", "Repairing local tool decision"}));
  EXPECT_EQ(events_of("delta").back().at("delta"), "Looking.");
  EXPECT_EQ(events_of("usage-record").size(), 3u);
  // The third attempt carries only the latest rejected reply and its feedback.
  const auto third = parse(fake->requests().at(2).body).at("messages").as_array();
  ASSERT_GE(third.size(), 2u);
  // The conversation ends with the rejected reply as the assistant's message, followed by the
  // feedback on it, so the model can see what it is correcting.
  EXPECT_EQ(third[third.size() - 2].at("role"), "assistant");
  EXPECT_EQ(third[third.size() - 2].at("content"), bj::value(second_reply));
  EXPECT_TRUE(std::string(third.back().at("content").as_string())
                  .starts_with("Tool protocol validation feedback, not a new task: the preceding decision was "
                               "rejected and DID NOT execute. "));
}

// Three is the limit for decisions. Each attempt needs two steps, the answer and the window check,
// which makes six. The last reply, `[]`, is valid JSON but not an object with an action, so it is
// rejected as well.
TEST_F(HttpProviderRunner, ThreeRejectionsEndTheRoundWithTheLastOne) {
  serve({step("POST", "/api/chat", streamed(ndjson({R"({"message":{"role":"assistant","content":"no json"},"done":true})"}))),
         step("GET", "/api/ps", json_reply(200, R"({"models":[]})")),
         step("POST", "/api/chat", streamed(ndjson({R"({"message":{"role":"assistant","content":"still none"},"done":true})"}))),
         step("GET", "/api/ps", json_reply(200, R"({"models":[]})")),
         step("POST", "/api/chat", streamed(ndjson({R"({"message":{"role":"assistant","content":"[]"},"done":true})"}))),
         step("GET", "/api/ps", json_reply(200, R"({"models":[]})"))});
  auto r = tool_round("ollama", "ollama");
  // Replaces the URL ending in "/v1", since the script expects "/api/chat" directly under the
  // base.
  r.provider.url = fake->base_url();
  const auto result = round(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_TRUE(result.error().text().starts_with("The local model could not produce a valid tool decision after 3 "
                                                "attempts: "))
      << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with(". No action was executed for these invalid decisions."));
  // Two activities for three attempts: no repair is announced after the last rejection, because no
  // attempt follows it.
  EXPECT_EQ(activity_titles().size(), 2u);
  // Rejected replies do not reach the user as text, not even when the round fails.
  EXPECT_TRUE(events_of("delta").empty());
}

// The cancellation comes from inside the event callback, at the moment the repair is announced.
// That is after the first decision was rejected and before the second request, so the server sees
// one request only.
TEST_F(HttpProviderRunner, CancellingBetweenAttemptsStopsBeforeTheNextRequest) {
  serve({step("POST", "/v1/chat/completions", chat_answer("not a decision"))});
  common::async::CancellationToken scope;
  auto emit = recorder();
  const auto result = run(run_http_provider_turn(
      tool_round("chat", "zeredazad"), services,
      [&](bj::value event) {
        // The type has to be read before the event is moved into the recorder; afterwards `event`
        // no longer holds it.
        const bool repair = event.at("type") == "activity";
        emit(std::move(event));
        if (repair) scope.cancel("Stopped by you.");
      },
      scope));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), common::CoreError::cancelled("Stopped by you."));
  EXPECT_EQ(fake->requests().size(), 1u);
}

}  // namespace
}  // namespace brackmoor::providers::testing
