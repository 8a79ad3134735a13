/*
 * Runs single HTTP model rounds against a scripted fake server and checks three things: the
 * returned result, the recorded events and the requests the server saw. The `turn` helper takes
 * the whole route through run_http_model_turn. Tests that shorten a time limit call
 * stream_model_response directly, because the limits sit in the ModelStreamContext. `serve` has to
 * come before `request`, which reads the fake's base URL. Loops over several cases clear `events`
 * and reset `fake` first, so that counts belong to one case.
 */
#include "providers/http_turn/http_model_turn.h"
#include "providers/http_turn/model_response_stream.h"
#include "providers/http_turn/tests/support/http_turn_fixture.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

namespace brackmoor::providers::testing {
namespace {

using common::testing::parse;

// Closing chunk of a chat stream: an empty delta adds no text, while the finish reason marks the
// answer complete. The token counts travel in the same event.
const char* const kChatDone =
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})";

// Passed as the extra expectation of a `step`, where it joins method and path. The key has to
// equal the one the fixture's credential source hands out, "sk-test".
bj::object bearer(const char* key) { return bj::object{{"headers", bj::object{{"authorization", std::string("Bearer ") + key}}}}; }

class HttpModelTurn : public HttpTurnTest {
 protected:
  // Blocks until the round has ended, so events and requests can be read right afterwards without
  // waiting. The default token is a fresh one that nobody cancels.
  common::Result<ProviderTurnResult> turn(const ProviderTurnRequest& request,
                                          common::async::CancellationToken cancel = {}) {
    return run(run_http_model_turn(request, services, StreamEventSink{recorder(), true}, nullptr, cancel));
  }
};

// Follows one successful round from the bytes on the wire to the result, the events and the
// request body.
TEST_F(HttpModelTurn, ChatStreamReachesTheTurnPieceByPieceAndReportsUsageOnce) {
  const std::string body = sse({R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
                                R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})", kChatDone});
  // Chunks of 7 bytes ignore event borders: the first is just `data: {`. The text only comes out
  // right when the reader joins chunks before it parses an event.
  serve({step("POST", "/v1/chat/completions", streamed(body, 7), bearer("sk-test"))});
  const auto result = turn(request("chat"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "Hello");
  EXPECT_TRUE(result->tool_calls.empty());
  EXPECT_FALSE(result->protocol);
  EXPECT_EQ(result->message, parse(R"({"role":"assistant","content":"Hello","thinking":""})"));
  // There is one delta for each content event, not for each network chunk. The closing chunk's
  // empty delta adds none.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"delta", "delta", "usage", "usage-record"}));
  EXPECT_EQ(events_of("delta")[0], parse(R"({"type":"delta","delta":"Hel"})"));
  // Copied by value, since events_of returns a temporary vector that is gone after this statement.
  const auto record = events_of("usage-record").at(0).as_object();
  EXPECT_EQ(record.at("outcome"), "completed");
  EXPECT_EQ(record.at("estimated"), false);
  EXPECT_EQ(record.at("providerId"), "p1");
  EXPECT_EQ(record.at("modelId"), "m1");
  EXPECT_EQ(record.at("protocol"), "chat");
  EXPECT_EQ(record.at("purpose"), "chat");
  // The fixture sets no catalogue, so nothing is priced and the member is present but null.
  EXPECT_EQ(record.at("monetary"), nullptr);
  const auto sent = fake->requests().at(0);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  const auto sent_body = parse(sent.body).as_object();
  EXPECT_EQ(sent_body.at("model"), "m1");
  EXPECT_EQ(sent_body.at("stream"), true);
}

// Each row breaks one rule that is checked before a connection is opened: an unknown protocol, a
// mode in the wrong letter case, plain HTTP in cloud mode, and a user name in the URL. No fake is
// started. A round that did try to connect would report a failed request instead of the exact
// error expected here.
TEST_F(HttpModelTurn, RefusalsBeforeSendingSendNothing) {
  const struct {
    const char* protocol;
    const char* mode;
    const char* url;
    common::CoreError expected;
  } cases[] = {
      {"openai", "local", "http://127.0.0.1:9/v1",
       common::CoreError::service("Unsupported API provider protocol for the HTTP provider module.")},
      {"chat", "Local", "http://127.0.0.1:9/v1", common::CoreError::invalid("Invalid provider connection mode.")},
      {"chat", "cloud", "http://127.0.0.1:9/v1", common::CoreError::service("Cloud API connections require HTTPS.")},
      {"chat", "local", "http://user@127.0.0.1:9/v1",
       common::CoreError::service("Use an HTTP(S) API base URL without credentials or query parameters.")},
  };
  for (const auto& c : cases) {
    auto round = request(c.protocol, "vllm", c.mode);
    round.provider.url = c.url;
    const auto result = turn(round);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), c.expected) << c.url;
  }
  // Checked once for all rows together. A refused round leaves no usage record, unlike a
  // connection that was tried and failed.
  EXPECT_TRUE(events_of("usage-record").empty());
}

// Covers failures after the request went out, from an HTTP status to a stream that breaks part
// way. Whatever the cause, the caller gets a Service error and exactly one usage record with
// outcome "failed".
TEST_F(HttpModelTurn, FailuresEndTheRoundWithTheirTextAndStillReportUsage) {
  const struct {
    bj::object reply;
    // Compared as a prefix of the error text. Some rows fail inside a 200 reply: bad JSON after a
    // good event, a stream with neither finish reason nor [DONE], an error object sent as an
    // event, and finish reason "length", which counts as a failure although its text arrived and
    // the stream ended properly.
    const char* expected;
  } cases[] = {
      {json_reply(401, R"({"error":{"message":"invalid key sk-test"}})"), "Local: HTTP 401 \u2014 invalid key [redacted]"},
      {bj::object{{"status", 301}, {"headers", bj::object{{"location", "http://127.0.0.1:9/elsewhere"}}}},
       "Local: HTTP 301 \u2014 redirects are not followed. Configure the final API base URL."},
      {bj::object{{"status", 502}, {"body", "<html>bad gateway</html>"}}, "Local: HTTP 502"},
      {streamed("data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\ndata: {oops\n\n"),
       "Local: provider sent malformed stream JSON"},
      {streamed(sse({R"({"choices":[{"delta":{"content":"partial"}}]})"}, false)),
       "Provider connection ended before the response completed."},
      {streamed(sse({R"({"error":{"message":"overloaded for sk-test"}})"})), "overloaded for [redacted]"},
      {streamed(sse({R"({"choices":[{"delta":{"content":"long"},"finish_reason":"length"}]})"})),
       "The model reached its output limit. Try a smaller request."},
  };
  for (const auto& c : cases) {
    // Without this the records of earlier rows would add up and the size check of 1 below would
    // fail from the second row on.
    events.clear();
    fake.reset();
    serve({step("POST", "/v1/chat/completions", c.reply)});
    const auto result = turn(request("chat"));
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Service) << c.expected;
    EXPECT_TRUE(result.error().text().starts_with(c.expected)) << result.error().text();
    // Two replies echo the key. The prefix check covers only the start of the text, so this one
    // searches all of it.
    EXPECT_EQ(result.error().text().find("sk-test"), std::string::npos);
    const auto records = events_of("usage-record");
    ASSERT_EQ(records.size(), 1u) << c.expected;
    EXPECT_EQ(records[0].at("outcome"), "failed");
    EXPECT_EQ(fake->requests().size(), 1u) << "a redirect is never followed";
  }
}

// The cause in the brackets comes from the failed connect and can differ by platform, so only the
// text before it is compared. The attempt still counts as a round and leaves one usage record.
TEST_F(HttpModelTurn, ARefusedConnectionNamesItsCause) {
  auto round = request("chat");
  round.provider.url = "http://127.0.0.1:1/v1";
  const auto result = turn(round);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("Local: request failed (")) << result.error().text();
  EXPECT_EQ(events_of("usage-record").size(), 1u);
}

// The caller's cancel reason has to come back word for word as the error, and the usage record
// says "cancelled" rather than "failed".
TEST_F(HttpModelTurn, CancellingMidStreamEndsWithTheScopesReason) {
  bj::object reply = streamed(sse({R"({"choices":[{"delta":{"content":"Hel"}}]})"}, false));
  // The body is sent as one chunk, after which the server goes silent without closing. The round
  // can then end only through the cancellation or a time limit.
  reply["stallAfterChunks"] = 1;
  serve({step("POST", "/v1/chat/completions", reply)});
  common::async::CancellationToken scope;
  const ProviderTurnRequest round = request("chat");
  // The coroutine reaches its captures through the closure object. That temporary lives until the
  // end of this full expression, and `run` blocks that long. A task kept beyond this statement
  // would use dead captures.
  const auto result = run([&]() -> common::async::Task<common::Result<ProviderTurnResult>> {
    StreamEventSink sink{recorder(), true};
    auto running = co_await common::async::testing::start_here(
        run_http_model_turn(round, services, std::move(sink), nullptr, scope));
    // Waiting for the first delta puts the cancellation in the middle of the stream. Cancelling
    // straight away could hit the round before it had sent anything.
    co_await common::async::testing::eventually([&] { return !events_of("delta").empty(); });
    scope.cancel("Stopped because Wrenhollow was locked.");
    co_return co_await common::async::testing::finish(running);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), common::CoreError::cancelled("Stopped because Wrenhollow was locked."));
  const auto records = events_of("usage-record");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("outcome"), "cancelled");
}

// The first chunk arrives at once and the rest never does, so a limit covering only connect or
// first byte would not end this round. The text received so far, "slow", is kept in the failed
// result.
TEST_F(HttpModelTurn, TheRequestDeadlineCoversTheWholeAnswer) {
  bj::object reply = streamed(sse({R"({"choices":[{"delta":{"content":"slow"}}]})"}, false));
  reply["stallAfterChunks"] = 1;
  serve({step("POST", "/chat/completions", reply)});
  // The base URL is used without "/v1" here, which is why the script expects "/chat/completions".
  ProviderEndpoint endpoint = new_provider_endpoint("p1", "Local", "vllm", false, WireStyle::Chat, fake->base_url());
  ModelStreamContext context =
      new_model_stream_context(endpoint, std::nullopt, "m1", parse(R"({"model":"m1","stream":true})"));
  context.request_time_limit = std::chrono::seconds(1);
  auto result = run(stream_model_response(std::move(context), StreamEventSink{recorder(), true}, services));
  ASSERT_TRUE(std::holds_alternative<FailedTurnResult>(result));
  const auto& failed = std::get<FailedTurnResult>(result);
  EXPECT_EQ(failed.error_message, "Local: the response did not finish before the request deadline.");
  // Running out of time has its own error kind, while the usage report counts it as Failed, not as
  // cancelled.
  EXPECT_EQ(failed.error_kind, ProviderErrorKind::TimedOut);
  EXPECT_EQ(failed.text, "slow");
  ASSERT_TRUE(failed.usage_report);
  EXPECT_EQ(failed.usage_report->outcome, Outcome::Failed);
}

// The answer itself is complete; only the follow-up query to /api/ps hangs. After 300 ms the check
// gives up and the round still succeeds, reporting the requested 4096 as the window with
// `verified` false.
TEST_F(HttpModelTurn, ASlowWorkingWindowProbeCountsAsUnverified) {
  serve({step("POST", "/api/chat",
              streamed(ndjson({R"({"message":{"role":"assistant","content":"ok"},"done":true,"prompt_eval_count":4,"eval_count":1})"}))),
         step("GET", "/api/ps", bj::object{{"stall", true}})});
  ProviderEndpoint endpoint = new_provider_endpoint("p1", "Local", "ollama", false, WireStyle::Ollama, fake->base_url());
  // The requested window is read from `num_ctx` in this body, so the 4096 here is the number
  // expected in the check and in the usage below.
  ModelStreamContext context = new_model_stream_context(
      endpoint, std::nullopt, "m1", parse(R"({"model":"m1","messages":[],"stream":true,"options":{"num_ctx":4096}})"));
  context.probe_time_limit = std::chrono::milliseconds(300);
  auto result = run(stream_model_response(std::move(context), StreamEventSink{recorder(), true}, services));
  ASSERT_TRUE(std::holds_alternative<AssistantTurnResult>(result));
  const auto& completed = std::get<AssistantTurnResult>(result);
  ASSERT_TRUE(completed.ollama_context_check);
  EXPECT_EQ(completed.ollama_context_check->requested, 4096u);
  EXPECT_FALSE(completed.ollama_context_check->verified);
  EXPECT_EQ(completed.usage_report.usage,
            parse(R"({"input_tokens":4,"output_tokens":1,"contextWindow":4096,"requestedContextWindow":4096,"contextVerified":false})"));
}

const char* const kOllamaDone =
    R"({"model":"m1","message":{"role":"assistant","content":"ok"},"done":true,"prompt_eval_count":4,"eval_count":1})";

// After the answer the round asks /api/ps which window the model really got. 8192 loaded against
// 32768 requested fails the round. 65536 is enough and passes, but the requested 32768 is what
// gets reported. An empty model list proves nothing either way, so the round passes as unverified.
TEST_F(HttpModelTurn, LocalOllamaChecksTheWorkingWindowItAskedFor) {
  const struct {
    const char* ps_reply;
    // Null marks a row that has to succeed; `usage_members` is then set, and the other way round.
    const char* failure;
    const char* usage_members;
  } cases[] = {
      {R"({"models":[{"name":"m1","context_length":8192}]})",
       "Ollama loaded a 8,192-token working window, but Wrenhollow requested 32,768. No tool action from this response "
       "was executed. Choose an explicit smaller working limit or free enough memory for the model's full context.",
       nullptr},
      {R"({"models":[{"name":"other","context_length":8192},{"model":"m1","context_length":"65536"}]})", nullptr,
       R"({"contextWindow":32768,"requestedContextWindow":32768,"contextVerified":true})"},
      {R"({"models":[]})", nullptr, R"({"contextWindow":32768,"requestedContextWindow":32768,"contextVerified":false})"},
  };
  for (const auto& c : cases) {
    events.clear();
    fake.reset();
    serve({step("POST", "/api/chat", streamed(ndjson({kOllamaDone}))),
           step("GET", "/api/ps", json_reply(200, c.ps_reply))});
    // Ollama's paths start at the root, hence the empty path in place of the default "/v1".
    const auto result = turn(request("ollama", "ollama", "local", ""));
    // Two requests, the answer and the window check, have to be there before the first is read.
    // The message shows the round's own error when one is absent.
    ASSERT_EQ(fake->requests().size(), 2u) << (result ? std::string("ok") : result.error().display());
    const auto sent = parse(fake->requests().at(0).body);
    EXPECT_EQ(sent.at("options").at("num_ctx"), 32768);
    if (c.failure != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), common::CoreError::service(c.failure));
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    const auto usage = events_of("usage-record").at(0).at("usage").as_object();
    const auto expected = parse(c.usage_members);
    // Only the listed members are compared, because the usage also carries token counts that this
    // test does not look at.
    for (const auto& member : expected.as_object()) {
      const auto* found = usage.if_contains(member.key());
      ASSERT_TRUE(found) << member.key() << " in " << common::json::to_string(usage);
      EXPECT_EQ(*found, member.value()) << member.key();
    }
  }
}

}  // namespace
}  // namespace brackmoor::providers::testing
