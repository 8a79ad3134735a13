// Usage records of provider programs as the turn receives them, and a
// driver's outcome as the round's result.
#include "engine/native_providers/native_usage.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "engine/native_providers/tests/support/recording_turn_sink.h"

#include <gtest/gtest.h>

namespace brackmoor::engine::native_providers_unit {
namespace {

namespace bj = boost::json;
using common::CoreError;
using common::testing::parse;

// Fills in the fields the event is expected to carry, varying only the request id and the model
// id. Neither this helper nor usage_entry() sets a usage kind or an outcome, so the "request" and
// "completed" in the expected text do not come from the test's own data.
providers::NativeUsageRecord record(std::string request_id, std::string model_id = "swe-1.5") {
  providers::NativeUsageRecord entry = testing::usage_entry(std::move(request_id), "devin-acp");
  entry.provider_id = "p1";
  entry.provider_name = "Devin";
  entry.model_id = std::move(model_id);
  entry.purpose = "chat";
  entry.usage = parse(R"({"input_tokens":3})");
  entry.estimated = true;
  return entry;
}

core::ModelInfo model(std::string id, std::string name) {
  core::ModelInfo info;
  info.id = std::move(id);
  info.name = std::move(name);
  return info;
}

// Offers one model for each shape of stored pricing: an object, none at all, and a plain string.
// The stored modelName "old" differs from the model's name "SWE" on purpose, so that the event
// shows which of the two was used.
core::Provider provider_with_models() {
  core::Provider provider;
  provider.id = "p1";
  core::ModelInfo priced = model("swe-1.5", "SWE");
  priced.extra.emplace("referencePricing", parse(R"({"input":1.5,"modelName":"old"})"));
  core::ModelInfo unpriced = model("plain", "Plain");
  core::ModelInfo odd = model("odd", "Odd");
  odd.extra.emplace("referencePricing", "per request");
  provider.models = {priced, unpriced, odd};
  return provider;
}

// Tells a null pricing from a missing one: "plain" is configured without pricing and gives null,
// while "unknown" is not among the provider's models and gives no referencePricing key.
TEST(NativeUsageEvents, TheEventNamesThePricingOfAKnownModel) {
  const core::Provider provider = provider_with_models();
  struct Case {
    const char* model;
    const char* expected_tail;
  };
  for (const Case& c : {Case{"swe-1.5", R"(,"type":"usage-record","referencePricing":{"input":1.5,"modelName":"SWE"}})"},
                        Case{"plain", R"(,"type":"usage-record","referencePricing":null})"},
                        Case{"odd", R"(,"type":"usage-record","referencePricing":"per request"})"},
                        Case{"unknown", R"(,"type":"usage-record"})"}}) {
    SCOPED_TRACE(c.model);
    // The comparison is on serialized text, so the order of the keys is checked along with their
    // values.
    const std::string written = common::json::to_string(usage_record_event(record("r1", c.model), provider));
    EXPECT_EQ(written, std::string(R"({"requestId":"r1","providerId":"p1","providerName":"Devin",)"
                                   R"("protocol":"devin-acp","modelId":")") +
                           c.model +
                           R"(","purpose":"chat","usage":{"input_tokens":3},"estimated":true,)"
                           R"("usageKind":"request","outcome":"completed")" +
                           c.expected_tail);
  }
  // The configured model keeps its own pricing.
  EXPECT_EQ(provider.models[0].extra.at("referencePricing").at("modelName"), "old");
}

TEST(NativeUsageEvents, EveryRecordIsReportedBeforeTheResult) {
  const core::Provider provider = provider_with_models();
  struct Case {
    const char* name;
    bool succeeded;
    std::uint8_t kind;
    bool scope_cancelled;
    std::optional<CoreError> error;
  };
  // An empty error marks the row that must succeed. The last two rows end in cancellation by
  // different routes: a cancelled kind keeps the failure's own message, while a cancelled scope
  // puts its reason in place of that message, even though the kind is an ordinary request error.
  const std::vector<Case> cases = {
      {"success", true, 0, false, std::nullopt},
      {"failure", false, providers::kProviderErrorRequest, false, CoreError::service("Devin rejected this request.")},
      {"cancelled kind", false, providers::kProviderErrorCancelled, false,
       CoreError::cancelled("Devin rejected this request.")},
      {"cancelled scope", false, providers::kProviderErrorRequest, true, CoreError::cancelled("Stopped by you.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingTurnSink sink;
    core::CancelHandle scope = core::new_cancel_scope();
    // The scope is cancelled before the conversion starts, so the reason is already there to be
    // read.
    if (c.scope_cancelled) core::cancel_with_reason(scope, "Stopped by you.");
    providers::NativeDriverOutcome outcome;
    if (c.succeeded) {
      providers::NativeDriverSuccess success = testing::answered("Hello", record("own"));
      success.earlier_usage = {record("first"), record("second")};
      outcome = std::move(success);
    } else {
      providers::ProviderError failure = providers::new_provider_error(c.kind, "Devin rejected this request.");
      failure.earlier_usage = {record("first"), record("second")};
      failure.usage = record("own");
      outcome = std::unexpected(std::move(failure));
    }
    // Both branches carry the same three records, so one expected order, earlier usage first and
    // the round's own last, serves success and failure alike.
    auto result = convert_native_outcome(std::move(outcome), sink, scope, provider);
    std::vector<std::string> ids;
    for (const auto& event : sink.of_type("usage-record")) ids.emplace_back(event.at("requestId").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "own"}));
    if (c.error) {
      // A fatal assertion is needed here, because reading error() from a result that holds a value
      // is undefined.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->text, "Hello");
    }
  }
}

}  // namespace
}  // namespace brackmoor::engine::native_providers_unit
