// What a provider program's driver gives back for one round.
#pragma once

#include "providers/native/provider_error.h"
#include "providers/native/usage_record.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// A round that ended with an answer.
struct NativeDriverSuccess {
  std::string request_id;
  /// The round's final answer.
  std::string answer;
  std::string thinking;
  /// {"role": "assistant", "content": answer}.
  boost::json::object message;
  /// The final request's usage.
  std::optional<NativeUsageRecord> usage;
  /// Usage of earlier attempts of the same round, in order.
  std::vector<NativeUsageRecord> earlier_usage;
  /// The program's last report of its context occupancy, when it gave one.
  std::optional<boost::json::object> context_usage;
};

/// A round's result: the answer, or the failure with its usage.
using NativeDriverOutcome = std::expected<NativeDriverSuccess, ProviderError>;

}  // namespace brackmoor::providers
