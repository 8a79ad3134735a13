/*
 * Checks the capacity figures from three sides: defaults and caps read from the details, the
 * reserve chosen by the provider's kind, protocol and mode, and the effect of a runtime report on
 * the merged details and the resulting window. The larger input sets are tables run by one test
 * body, so failures print the row's text. The shared provider and report table are constant, so
 * the tests do not depend on their order.
 */
#include "providers/capacity/model_capacity.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace brackmoor::providers {
namespace {

using common::testing::parse;

// A provider record with only the fields that choose the protocol.
Provider provider(std::string kind, std::string protocol, std::string mode) {
  // The id, name and URL are the same for every record, so a difference in results comes from the
  // three arguments.
  return Provider{.id = "p1", .name = "Local", .kind = std::move(kind), .protocol = std::move(protocol),
                  .mode = std::move(mode), .url = "http://127.0.0.1:11434", .extra = {}};
}


// No reserve is expected for this provider, which keeps the tests of the details apart from the
// local protocol.
const Provider kCloudChat = provider("openrouter", "chat", "cloud");

// A window may be fractional, as 8192.5 is kept, but an output limit must be whole: 16384.0 counts
// and 4096.5 does not.
TEST(ComputeModelCapacity, ReadsTheDetailsWithDefaultsAndCaps) {
  // An output limit of 9007199254740991, which is 2^53 - 1, is still accepted and capped to 16384;
  // 2^53 itself counts as not given and yields 4096. The largest 64-bit window is expected as a
  // double literal, which rounds to 2^64 just as the conversion does, so the exact comparison
  // holds.
  const struct {
    const char* details;
    double context_window;
    std::optional<double> catalog_input;
    std::uint64_t max_output_tokens;
  } cases[] = {
      {"{}", 16000, std::nullopt, 4096},
      {R"({"contextWindow": 0})", 16000, std::nullopt, 4096},
      {R"({"contextWindow": -5})", 16000, std::nullopt, 4096},
      {R"({"contextWindow": "128000"})", 16000, std::nullopt, 4096},
      {R"({"contextWindow": 131072})", 131072, std::nullopt, 4096},
      {R"({"contextWindow": 8192.5})", 8192.5, std::nullopt, 4096},
      {R"({"contextWindow": 18446744073709551615})", 18446744073709551615.0, std::nullopt, 4096},
      {R"({"catalogOutput": 8192})", 16000, std::nullopt, 8192},
      {R"({"catalogOutput": 100000})", 16000, std::nullopt, 16384},
      {R"({"catalogOutput": 16384.0})", 16000, std::nullopt, 16384},
      {R"({"catalogOutput": 4096.5})", 16000, std::nullopt, 4096},
      {R"({"catalogOutput": 0})", 16000, std::nullopt, 4096},
      {R"({"catalogOutput": -8192})", 16000, std::nullopt, 4096},
      {R"({"catalogOutput": "8192"})", 16000, std::nullopt, 4096},
      {R"({"catalogOutput": 1})", 16000, std::nullopt, 1},
      {R"({"catalogOutput": 9007199254740991})", 16000, std::nullopt, 16384},
      {R"({"catalogOutput": 9007199254740992})", 16000, std::nullopt, 4096},
      {R"({"catalogInput": 0})", 16000, std::nullopt, 4096},
      {R"({"catalogInput": -1})", 16000, std::nullopt, 4096},
      {R"({"catalogInput": 128000})", 16000, 128000, 4096},
      {R"({"catalogInput": 0.5})", 16000, 0.5, 4096},
      {R"({"catalogInput": null, "contextWindow": true, "catalogOutput": [8192]})", 16000, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    const ModelCapacity capacity = compute_model_capacity(parse(c.details).as_object(), kCloudChat, nullptr);
    EXPECT_EQ(capacity.context_window, c.context_window) << c.details;
    EXPECT_EQ(capacity.catalog_input, c.catalog_input) << c.details;
    EXPECT_EQ(capacity.max_output_tokens, c.max_output_tokens) << c.details;
    EXPECT_EQ(capacity.protocol_reserve_tokens, 0u) << c.details;
  }
}

// JSON text has no spelling for infinity or NaN, so the object is filled in code. The infinite
// output limit must give the default 4096 and not 16384, which a plain minimum with the cap would
// give.
TEST(ComputeModelCapacity, NonFiniteNumbersBuiltInMemoryCountAsMissing) {
  boost::json::object details;
  details["contextWindow"] = std::numeric_limits<double>::infinity();
  details["catalogInput"] = std::numeric_limits<double>::quiet_NaN();
  details["catalogOutput"] = std::numeric_limits<double>::infinity();
  const ModelCapacity capacity = compute_model_capacity(details, kCloudChat, nullptr);
  EXPECT_EQ(capacity.context_window, 16000);
  EXPECT_EQ(capacity.catalog_input, std::nullopt);
  EXPECT_EQ(capacity.max_output_tokens, 4096u);
}

// The mode decides as well as the protocol: the ollama and vllm providers get 1536 in local mode
// and 0 in cloud mode, while claude-native gets 0 even in local mode.
TEST(ComputeModelCapacity, ProvidersOnTheLocalProtocolKeepRoomForIt) {
  const boost::json::object details;
  EXPECT_EQ(compute_model_capacity(details, provider("ollama", "ollama", "local"), nullptr).protocol_reserve_tokens,
            1536u);
  EXPECT_EQ(compute_model_capacity(details, provider("ollama", "ollama", "cloud"), nullptr).protocol_reserve_tokens,
            0u);
  EXPECT_EQ(compute_model_capacity(details, provider("vllm", "chat", "local"), nullptr).protocol_reserve_tokens,
            1536u);
  EXPECT_EQ(compute_model_capacity(details, provider("vllm", "chat", "cloud"), nullptr).protocol_reserve_tokens, 0u);
  EXPECT_EQ(compute_model_capacity(details, provider("claude", "claude-native", "local"), nullptr)
                .protocol_reserve_tokens,
            0u);
}

// One provider and report, with whether the reported window is expected to replace the one in the
// details.
struct ReportCase {
  const char* kind;
  const char* protocol;
  const char* report;
  bool applies;
};

// For the Claude Code estimate, "capacityKind" decides: the text "model" lets it through, while a
// missing member, "context" or the number 1 does not. The codex row carries the same source text
// and still applies, because the exclusion is tied to claude-native.
const ReportCase kReportCases[] = {
    {"openrouter", "chat", R"({"contextWindow": 200000})", true},
    {"anthropic", "anthropic", R"({"contextWindow": 200000.0, "source": "anything"})", true},
    {"ollama", "ollama", R"({"contextWindow": 200000})", false},
    {"claude", "claude-native", R"({"contextWindow": 200000, "source": "Claude Code current context estimate"})",
     false},
    {"claude", "claude-native",
     R"({"contextWindow": 200000, "source": "Claude Code current context estimate", "capacityKind": "context"})",
     false},
    {"claude", "claude-native",
     R"({"contextWindow": 200000, "source": "Claude Code current context estimate", "capacityKind": 1})", false},
    {"claude", "claude-native",
     R"({"contextWindow": 200000, "source": "Claude Code current context estimate", "capacityKind": "model"})", true},
    {"claude", "claude-native", R"({"contextWindow": 200000, "source": "Claude Code reported window"})", true},
    {"codex", "codex", R"({"contextWindow": 200000, "source": "Claude Code current context estimate"})", true},
    {"openrouter", "chat", R"({"contextWindow": "200000"})", false},
    {"openrouter", "chat", R"({"contextWindow": 0})", false},
    {"openrouter", "chat", R"({"contextWindow": -1})", false},
    {"openrouter", "chat", R"({"window": 200000})", false},
};

TEST(ModelCapacityDetails, AQualifyingRuntimeReportOverridesTheWindow) {
  // These details hold "contextWindow" and "capacitySource" but neither "modelContextWindow" nor
  // "capacityKnown", so one comparison shows both replacing and appending. The window of 128000
  // differs from the reported 200000, which tells the two sources apart.
  const auto details = parse(R"({"resolvedModel": "m", "contextWindow": 128000, "capacitySource": "catalog", "catalogOutput": 8192})");
  for (const ReportCase& c : kReportCases) {
    const Provider p = provider(c.kind, c.protocol, "cloud");
    const auto report = parse(c.report);
    const boost::json::object applied = model_capacity_details(details.as_object(), p, &report.as_object());
    const ModelCapacity capacity = compute_model_capacity(details.as_object(), p, &report.as_object());
    // A refused report must leave the whole object as it was, not just the window.
    if (!c.applies) {
      EXPECT_EQ(applied, details.as_object()) << c.protocol << " " << c.report;
      EXPECT_EQ(capacity.context_window, 128000) << c.protocol << " " << c.report;
      continue;
    }
    // Taken from the report itself, since one row writes 200000.0 and the number must keep that
    // form in the details.
    const std::string window = common::json::to_string(report.at("contextWindow"));
    // Existing members change in place; new ones come last.
    EXPECT_EQ(common::json::to_string(applied),
              R"({"resolvedModel":"m","contextWindow":)" + window +
                  R"(,"capacitySource":"Reported by active runtime","catalogOutput":8192,"modelContextWindow":)" +
                  window + R"(,"capacityKnown":true})")
        << c.protocol << " " << c.report;
    EXPECT_EQ(capacity.context_window, 200000) << c.protocol << " " << c.report;
    // A report has no say over the output limit, which still comes from the details.
    EXPECT_EQ(capacity.max_output_tokens, 8192u);
  }
  EXPECT_EQ(model_capacity_details(details.as_object(), kCloudChat, nullptr), details.as_object());
}

}  // namespace
}  // namespace brackmoor::providers
