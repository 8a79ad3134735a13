// Recording one model request's usage report into the usage ledger, once
// per request id. Strict about identity (a bounded request id, a stable
// scope for running totals), lenient about everything else: every other
// field has a default and a length bound, so a sparse report is still kept.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <boost/json/fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::records {

class UsageLedger;

inline constexpr std::string_view kRequestIdRequiredText = "A bounded, unique inference requestId is required.";
inline constexpr std::string_view kScopeIdRequiredText = "Cumulative token usage requires a stable bounded scopeId.";
inline constexpr std::string_view kNoTokenCountsReason = "no-token-counts";
inline constexpr std::string_view kDuplicateRequestReason = "duplicate-request";
inline constexpr std::string_view kCounterRegressedReason = "cumulative-counter-regressed";

/// The longest request id, scope id and stored name or id, in characters.
inline constexpr std::size_t kMaxReportIdChars = 200;
/// The longest stored protocol, purpose and outcome, in characters.
inline constexpr std::size_t kMaxReportLabelChars = 60;

/// The six token counts of one request or one cumulative scope, in the
/// order input, output, total, cache read, cache write, reasoning.
using TokenCounts = std::array<std::int64_t, 6>;

/// Records one usage report (a JSON object: requestId, usage, protocol,
/// estimated, providerId, providerName, modelId, projectId, projectName,
/// chatId, at, usageKind, scopeId, partial, purpose, outcome, monetary,
/// referencePricing). Answers {"recorded": true, "requestId", "estimated",
/// "tokens", "usage": tally} or {"recorded": false, "reason": …}; fails with
/// the request-id or scope-id sentence, the ledger's lock or closed text, or
/// SQLite's text (nothing of the report stored then).
common::Result<boost::json::object> record_usage_report(UsageLedger& ledger, const boost::json::value& report);

/// The writing half of record_usage_report, run under the ledger lock with
/// its connection: `counters` is what parse_provider_usage read from the
/// report's usage object.
common::Result<boost::json::object> store_usage_record(common::sqlite::Connection& connection,
                                                       const boost::json::value& report, std::string_view request_id,
                                                       const boost::json::object& counters);

/// Whether the ledger holds a row for `request_id`.
common::sqlite::SqliteResult<bool> request_exists(common::sqlite::Connection& connection, std::string_view request_id);

/// The running totals last stored for a cumulative scope; none for a new scope.
common::sqlite::SqliteResult<std::optional<TokenCounts>> read_scope_counters(common::sqlite::Connection& connection,
                                                                             std::string_view scope_key);

/// Whether any of the new running totals is below the stored one.
bool counters_regressed(const TokenCounts& stored, const TokenCounts& reported);

/// The key of a cumulative scope: the compact JSON array
/// [provider id, model id, scope id, estimated].
std::string cumulative_scope_key(std::string_view provider_id, std::string_view model_id, std::string_view scope_id,
                                 bool estimated);

}  // namespace brackmoor::records
