#include "providers/api/stream_context.h"
#include "providers/stream/hex_lower.h"
#include "providers/stream/model_catalog.h"
#include "providers/stream/model_directory.h"
#include "providers/stream/response_assembly.h"
#include "providers/stream/tests/support/stream_run.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::testing::parse;
using testing::run_stream;
using testing::stream_body;
using testing::StreamRun;
using testing::StreamRunOptions;

ModelStreamContext context_for(WireStyle style, const char* body = R"({"model":"m1","stream":true})") {
  ModelStreamContext context = new_model_stream_context(
      new_provider_endpoint("prov-1", "Local", "vllm", false, style, "http://127.0.0.1:8000/v1"), std::nullopt, "m1",
      parse(body));
  context.request_id = "req-1";
  return context;
}

TEST(ResponseAssembly, AssistantMessageShapesPerStyle) {
  const struct {
    WireStyle style;
    std::vector<std::string> events;
    const char* message;
  } cases[] = {
      {WireStyle::Responses,
       {R"({"type":"response.output_text.delta","delta":"Hi"})",
        R"({"type":"response.output_item.done","item":{"type":"message","id":"m","content":[]}})",
        R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"call_1","name":"read_file","arguments":"{\"path\":\"a\"}"}})",
        R"({"type":"response.completed","response":{"id":"r"}})"},
       R"({"role":"assistant","content":"Hi","thinking":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}],)"
       R"("responseItems":[{"type":"message","id":"m","content":[]},{"type":"function_call","call_id":"call_1","name":"read_file","arguments":"{\"path\":\"a\"}"}]})"},
      {WireStyle::Chat,
       {R"({"choices":[{"delta":{"content":"Hi","tool_calls":[{"index":0,"id":"c","function":{"name":"list_files"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
       R"({"role":"assistant","content":"Hi","thinking":"","tool_calls":[{"id":"c","type":"function","function":{"name":"list_files","arguments":"{}"}}]})"},
      {WireStyle::Anthropic,
       {R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"b","input":{}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hm"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"a","input":{}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" {\"x\": [1, 2]} "}})",
        R"({"type":"message_stop"})"},
       R"({"role":"assistant","content":"","thinking":"Hm","tool_calls":[)"
       R"({"id":"t2","type":"function","function":{"name":"b","arguments":"{}"}},)"
       R"({"id":"t1","type":"function","function":{"name":"a","arguments":" {\"x\": [1, 2]} "}}],)"
       R"("anthropicContent":[{"type":"thinking","thinking":"Hm"},{"type":"tool_use","id":"t1","name":"a","input":{"x":[1,2]}},)"
       R"({"type":"tool_use","id":"t2","name":"b","input":{}}]})"},
      {WireStyle::Ollama,
       {R"({"message":{"content":"Hi","thinking":"Hm"}})", R"({"done":true})"},
       R"({"role":"assistant","content":"Hi","thinking":"Hm"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol_text(c.style));
    StreamRun run = run_stream(c.style, stream_body(c.style, c.events));
    ASSERT_FALSE(run.error) << run.error->message;
    ASSERT_TRUE(run.accumulator.completed);
    ASSERT_TRUE(finish_block_inputs(run.accumulator));
    const ModelStreamContext context = context_for(c.style);
    UsageReport report = build_usage_report(run.accumulator, context, Outcome::Completed);
    const AssistantTurnResult result = build_assistant_result(std::move(run.accumulator), context, std::move(report));
    EXPECT_EQ(common::json::to_string(result.message), c.message);
    EXPECT_EQ(result.request_id, "req-1");
    EXPECT_EQ(result.text, result.message.at("content").as_string());
  }
}

TEST(ResponseAssembly, InvalidAnthropicToolInputKeepsWhatArrived) {
  const struct {
    const char* name;
    const char* partial_json;
    const char* start_type;
  } cases[] = {
      {"tool input cut inside a string", R"({\"path\": \"a.tx)", "tool_use"},
      {"input for a block without a call", R"({\"x\":)", "text"},
      {"a value followed by more", R"({} {})", "tool_use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRun run = run_stream(
        WireStyle::Anthropic,
        stream_body(WireStyle::Anthropic,
                    {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Plan"}})",
                     R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})",
                     R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Reading"}})",
                     std::string(R"({"type":"content_block_start","index":2,"content_block":{"type":")") +
                         c.start_type + R"(","id":"t","name":"read_file"}})",
                     std::string(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":")") +
                         c.partial_json + R"("}})",
                     R"({"type":"message_stop"})"}));
    ASSERT_FALSE(run.error) << run.error->message;
    const auto finished = finish_block_inputs(run.accumulator);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().kind, ProviderErrorKind::InvalidToolInput);
    const std::string text = parse(std::string("\"") + c.partial_json + "\"").as_string().c_str();
    EXPECT_EQ(finished.error().message,
              "Local: tool input was not valid JSON (" + common::json::parse(text).error().display() + ").");

    const ModelStreamContext context = context_for(WireStyle::Anthropic);
    const FailedTurnResult failed = build_failure_result(
        run.accumulator, context, finished.error(), build_usage_report(run.accumulator, context, Outcome::Failed));
    EXPECT_EQ(failed.error_kind, ProviderErrorKind::InvalidToolInput);
    EXPECT_EQ(failed.text, "Reading");
    EXPECT_EQ(failed.thinking, "Plan");
    EXPECT_EQ(failed.request_id, "req-1");
    ASSERT_TRUE(failed.usage_report);
    EXPECT_EQ(failed.usage_report->outcome, Outcome::Failed);
  }
}

TEST(ResponseAssembly, FailureResultRedactsAndCounts) {
  StreamRunOptions options;
  options.secret = "sk-abc";
  const StreamRun run = run_stream(
      WireStyle::Chat,
      stream_body(WireStyle::Chat, {R"({"id":"x1","choices":[{"delta":{"content":"part","tool_calls":[{"index":0,"id":"c"}]}}]})"}),
      options);
  const ModelStreamContext context = context_for(WireStyle::Chat);
  const FailedTurnResult failed = build_failure_result(
      run.accumulator, context, ModelApiError{"Local: HTTP 401 (bad key sk-abc)", 401, ProviderErrorKind::HttpStatus},
      std::nullopt);
  EXPECT_EQ(failed.error_message, "Local: HTTP 401 (bad key [redacted])");
  EXPECT_EQ(failed.error_detail, 401);
  EXPECT_EQ(failed.error_kind, ProviderErrorKind::HttpStatus);
  EXPECT_EQ(failed.text, "part");
  EXPECT_EQ(failed.response_id, "x1");
  EXPECT_EQ(failed.tool_call_count, 1U);
  EXPECT_FALSE(failed.usage_report);
}

TEST(ResponseAssembly, UsageReportedOrEstimated) {
  const struct {
    const char* name;
    WireStyle style;
    std::vector<std::string> events;
    const char* request;
    const char* report;
  } cases[] = {
      {"reported by the provider", WireStyle::Chat,
       {R"({"id":"cc-1","choices":[{"delta":{"content":"Hi"},"finish_reason":"stop"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})"},
       R"({"model":"m1","stream":true})",
       R"({"requestId":"req-1","providerId":"prov-1","providerName":"Local","protocol":"chat","modelId":"m1",)"
       R"("usage":{"prompt_tokens":12,"completion_tokens":3},"estimated":false,"usageKind":"request","outcome":"completed",)"
       R"("responseId":"cc-1"})"},
      // Output: "\U0001F600a" 3 units, "b" 1, "read_file" 9 and "{\"p\":1}" 7: 20 units, 5 tokens.
      // Input: the body below, 48 units with its image left out, 12 tokens.
      {"estimated, with an image left out", WireStyle::Ollama,
       {"{\"message\":{\"content\":\"\xF0\x9F\x98\x80" "a\",\"thinking\":\"b\","
        "\"tool_calls\":[{\"function\":{\"name\":\"read_file\",\"arguments\":{\"p\":1}}}]}}",
        R"({"done":true})"},
       R"({"model":"m1","images":["data:image/png;base64,AAAA"]})",
       R"({"requestId":"req-1","providerId":"prov-1","providerName":"Local","protocol":"ollama","modelId":"m1",)"
       R"("usage":{"input_tokens":12,"output_tokens":5,"total_tokens":17},"estimated":true,"usageKind":"request",)"
       R"("outcome":"completed","notes":["Estimated from serialized request and received output at four characters )"
       R"(per token; excludes hidden reasoning and unreported internal inference.","Image token costs are not )"
       R"(included in this text estimate."]})"},
      {"counts that are not numbers are estimated", WireStyle::Anthropic,
       {R"({"type":"message_start","message":{"usage":{"input_tokens":"5"}}})", R"({"type":"message_stop"})"},
       R"({})",
       R"({"requestId":"req-1","providerId":"prov-1","providerName":"Local","protocol":"anthropic","modelId":"m1",)"
       R"("usage":{"input_tokens":1,"output_tokens":0,"total_tokens":1},"estimated":true,"usageKind":"request",)"
       R"("outcome":"completed","notes":["Estimated from serialized request and received output at four characters )"
       R"(per token; excludes hidden reasoning and unreported internal inference."]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamRun run = run_stream(c.style, stream_body(c.style, c.events));
    ASSERT_FALSE(run.error) << run.error->message;
    const UsageReport report = build_usage_report(run.accumulator, context_for(c.style, c.request), Outcome::Completed);
    EXPECT_EQ(common::json::to_string(usage_report_to_json(report)), c.report);
  }
}

class FixedCatalog : public ModelCatalog {
 public:
  boost::json::object resolve_model_details(const Provider&, const ModelInfo& model) const override {
    boost::json::object details = model.record;
    details["referencePricing"] = parse(R"({"input":1.5,"modelName":"stale"})");
    details["contextWindow"] = 128000;
    return details;
  }
  boost::json::value price_usage(const Provider& provider, const ProviderTurnRequest& request,
                                 const boost::json::value& usage, bool estimated) const override {
    return boost::json::value{{"provider", provider.id}, {"purpose", request.purpose}, {"usage", usage},
                              {"estimated", estimated}, {"cost", 0.25}};
  }
};

TEST(UsageRecord, EventCarriesPurposePricingAndPrice) {
  ProviderTurnRequest request;
  request.purpose = "chat";
  request.provider.id = "prov-1";
  request.model.id = "m1";
  request.model.record = parse(R"({"id":"m1","name":"Model One"})").as_object();
  UsageReport report;
  report.request_id = "req-1";
  report.provider_id = "prov-1";
  report.provider_name = "Local";
  report.protocol = "chat";
  report.model_id = "m1";
  report.usage = parse(R"({"prompt_tokens":2})");
  report.outcome = Outcome::Cancelled;

  std::vector<std::string> sent;
  const StreamEventCallback emit = [&](boost::json::value event) { sent.push_back(common::json::to_string(event)); };
  const FixedCatalog catalog;
  emit_usage_record(&catalog, request, report, emit);
  emit_usage_record(nullptr, request, report, emit);
  request.model.record["referencePricing"] = "per token";
  emit_usage_record(nullptr, request, report, emit);
  const std::string head =
      R"({"requestId":"req-1","providerId":"prov-1","providerName":"Local","protocol":"chat","modelId":"m1",)"
      R"("usage":{"prompt_tokens":2},"estimated":false,"usageKind":"request","outcome":"cancelled",)"
      R"("type":"usage-record","purpose":"chat",)";
  EXPECT_EQ(sent, (std::vector<std::string>{
                      head + R"("referencePricing":{"input":1.5,"modelName":"Model One"},)"
                             R"("monetary":{"provider":"prov-1","purpose":"chat","usage":{"prompt_tokens":2},)"
                             R"("estimated":false,"cost":0.25}})",
                      head + R"("referencePricing":null,"monetary":null})",
                      head + R"("referencePricing":"per token","monetary":null})",
                  }));
}

TEST(UsageRecord, OutcomeTextsAndOptionalMembers) {
  EXPECT_EQ(usage_outcome_to_json(Outcome::Completed), "completed");
  EXPECT_EQ(usage_outcome_to_json(Outcome::Failed), "failed");
  EXPECT_EQ(usage_outcome_to_json(Outcome::Cancelled), "cancelled");
  UsageReport report;
  EXPECT_EQ(usage_report_to_json(report).size(), 9U);
  report.notes = {"n"};
  report.response_id = "r";
  const auto json = usage_report_to_json(report);
  ASSERT_EQ(json.size(), 11U);
  EXPECT_EQ((json.end() - 2)->key(), "notes");
  EXPECT_EQ((json.end() - 1)->key(), "responseId");
}

TEST(ResponseAssemblyHelpers, HexAndDirectoryEndpoint) {
  std::string hex = "x";
  const std::array<std::byte, 4> bytes{std::byte{0x0a}, std::byte{0xff}, std::byte{0x00}, std::byte{0x7b}};
  hex_lower(bytes, hex);
  EXPECT_EQ(hex, "x0aff007b");

  const ProviderEndpoint endpoint = public_model_directory_endpoint("https://models.example/api/v1");
  EXPECT_EQ(endpoint.id, "public-model-directory");
  EXPECT_EQ(endpoint.name, "Model information");
  EXPECT_EQ(endpoint.kind, "openrouter");
  EXPECT_TRUE(endpoint.cloud);
  EXPECT_EQ(endpoint.wire_style, WireStyle::Chat);
  EXPECT_EQ(endpoint.base_url, "https://models.example/api/v1");
  EXPECT_FALSE(endpoint.runtime_context);
  EXPECT_FALSE(endpoint.runtime_context_mode);
}

}  // namespace
}  // namespace brackmoor::providers
