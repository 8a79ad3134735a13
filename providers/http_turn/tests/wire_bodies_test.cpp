// The bytes that reach the provider: every request-body case of the body
// builder's tables (local endpoints) sent through a whole model request to
// the fake server, whose recorded body must be the expected body as the
// project's writer writes it.
#include "providers/http_turn/http_model_turn.h"
#include "providers/http_turn/tests/support/http_turn_fixture.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/source_file.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace brackmoor::providers::testing {
namespace {

/// The shortest answer each style counts as complete.
bj::object completed_answer(std::string_view style) {
  // A streamed choice that carries a finish reason and an empty delta is enough to end a chat
  // turn, so no answer text is needed.
  if (style == "chat") return streamed(sse({R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  if (style == "responses") return streamed(sse({R"({"type":"response.completed","response":{}})"}));
  if (style == "anthropic") return streamed(sse({R"({"type":"message_stop"})"}));
  // Any style not named above gets a newline-delimited reply. In this test that is only "ollama".
  return streamed(ndjson({R"({"done":true})"}));
}

class WireBodies : public HttpTurnTest {};

/// One request-body case of the builder's tables, as a round of a turn.
struct BodyCase {
  std::string style;
  std::string name;
  ProviderTurnRequest round;
  // Kept beside the round because the turn takes the schema as a separate pointer argument. It
  // stays empty when the case has no schema or a null one.
  std::optional<bj::value> schema;
  std::string expected;
};

TEST_F(WireBodies, EachStyleSendsTheBodyByteForByte) {
  std::vector<BodyCase> cases;
  bj::array steps;
  for (const std::string style : {"responses", "chat", "anthropic", "ollama"}) {
    // Three parent steps lead from this source file through tests and http_turn to providers, so
    // the chat table is read from providers/build/tests/data/chat.jsonl.
    const auto path = common::testing::source_file(__FILE__).parent_path().parent_path().parent_path() / "build" /
                      "tests" / "data" / (style + ".jsonl");
    std::ifstream file(path);
    ASSERT_TRUE(file) << path;
    std::string line;
    while (std::getline(file, line)) {
      const bj::object case_line = common::testing::parse(line).as_object();
      const bj::object endpoint = case_line.contains("endpoint") ? case_line.at("endpoint").as_object() : bj::object{};
      // Lines without an expected body have nothing to compare, and cloud endpoints are left out
      // because only local ones are covered here. Skipping happens before any step is queued, so
      // steps and cases stay aligned.
      if (!case_line.contains("body") || (endpoint.contains("cloud") && endpoint.at("cloud").as_bool())) continue;
      BodyCase body_case;
      body_case.style = style;
      body_case.name = std::string(case_line.at("case").as_string());
      body_case.expected = common::json::to_string(case_line.at("body"));
      // Steps are queued in the same order as the cases that use them. The "/v1" prefix matches
      // the one added to the fake's base URL further down.
      steps.push_back(step("POST", "/v1" + std::string(case_line.at("path").as_string()), completed_answer(style)));
      // An ollama round takes a second step after its POST, which is why the request counter below
      // moves by two for that style.
      if (style == "ollama") steps.push_back(step("GET", "/v1/api/ps", json_reply(200, R"({"models":[]})")));

      ProviderTurnRequest& round = body_case.round;
      round = request(style, endpoint.contains("kind") ? std::string(endpoint.at("kind").as_string()) : "openai");
      // A key is copied only when the endpoint has it, so an absent setting stays absent instead
      // of turning into null.
      for (const char* key : {"runtimeContext", "runtimeContextMode"}) {
        if (const auto* value = endpoint.if_contains(key)) round.provider.extra[key] = *value;
      }
      const bj::object& model = case_line.at("model").as_object();
      round.model.id = std::string(model.at("id").as_string());
      round.model.record = model;
      if (const auto* efforts = model.if_contains("efforts")) {
        for (const auto& effort : efforts->as_array()) round.model.efforts.emplace_back(effort.as_string());
      }
      // An absent, null or non-string member reads as empty text.
      const auto text_of = [&](const char* key) {
        const auto* value = case_line.if_contains(key);
        return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
      };
      round.instructions = text_of("system");
      round.effort = text_of("effort");
      round.messages = case_line.contains("messages") ? case_line.at("messages").as_array() : bj::array{};
      round.tools = case_line.contains("tools") ? case_line.at("tools").as_array() : bj::array{};
      if (const auto* limit = case_line.if_contains("outputLimit")) round.output_limit = limit->to_number<std::uint64_t>();
      if (const auto* schema = case_line.if_contains("responseSchema"); schema != nullptr && !schema->is_null()) {
        body_case.schema = *schema;
      }
      cases.push_back(std::move(body_case));
    }
  }
  // Guards against tables that were found but yielded few cases, since the loop below would pass
  // without checking anything if the list were empty.
  ASSERT_GT(cases.size(), 40u);

  // One fake answers every case in turn; the provider's address is only
  // known once it runs.
  auto started = brackmoor::testing::FakeModelServer::start(bj::object{{"steps", steps}});
  ASSERT_TRUE(started) << started.error();
  fake.emplace(std::move(*started));
  std::size_t request_index = 0;
  for (auto& body_case : cases) {
    body_case.round.provider.url = fake->base_url() + "/v1";
    // The pointer refers into the case itself, which outlives the run. Null tells the turn that no
    // schema was requested.
    const bj::value* schema = body_case.schema ? &*body_case.schema : nullptr;
    const auto result = run(run_http_model_turn(body_case.round, services, StreamEventSink{recorder(), true}, schema,
                                                common::async::CancellationToken()));
    // A failed turn stops the test, because later cases depend on the steps and the request index
    // still matching.
    ASSERT_TRUE(result) << body_case.name << ": " << result.error().display();
    EXPECT_EQ(fake->requests().at(request_index).body, body_case.expected) << body_case.style << ": " << body_case.name;
    // With two ollama cases starting at index 10, their POST bodies are at 10 and 12, and the
    // model status requests at 11 and 13 are passed over.
    request_index += body_case.style == "ollama" ? 2 : 1;
  }
}

}  // namespace
}  // namespace brackmoor::providers::testing
