// What one request of a provider program used, as the drivers report it.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// How a provider request ended.
enum class UsageOutcome { Completed, Failed, Cancelled };

/// "completed", "failed" or "cancelled".
std::string_view usage_outcome_text(UsageOutcome outcome);

/// One request of a provider program on the user's account.
struct NativeUsageRecord {
  std::string request_id;
  std::string provider_id;
  std::string provider_name;
  /// "claude-native", "codex" or "devin-acp".
  std::string protocol;
  std::string model_id;
  std::string purpose;
  /// The program's own token reading, or the estimate.
  boost::json::value usage;
  bool estimated = false;
  /// "request" for the requests of provider programs.
  std::string usage_kind = "request";
  std::optional<std::string> scope_id;
  UsageOutcome outcome = UsageOutcome::Completed;
  std::vector<std::string> notes;
  /// The figures cover only part of the request.
  bool partial = false;
  /// The cost with its pricing basis.
  std::optional<boost::json::value> monetary;
};

/// The record's JSON form: "requestId" … "usageKind", "scopeId" (left out
/// when none), "outcome", "notes" (left out when empty), "partial" (only
/// when true), "monetary" (left out when none).
boost::json::object usage_record_json(const NativeUsageRecord& record);

}  // namespace brackmoor::providers
