/*
 * Turns a usage record into its JSON object, naming the outcome through a small lookup that has an
 * answer for any value.
 */
#include "providers/native/usage_record.h"

#include <boost/json/array.hpp>

namespace brackmoor::providers {

std::string_view usage_outcome_text(UsageOutcome outcome) {
  switch (outcome) {
    case UsageOutcome::Completed:
      return "completed";
    case UsageOutcome::Failed:
      return "failed";
    case UsageOutcome::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "failed";
}

boost::json::object usage_record_json(const NativeUsageRecord& record) {
  // Boost.JSON keeps insertion order, so the order of these statements is the order in the output.
  boost::json::object out;
  out["requestId"] = record.request_id;
  out["providerId"] = record.provider_id;
  out["providerName"] = record.provider_name;
  out["protocol"] = record.protocol;
  out["modelId"] = record.model_id;
  out["purpose"] = record.purpose;
  out["usage"] = record.usage;
  out["estimated"] = record.estimated;
  out["usageKind"] = record.usage_kind;
  if (record.scope_id) out["scopeId"] = *record.scope_id;
  out["outcome"] = usage_outcome_text(record.outcome);
  if (!record.notes.empty()) {
    boost::json::array notes;
    for (const auto& note : record.notes) notes.emplace_back(note);
    out["notes"] = std::move(notes);
  }
  // Written only when true, unlike estimated, which appears either way.
  if (record.partial) out["partial"] = true;
  if (record.monetary) out["monetary"] = *record.monetary;
  return out;
}

}  // namespace brackmoor::providers
