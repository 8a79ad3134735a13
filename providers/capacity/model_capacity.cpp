/*
 * Works out a chat's token budget in two steps. model_capacity_details first lays a qualifying
 * runtime report over the catalogue's details; compute_model_capacity then reads the merged object
 * and replaces unusable figures by defaults, or leaves the input limit absent. Both take the
 * details by value, so a caller that passes a copy keeps its own object unchanged.
 */
#include "providers/capacity/model_capacity.h"

#include "providers/api/json_fields.h"
#include "providers/local_tools/protocol_selection.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace brackmoor::providers {
namespace model_capacity {

constexpr double kDefaultContextWindow = 16000;
constexpr std::uint64_t kDefaultOutputTokens = 4096;
constexpr std::uint64_t kOutputTokenCap = 16384;
constexpr std::uint64_t kProtocolReserveTokens = 1536;
constexpr std::string_view kReportedSource = "Reported by active runtime";
constexpr std::string_view kClaudeEstimateSource = "Claude Code current context estimate";

// A member that is a finite number above 0, as a double.
std::optional<double> positive_number(const boost::json::object& object, std::string_view key) {
  const boost::json::value* member = object.if_contains(key);
  // Text is not converted: "128000" in quotes counts as not given.
  if (member == nullptr || !member->is_number()) return std::nullopt;
  const double number = member->to_number<double>();
  // Infinity cannot come from JSON text; a window built in memory as one
  // would break every budget, so it counts as not given.
  if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
  return number;
}

// A member of another type counts as different text, so "capacityKind": 1 is not "model".
bool text_member_is(const boost::json::object& object, std::string_view key, std::string_view text) {
  const boost::json::value* member = object.if_contains(key);
  return member != nullptr && member->is_string() && member->get_string() == text;
}

bool report_applies(const Provider& provider, const boost::json::object& report) {
  // Beyond qualifying the report, this guarantees that the member exists, and
  // model_capacity_details relies on that when it reads the window with at, which throws on a
  // missing key.
  if (!positive_number(report, "contextWindow")) return false;
  if (provider.protocol == "ollama") return false;
  // Claude Code's running estimate of its own context is not the model's window.
  return !(provider.protocol == "claude-native" && text_member_is(report, "source", kClaudeEstimateSource) &&
           !text_member_is(report, "capacityKind", "model"));
}

}  // namespace model_capacity

boost::json::object model_capacity_details(boost::json::object details, const Provider& provider,
                                           const boost::json::object* runtime_report) {
  namespace mc = model_capacity;
  if (runtime_report == nullptr || !mc::report_applies(provider, *runtime_report)) return details;
  const boost::json::value& window = runtime_report->at("contextWindow");
  // The value is copied as the report holds it, so 200000.0 stays a double in the details and is
  // not rewritten as 200000.
  details.insert_or_assign("contextWindow", window);
  details.insert_or_assign("modelContextWindow", window);
  details.insert_or_assign("capacitySource", mc::kReportedSource);
  details.insert_or_assign("capacityKnown", true);
  return details;
}

ModelCapacity compute_model_capacity(boost::json::object details, const Provider& provider,
                                     const boost::json::object* runtime_report) {
  namespace mc = model_capacity;
  // Merging comes before reading, so a reported window of 200000 wins over a catalogue window of
  // 128000, while "catalogOutput" and "catalogInput" stay as the details gave them.
  const boost::json::object applied = model_capacity_details(std::move(details), provider, runtime_report);
  ModelCapacity capacity;
  capacity.context_window = mc::positive_number(applied, "contextWindow").value_or(mc::kDefaultContextWindow);
  capacity.catalog_input = mc::positive_number(applied, "catalogInput");
  if (const boost::json::value* output = applied.if_contains("catalogOutput")) {
    // The cap applies to a usable limit: 100000 becomes 16384 and 8192 stays. An unusable one,
    // such as 0 or 4096.5, leaves the struct's initial 4096 in place.
    if (const auto tokens = positive_whole_number(*output)) capacity.max_output_tokens = std::min(*tokens, mc::kOutputTokenCap);
  }
  capacity.protocol_reserve_tokens = uses_local_tool_protocol(provider) ? mc::kProtocolReserveTokens : 0;
  return capacity;
}

}  // namespace brackmoor::providers
