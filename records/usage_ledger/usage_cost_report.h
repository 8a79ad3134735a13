// The usage cost report: the recorded requests priced by local day,
// project, provider, model, cost basis and rate set. Money comes only from
// what the provider reported or from the reference rates saved with the
// request; today's prices are never put in for history. It only reads.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::records {

class UsageLedger;

inline constexpr std::string_view kProviderReportedBasis = "provider-reported";
inline constexpr std::string_view kRecordedRateBasis = "recorded-rate estimate";
inline constexpr std::string_view kRateUnavailableBasis = "historical rate unavailable";
inline constexpr std::string_view kCostReportNote =
    "Estimated API value uses input and output separately. Native subscription usage is an API equivalent, not a "
    "cash charge. Historical rows without saved rates remain unpriced; today's rates are never substituted. Cache "
    "discounts and non-token charges are excluded from list-price estimates.";

/// Orders report rows (stable): the later "date" first, then the smaller
/// "modelId", both in byte order.
void sort_cost_rows(boost::json::array& rows);

/// The report of the ledger on `connection`: {"rows", "currency",
/// "dateBasis", "generatedAt", "note"}, every project's requests or only
/// those whose project id is `project_id`. SQLite's text (or a column type
/// failure) when a read fails; no partial report.
common::Result<boost::json::object> build_usage_cost_report(common::sqlite::Connection& connection,
                                                            std::optional<std::string_view> project_id);

/// build_usage_cost_report under the ledger's lock: also "Usage ledger lock
/// poisoned" or "Usage ledger is closed".
common::Result<boost::json::object> usage_cost_report(UsageLedger& ledger, std::optional<std::string_view> project_id);

}  // namespace brackmoor::records
