/*
 * Runs small JSON model catalogs through build_claude_models and compares what comes out as plain
 * text. The first test flattens each built list, or its refusal, into one string with listed(), so
 * good and bad catalogs share one table. The second test takes a single model on to
 * claude_model_json and compares the whole written record, including the version passed in beside
 * the catalog.
 */
#include "providers/claude/claude_models.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

/// "id/wireId/name/efforts" of each model, joined by " | ", or the failure.
std::string listed(std::string_view models) {
  // A refusal comes back as ordinary text, so a case expects either a list or a sentence in the
  // same field.
  auto built = build_claude_models(parse(models), std::string("2.1.300"));
  if (!built) return built.error();
  std::string out;
  for (const ClaudeModel& model : *built) {
    if (!out.empty()) out += " | ";
    out += model.id + "/" + model.wire_id + "/" + model.name + "/";
    for (const std::string& effort : model.efforts) out += effort + ",";
  }
  return out;
}

TEST(ClaudeModelsTest, EntriesAreCheckedCleanedAndDeduplicated) {
  std::string late = "[";
  // The one usable entry is the 120th (i == 119), behind 119 blank ones. The expected refusal
  // means reading stops before it and that blank entries count towards that bound.
  for (int i = 0; i < 150; ++i) late += (i ? "," : "") + std::string(i == 119 ? R"({"value":"late"})" : R"({"value":""})");
  late += "]";
  struct Case {
    std::string models;
    const char* expected;
  };
  // The id is the resolved model when that is well formed, otherwise the value. When two entries
  // resolve alike the first stays, except that "default" gives way to a named entry in either
  // order. The name ends at the middle dot unless nothing stands before it.
  const Case cases[] = {
      {R"([{"value":"opus"}])", "opus/opus/Claude Opus/"},
      {R"([{"value":"default","resolvedModel":"claude-x-1"},{"value":"sonnet","resolvedModel":"claude-x-1","displayName":"Sonnet 4 \u00b7 Fast"}])",
       "claude-x-1/sonnet/Sonnet 4/"},
      {R"([{"value":"sonnet","resolvedModel":"claude-x-1"},{"value":"default","resolvedModel":"claude-x-1"}])",
       "claude-x-1/sonnet/Claude Sonnet/"},
      {R"([{"value":"a","resolvedModel":"same"},{"value":"b","resolvedModel":"same"}])", "same/a/same/"},
      {R"([{"value":"a","resolvedModel":"has space"}])", "a/a/a/"},
      {R"([{"value":"x","displayName":"Opus 4.1 \u00b7 Most capable"}])", "x/x/Opus 4.1/"},
      {R"([{"value":"x","displayName":"\u00b7 Fast"}])", "x/x/\xc2\xb7 Fast/"},
      {R"([{"value":"x","supportsEffort":"true","supportedEffortLevels":["low"]}])", "x/x/x/"},
      {R"([{"value":"x","supportsEffort":true,"supportedEffortLevels":["high","low","high","HIGH",3,"minimal"]}])",
       "x/x/x/high,low,"},
      {R"([{"value":"default"},{"value":"bad id"},7])", "default/default/Claude Code default/"},
      {late, "No models are available from this Claude Code installation. Complete its own sign-in flow and try again."},
      {R"({"value":"x"})",
       "Claude Code did not return its supported model catalog. Sign in with the installed CLI and try again."},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.models), c.expected) << c.models.substr(0, 80);
}

TEST(ClaudeModelsTest, TheRecordCarriesTheVersionAndTheProgramsFlags) {
  auto built = build_claude_models(
      parse(R"([{"value":"opus","description":"Deep\u001b[1m work","supportsAdaptiveThinking":true}])"), "2.1.300");
  ASSERT_TRUE(built);
  // The comparison is of text, so the order of members counts too. The terminal escape is gone
  // from the description, and resolvedModel repeats the value because the entry gave none.
  EXPECT_EQ(common::json::to_string(claude_model_json(built->at(0))),
            R"({"id":"opus","wireId":"opus","resolvedModel":"opus","name":"Claude Opus","description":"Deep work",)"
            R"("efforts":[],"tools":true,"vision":true,"contextWindow":null,"cliVersion":"2.1.300",)"
            R"("nativeCapabilities":{"supportsEffort":false,"supportsAdaptiveThinking":true}})");
}

}  // namespace
}  // namespace brackmoor::providers
