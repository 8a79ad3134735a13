// Request bodies of a long chat in each wire style, built and written to
// text, beside Boost.JSON's serializer writing the same message list (the
// reference: a body cannot cost less than writing its history once).
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: responses body, 2,000 messages | BM_BuildAndWrite/0 | BM_BoostSerializeHistory | < 40 ms
// bench-goal: chat completions body, 2,000 messages | BM_BuildAndWrite/1 | BM_BoostSerializeHistory | < 40 ms
// bench-goal: anthropic body, 2,000 messages | BM_BuildAndWrite/2 | BM_BoostSerializeHistory | < 40 ms
// bench-goal: ollama body, 2,000 messages | BM_BuildAndWrite/3 | BM_BoostSerializeHistory | < 40 ms
// bench-goal: responses beside Boost.JSON's writer | BM_BuildAndWrite/0 | BM_BoostSerializeHistory | ratio <= 3
// bench-goal: chat completions beside Boost.JSON's writer | BM_BuildAndWrite/1 | BM_BoostSerializeHistory | ratio <= 3
// bench-goal: anthropic beside Boost.JSON's writer | BM_BuildAndWrite/2 | BM_BoostSerializeHistory | ratio <= 3
// bench-goal: ollama beside Boost.JSON's writer | BM_BuildAndWrite/3 | BM_BoostSerializeHistory | ratio <= 3
#include "common/json/json.h"
#include "providers/api/provider_endpoint.h"
#include "providers/api/request_model_settings.h"
#include "providers/build/request_body.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <random>
#include <string>

namespace {

namespace bj = boost::json;
namespace cj = brackmoor::common::json;
namespace bp = brackmoor::providers;

const char* const kWords[] = {
    "the",    "build", "failed", "because", "café", "naïve",  "function", "東京",
    "return", "value", "😀",      "request", "path", "config", "over",     "network",
};

std::string prose(std::mt19937& random, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    if (!text.empty()) text += random() % 12 == 0 ? ".\n" : " ";
    text += kWords[random() % std::size(kWords)];
  }
  return text;
}

// A tool's output: code-like lines with quotes, tabs and backslashes.
std::string file_listing(std::mt19937& random, std::size_t bytes) {
  std::string text;
  for (int line = 1; text.size() < bytes; ++line) {
    text += std::to_string(line) + "\t    if (value == \"" + kWords[random() % std::size(kWords)] +
            "\") { return path.join(\"a\\\\b\"); }\n";
  }
  return text;
}

std::string image_data_url(std::mt19937& random, std::size_t payload_bytes) {
  static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string url = "data:image/png;base64,";
  url.reserve(url.size() + payload_bytes);
  for (std::size_t i = 0; i < payload_bytes; ++i) url += kBase64[random() % 64];
  return url;
}

// 2,000 messages of about 8 MB: rounds of a user request, an assistant tool
// call, its result and an answer, with an image every 400 messages.
bj::array make_history() {
  std::mt19937 random(11);
  bj::array messages;
  for (int round = 0; round < 500; ++round) {
    const std::string call_id = "call_" + std::to_string(round);
    bj::object user;
    user["role"] = "user";
    user["content"] = prose(random, 1200 + random() % 600);
    if (round % 100 == 7) user["images"] = bj::array{image_data_url(random, 400'000)};
    messages.emplace_back(std::move(user));

    bj::object call;
    call["id"] = call_id;
    call["type"] = "function";
    const bj::value arguments = {{"path", "src/module_" + std::to_string(round) + ".cpp"},
                                 {"offset", 0},
                                 {"limit", 400},
                                 {"note", prose(random, 300)}};
    call["function"] = {{"name", "read_file"}, {"arguments", cj::to_string(arguments)}};
    bj::object assistant_call;
    assistant_call["role"] = "assistant";
    assistant_call["content"] = prose(random, 200);
    assistant_call["tool_calls"] = bj::array{std::move(call)};
    assistant_call["thinking"] = prose(random, 400);
    messages.emplace_back(std::move(assistant_call));

    bj::object result;
    result["role"] = "tool";
    result["tool_call_id"] = call_id;
    result["tool_name"] = "read_file";
    result["content"] = file_listing(random, 6000 + random() % 4000);
    messages.emplace_back(std::move(result));

    bj::object answer;
    answer["role"] = "assistant";
    answer["content"] = prose(random, 1500 + random() % 1000);
    messages.emplace_back(std::move(answer));
  }
  return messages;
}

const bj::array& history() {
  static const bj::array value = make_history();
  return value;
}

bj::array tool_definitions() {
  bj::array tools;
  for (const char* name : {"read_file", "write_file", "run_command", "search"}) {
    bj::object parameters = {{"type", "object"},
                             {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                             {"required", bj::array{"path"}}};
    tools.push_back(bj::object{{"name", name}, {"description", "Does one thing well."}, {"parameters", parameters}});
  }
  return tools;
}

void BM_BoostSerializeHistory(benchmark::State& state) {
  const bj::value messages(history());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = bj::serialize(messages);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoostSerializeHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

bp::ProviderEndpoint endpoint_for(bp::WireStyle style) {
  bp::ProviderEndpoint endpoint =
      bp::new_provider_endpoint("p", "Bench", "vllm", false, style, "http://127.0.0.1:1/v1");
  endpoint.runtime_context = 65536;
  return endpoint;
}

// Built and written, as a model request is before it is sent.
void BM_BuildAndWrite(benchmark::State& state) {
  const auto style = static_cast<bp::WireStyle>(state.range(0));
  const bp::ProviderEndpoint endpoint = endpoint_for(style);
  bp::RequestModelSettings settings;
  settings.model_id = "bench-model";
  settings.efforts = {"low", "high"};
  settings.context_window = 131072;
  const bj::array tools = tool_definitions();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto built = bp::build_request_body(endpoint, settings, history(), "You are a careful engineer.", tools, "high",
                                        8192, nullptr);
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      return;
    }
    std::string text = cj::to_string(built->body);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(std::string(bp::protocol_text(style)));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndWrite)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two halves apart: building the tree, and writing a built one.
void BM_BuildOnly(benchmark::State& state) {
  const auto style = static_cast<bp::WireStyle>(state.range(0));
  const bp::ProviderEndpoint endpoint = endpoint_for(style);
  bp::RequestModelSettings settings;
  settings.model_id = "bench-model";
  const bj::array tools = tool_definitions();
  for (auto _ : state) {
    auto built = bp::build_request_body(endpoint, settings, history(), "", tools, "", 0, nullptr);
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(built->body);
  }
  state.SetLabel(std::string(bp::protocol_text(style)));
}
BENCHMARK(BM_BuildOnly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteOnly(benchmark::State& state) {
  const auto style = static_cast<bp::WireStyle>(state.range(0));
  bp::RequestModelSettings settings;
  settings.model_id = "bench-model";
  const auto built =
      bp::build_request_body(endpoint_for(style), settings, history(), "", tool_definitions(), "", 0, nullptr);
  if (!built) {
    state.SkipWithError(built.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    std::string text = cj::to_string(built->body);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(std::string(bp::protocol_text(style)));
}
BENCHMARK(BM_WriteOnly)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// As in the writer's benchmark: keep freed multi-megabyte buffers in the
// process, so that the page faults of fresh ones do not swamp what is
// measured. Set before main runs.
[[maybe_unused]] const bool kFreedBuffersKept = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
