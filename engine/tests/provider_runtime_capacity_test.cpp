// A model's capacity, details and the model directory through the engine's
// provider runtime, with no model catalogue: a model's details are its own
// record.
#include "engine/provider_runtime/provider_runtime.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/testing/json_text.h"
#include "engine/tests/support/fixed_native_environment.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::engine {
namespace {

namespace bj = boost::json;
using common::testing::parse;

// The default kind, "openai", is one that brings no local reserve even in "local" mode, so tests
// that are not about the reserve can leave it out.
core::Provider provider_of(std::string protocol, std::string mode, std::string kind = "openai") {
  core::Provider provider;
  provider.id = "p1";
  provider.name = "Provider";
  provider.protocol = std::move(protocol);
  provider.mode = std::move(mode);
  provider.kind = std::move(kind);
  return provider;
}

/// A model whose record carries `extra` (a JSON object text) beside its window.
core::ModelInfo model_of(std::optional<double> context_window, const char* extra = "{}") {
  // Passing std::nullopt leaves the model without a window, which is a different input from a
  // window of 0 even though both end at the same fallback.
  core::ModelInfo model;
  model.id = "m1";
  model.name = "Model One";
  model.context_window = context_window;
  // The text must hold a JSON object, since as_object() throws for anything else.
  model.extra = parse(extra).as_object();
  return model;
}

// Runs the runtime's asynchronous capacity call to its end, so that the tests can compare plain
// values.
class ProviderRuntimeModels : public common::async::testing::AsyncTest {
 protected:
  core::ModelCapacity capacity(const core::Provider& provider, const core::ModelInfo& model,
                               std::optional<bj::value> reported = std::nullopt) {
    // Without a reported value the model's own record decides the window; the tests of the limits
    // and the reserve use it this way.
    return run(runtime_under_test.model_capacity(provider, model, std::move(reported)));
  }

  EngineProviderRuntime runtime_under_test{"/data", providers::ProviderRuntimeServices{},
                                           std::make_shared<testing::FixedNativeEnvironment>()};
};

// Each limit falls back by itself: a window that is absent, zero or negative becomes 16000, and an
// output limit that is not a positive whole number becomes 4096. A usable output limit is cut to
// 16384 at most.
TEST_F(ProviderRuntimeModels, CapacityFollowsTheDetailsMembers) {
  // The input limit has two columns because the value and its being known can differ: -5 is passed
  // on as the value while the limit still counts as unknown.
  struct Case {
    const char* name;
    std::optional<double> context_window;
    const char* extra;
    double window;
    bool input_known;
    double input;
    std::uint64_t output;
  };
  // Whole is judged by value and not by spelling: 8192.0 gives 8192, but 8192.5 gives 4096. At the
  // upper end 9007199254740991, which is 2^53 - 1, is accepted and cut to 16384, while one more is
  // rejected and gives 4096.
  const Case cases[] = {
      {"no window, no limits", std::nullopt, "{}", 16000, false, 0, 4096},
      {"window 0", 0.0, "{}", 16000, false, 0, 4096},
      {"window -5", -5.0, "{}", 16000, false, 0, 4096},
      {"window 128000", 128000.0, "{}", 128000, false, 0, 4096},
      {"output 200000 is capped", 32000.0, R"({"catalogOutput":200000})", 32000, false, 0, 16384},
      {"output 8192", 32000.0, R"({"catalogOutput":8192})", 32000, false, 0, 8192},
      {"output 8192.5", 32000.0, R"({"catalogOutput":8192.5})", 32000, false, 0, 4096},
      {"output 8192.0 is whole", 32000.0, R"({"catalogOutput":8192.0})", 32000, false, 0, 8192},
      {"output 0", 32000.0, R"({"catalogOutput":0})", 32000, false, 0, 4096},
      {"output -1", 32000.0, R"({"catalogOutput":-1})", 32000, false, 0, 4096},
      {"output as text", 32000.0, R"({"catalogOutput":"8192"})", 32000, false, 0, 4096},
      {"output at the safe maximum", 32000.0, R"({"catalogOutput":9007199254740991})", 32000, false, 0, 16384},
      {"output past the safe maximum", 32000.0, R"({"catalogOutput":9007199254740992})", 32000, false, 0, 4096},
      {"input 0", 32000.0, R"({"catalogInput":0})", 32000, false, 0, 4096},
      {"input 100000", 32000.0, R"({"catalogInput":100000})", 32000, true, 100000, 4096},
      {"negative input is carried, not known", 32000.0, R"({"catalogInput":-5})", 32000, false, -5, 4096},
      {"input as text", 32000.0, R"({"catalogInput":"100000"})", 32000, false, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cloud chat provider keeps the reserve out of the picture, so the last check expects 0 in
    // each row.
    const core::ModelCapacity got = capacity(provider_of("chat", "cloud"), model_of(c.context_window, c.extra));
    EXPECT_EQ(got.context_window, c.window);
    EXPECT_EQ(got.input_limit_known, c.input_known);
    EXPECT_EQ(got.input_limit, c.input);
    EXPECT_EQ(got.output_limit, c.output);
    EXPECT_EQ(got.local_reserve, 0u);
  }
}

TEST_F(ProviderRuntimeModels, LocalModelRuntimesKeepAReserve) {
  struct Case {
    const char* protocol;
    const char* mode;
    const char* kind;
    std::uint64_t reserve;
  };
  // With the protocol "ollama" the reserve is 1536 for the modes "local" and "", and 0 for
  // "cloud". With "chat" it takes both the mode "local" and one of the kinds vllm, lmstudio,
  // llamacpp or zeredazad. The match is by exact case: "Local" and "Ollama" get nothing, and
  // neither does "responses" with vllm.
  const Case cases[] = {
      {"ollama", "cloud", "ollama", 0},      {"ollama", "local", "ollama", 1536},
      {"ollama", "", "ollama", 1536},        {"chat", "local", "vllm", 1536},
      {"chat", "cloud", "vllm", 0},          {"chat", "local", "lmstudio", 1536},
      {"chat", "local", "llamacpp", 1536},   {"chat", "local", "zeredazad", 1536},
      {"chat", "local", "openai", 0},        {"responses", "local", "vllm", 0},
      {"chat", "Local", "vllm", 0},          {"Ollama", "local", "ollama", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + "/" + c.mode + "/" + c.kind);
    // The window is the same 8000 in each row, so a change in the reserve can come only from
    // protocol, mode or kind.
    EXPECT_EQ(capacity(provider_of(c.protocol, c.mode, c.kind), model_of(8000.0)).local_reserve, c.reserve);
  }
}

TEST_F(ProviderRuntimeModels, AReportedWindowReplacesTheModelsUnlessTheProviderIsOllama) {
  const auto reported = parse(R"({"contextWindow":64000})");
  // The model says 8000 and the report says 64000; the report wins here, while the same report
  // leaves the "ollama" provider at 8000.
  EXPECT_EQ(capacity(provider_of("chat", "cloud"), model_of(8000.0), reported).context_window, 64000);
  EXPECT_EQ(capacity(provider_of("ollama", "local", "ollama"), model_of(8000.0), reported).context_window, 8000);
  // A report that is an array has no "contextWindow" member to read, so the model's own 8000
  // stands.
  EXPECT_EQ(capacity(provider_of("chat", "cloud"), model_of(8000.0), parse("[64000]")).context_window, 8000);
}

TEST_F(ProviderRuntimeModels, DetailsAreTheModelsRecordAndTheDirectoryIsEmpty) {
  const auto model = model_of(32000.0, R"({"referencePricing":{"inputPerMillion":1}})");
  // The extra member lands beside the model's own ones at the top level. "efforts" and "tools"
  // appear although the record here sets neither, so their values are what an untouched model
  // gives.
  EXPECT_EQ(runtime_under_test.model_details(provider_of("chat", "cloud"), model),
            parse(R"({"id":"m1","name":"Model One","efforts":[],"contextWindow":32000.0,"tools":true,)"
                  R"("referencePricing":{"inputPerMillion":1}})"));
  // With no catalogue the directory still has its full shape, with a count of 0 and nulls, so a
  // reader finds each member present.
  EXPECT_EQ(runtime_under_test.model_directory(), parse(R"({"updatedAt":null,"records":0,"source":null})"));
}

}  // namespace
}  // namespace brackmoor::engine
