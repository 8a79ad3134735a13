// The account of one HTTP model request: who was asked, what it used and
// how it ended, sent to the turn as one "usage-record" event.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

class ModelCatalog;

/// How a request ended.
enum class Outcome : std::uint8_t { Completed, Failed, Cancelled };

/// "completed", "failed" or "cancelled".
boost::json::value usage_outcome_to_json(Outcome outcome);

/// The usage of one HTTP model request.
struct UsageReport {
  std::string request_id;     ///< "requestId": the request's own UUID
  std::string provider_id;    ///< "providerId"
  std::string provider_name;  ///< "providerName"
  std::string protocol;       ///< "protocol": the wire style's name
  std::string model_id;       ///< "modelId": the id sent to the provider
  boost::json::value usage;   ///< "usage": the provider's usage object, or the estimate
  bool estimated = false;     ///< "estimated": usage is an estimate
  std::string usage_kind = "request";  ///< "usageKind"
  Outcome outcome = Outcome::Completed;  ///< "outcome"
  /// "notes": remarks on an estimate; left out of the JSON form when empty.
  std::vector<std::string> notes;
  /// "responseId": the provider's id of the response; left out when absent.
  std::optional<std::string> response_id;
};

/// The report's JSON form: nine members, then "notes" and "responseId" when
/// they have content.
boost::json::object usage_report_to_json(const UsageReport& report);

/// Sends the report as {"type": "usage-record", ...} with the request's
/// purpose, the model's reference pricing (with its "modelName") and the
/// catalogue's price, through the turn's event callback. `catalog` may be null.
void emit_usage_record(const ModelCatalog* catalog, const ProviderTurnRequest& request, const UsageReport& report,
                       const std::function<void(boost::json::value)>& emit);

}  // namespace brackmoor::providers
