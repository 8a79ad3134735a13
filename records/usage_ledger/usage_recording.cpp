/*
 * Turns one JSON usage report into ledger rows, or into an answer that says why nothing was
 * recorded. record_usage_report makes the checks that need no database, parses the token counts
 * and then calls store_usage_record under the ledger's lock. That function settles ids, labels,
 * time and scope key first, then opens one transaction that looks up the request, reduces
 * cumulative totals to this request's share and writes the scope, project, request and cost rows.
 * A refusal is a successful result with "recorded" false; bad ids and database failures come back
 * as errors.
 */
#include "records/usage_ledger/usage_recording.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "records/storage/timestamp.h"
#include "records/usage_ledger/bounded_text.h"
#include "records/usage_ledger/provider_usage.h"
#include "records/usage_ledger/usage_ledger.h"
#include "records/usage_ledger/usage_tally.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::records {
namespace usage_recording_detail {

namespace bj = boost::json;
namespace sql = common::sqlite;

constexpr std::string_view kDefaultProjectName = "Project";
constexpr std::string_view kUnknownProvider = "unknown-provider";
constexpr std::string_view kUnknownModel = "unknown-model";
constexpr std::string_view kUnknownProtocol = "unknown";
constexpr std::string_view kDefaultPurpose = "chat";
constexpr std::string_view kUnknownOutcome = "unknown";
constexpr std::string_view kCumulativeUsageKind = "cumulative";

constexpr std::string_view kRequestExistsSql = "SELECT 1 FROM requests WHERE request_id=?1";
// The column order is the TokenCounts order, since read_scope_counters reads the columns by
// position.
constexpr std::string_view kReadScopeSql =
    "SELECT input_tokens,output_tokens,total_tokens,cache_read_tokens,cache_write_tokens,reasoning_tokens "
    "FROM scopes WHERE scope_key=?1";
// Without a column list the values follow the order of the scopes table in the schema. A conflict
// replaces the stored totals and does not add to them, because the caller passes running totals.
constexpr std::string_view kStoreScopeSql =
    "INSERT INTO scopes VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(scope_key) DO UPDATE SET "
    "input_tokens=excluded.input_tokens,output_tokens=excluded.output_tokens,total_tokens=excluded.total_tokens,"
    "cache_read_tokens=excluded.cache_read_tokens,cache_write_tokens=excluded.cache_write_tokens,"
    "reasoning_tokens=excluded.reasoning_tokens";
// ?3 fills both first_seen and last_seen of a new project. On a conflict first_seen is left alone,
// so it keeps the time of the project's first recorded request.
constexpr std::string_view kStoreProjectSql =
    "INSERT INTO projects VALUES (?1,?2,?3,?3) ON CONFLICT(id) DO UPDATE SET "
    "name=excluded.name,last_seen=excluded.last_seen";
// There is no conflict clause: a repeated request_id would fail on the primary key, so
// store_usage_record looks it up first.
constexpr std::string_view kStoreRequestSql =
    "INSERT INTO requests (request_id,at,project_id,chat_id,provider_id,provider_name,model_id,protocol,purpose,"
    "outcome,estimated,scope_key,input_tokens,output_tokens,total_tokens,cache_read_tokens,cache_write_tokens,"
    "reasoning_tokens,input_known,output_known,cache_read_known,cache_write_known,partial) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23)";
constexpr std::string_view kStoreCostsSql =
    "INSERT INTO usage_costs(request_id,monetary_json,reference_pricing_json) VALUES (?1,?2,?3)";

// The token-count keys of a parsed usage object, in TokenCounts order, and
// its four reported flags.
constexpr std::array<std::string_view, 6> kTokenCountKeys = {"inputTokens",     "outputTokens",     "totalTokens",
                                                             "cacheReadTokens", "cacheWriteTokens", "reasoningTokens"};
// In the order of the input_known, output_known, cache_read_known and cache_write_known columns,
// which store_request fills by index.
constexpr std::array<std::string_view, 4> kReportedKeys = {"inputReportedRequests", "outputReportedRequests",
                                                           "cacheReadReportedRequests", "cacheWriteReportedRequests"};

// Null when the report is not an object or lacks the key. A member that is JSON null still gives a
// pointer, so callers check the kind as well.
const bj::value* report_member(const bj::value& report, std::string_view key) {
  const bj::object* fields = report.if_object();
  return fields == nullptr ? nullptr : fields->if_contains(key);
}

// Only a JSON true counts; a missing member, 1 or "true" all give false.
bool report_flag(const bj::value& report, std::string_view key) {
  const bj::value* value = report_member(report, key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// The view points into `report` and is valid only while the report lives unchanged.
std::optional<std::string_view> report_string(const bj::value& report, std::string_view key) {
  const bj::value* value = report_member(report, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const bj::string& text = value->get_string();
  return std::string_view(text.data(), text.size());
}

// An id the ledger keys on: 1 to 200 characters, used unchanged.
std::optional<std::string_view> bounded_report_id(const bj::value& report, std::string_view key) {
  auto id = report_string(report, key);
  // The limit counts Unicode scalars, not bytes: 200 two-byte letters take 400 bytes and still
  // pass. A longer id is refused and not cut, since cutting could make two different ids equal.
  if (!id || id->empty() || common::text::count_scalars(*id) > kMaxReportIdChars) return std::nullopt;
  return id;
}

// Gives 0 both for an absent key and for a value not held as int64.
std::int64_t counter_value(const bj::object& counters, std::string_view key) {
  const bj::value* value = counters.if_contains(key);
  if (value == nullptr) return 0;
  if (const std::int64_t* i = value->if_int64()) return *i;
  return 0;
}

// The report's time in UTC with milliseconds; the current time when it has
// none that parses.
std::string report_time_text(const bj::value& report) {
  if (auto text = report_string(report, "at")) {
    // Parsing and formatting again brings every offset to one form: 12:00:00+02:00 is stored as
    // 10:00:00.000 in UTC.
    if (auto ms = common::text::parse_rfc3339_ms(*text)) return common::text::format_rfc3339_ms(*ms);
  }
  return now_timestamp_text();
}

// An object member as compact JSON text; none for anything else.
std::optional<std::string> report_object_text(const bj::value& report, std::string_view key) {
  const bj::value* value = report_member(report, key);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return common::json::to_string(*value);
}

// Callers return this as a value, not as an error, so whoever reads the answer has to look at
// "recorded".
bj::object not_recorded(std::string_view reason) {
  bj::object answer;
  answer.emplace("recorded", false);
  answer.emplace("reason", reason);
  return answer;
}

sql::SqliteStatus store_scope_totals(sql::Connection& connection, std::string_view scope_key,
                                     const TokenCounts& totals) {
  auto statement = connection.cached(kStoreScopeSql);
  if (!statement) return std::unexpected(statement.error());
  auto bound = statement->bind_all(scope_key, totals[0], totals[1], totals[2], totals[3], totals[4], totals[5]);
  if (!bound) return bound;
  return statement->run();
}

sql::SqliteStatus store_project(sql::Connection& connection, std::string_view id, std::string_view name,
                                std::string_view at) {
  auto statement = connection.cached(kStoreProjectSql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(id, name, at); !bound) return bound;
  return statement->run();
}

// Runs for each recorded request, also when the report has neither object; the row then holds no
// cost data.
sql::SqliteStatus store_costs(sql::Connection& connection, std::string_view request_id, const bj::value& report) {
  auto statement = connection.cached(kStoreCostsSql);
  if (!statement) return std::unexpected(statement.error());
  auto bound = statement->bind_all(request_id, report_object_text(report, "monetary"),
                                   report_object_text(report, "referencePricing"));
  if (!bound) return bound;
  return statement->run();
}

// What the request row holds beside its ids and counts.
struct RequestRowText {
  std::string at;
  std::string project_id;
  std::string provider_id;
  std::string model_id;
  bool estimated = false;
  // Set only for cumulative usage; other requests are stored without a scope.
  std::optional<std::string> scope_key;
};

// `counts` must already be this request's own share, not the scope's running totals.
sql::SqliteStatus store_request(sql::Connection& connection, const bj::value& report, std::string_view request_id,
                                const RequestRowText& row, const TokenCounts& counts,
                                const std::array<std::int64_t, 4>& reported, bool partial) {
  auto statement = connection.cached(kStoreRequestSql);
  if (!statement) return std::unexpected(statement.error());
  // The arguments follow ?1 to ?23 of kStoreRequestSql one by one, so a change to either list
  // needs the same change in the other. The two flags are stored as 0 or 1.
  auto bound = statement->bind_all(
      request_id, row.at, row.project_id, read_bounded_text(report, "chatId", "", kMaxReportIdChars), row.provider_id,
      read_bounded_text(report, "providerName", "", kMaxReportIdChars), row.model_id,
      read_bounded_text(report, "protocol", kUnknownProtocol, kMaxReportLabelChars),
      read_bounded_text(report, "purpose", kDefaultPurpose, kMaxReportLabelChars),
      read_bounded_text(report, "outcome", kUnknownOutcome, kMaxReportLabelChars), std::int64_t{row.estimated ? 1 : 0},
      row.scope_key, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], reported[0], reported[1],
      reported[2], reported[3], std::int64_t{partial ? 1 : 0});
  if (!bound) return bound;
  return statement->run();
}

bj::object recorded_answer(std::string_view request_id, bool estimated, const TokenCounts& counts,
                           const std::array<std::int64_t, 4>& reported, bool partial) {
  bj::object usage;
  usage.reserve(kUsageTallyKeys.size());
  // Layout of the tally keys used here: 0 the request count, 1 to 6 the token counts, 7 to 10 the
  // reported flags, 11 the partial count.
  usage.emplace(kUsageTallyKeys[0], 1);
  for (std::size_t i = 0; i < counts.size(); ++i) usage.emplace(kUsageTallyKeys[1 + i], counts[i]);
  for (std::size_t i = 0; i < reported.size(); ++i) usage.emplace(kUsageTallyKeys[7 + i], reported[i]);
  usage.emplace(kUsageTallyKeys[11], partial ? 1 : 0);

  bj::object answer;
  answer.emplace("recorded", true);
  answer.emplace("requestId", request_id);
  answer.emplace("estimated", estimated);
  // Index 2 is the total token count; for cumulative usage it is the increase, not the running
  // total.
  answer.emplace("tokens", counts[2]);
  answer.emplace("usage", std::move(usage));
  return answer;
}

}  // namespace usage_recording_detail

// Builds a compact JSON array, such as ["p","m","s",false]. Quoting keeps the parts apart: "a,b"
// with "c" and "a" with "b,c" give different keys. The flag is part of the key, so estimated and
// reported totals of one scope are never subtracted from each other.
std::string cumulative_scope_key(std::string_view provider_id, std::string_view model_id, std::string_view scope_id,
                                 bool estimated) {
  std::string key = "[";
  common::json::write_string(key, provider_id);
  key.push_back(',');
  common::json::write_string(key, model_id);
  key.push_back(',');
  common::json::write_string(key, scope_id);
  key += estimated ? ",true]" : ",false]";
  return key;
}

bool counters_regressed(const TokenCounts& stored, const TokenCounts& reported) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // One lower count is enough, even if the others grew; equal counts are no regression. With 100
    // stored, 100 passes and 99 does not.
    if (reported[i] < stored[i]) return true;
  }
  return false;
}

common::sqlite::SqliteResult<bool> request_exists(common::sqlite::Connection& connection, std::string_view request_id) {
  auto statement = connection.cached(usage_recording_detail::kRequestExistsSql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, request_id); !bound) return std::unexpected(bound.error());
  // A step that yields a row means the id is already recorded.
  return statement->step();
}

common::sqlite::SqliteResult<std::optional<TokenCounts>> read_scope_counters(common::sqlite::Connection& connection,
                                                                             std::string_view scope_key) {
  auto statement = connection.cached(usage_recording_detail::kReadScopeSql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind(1, scope_key); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // An empty optional means the scope has no totals yet, which the caller must keep apart from a
  // failed read.
  if (!*row) return std::optional<TokenCounts>();
  TokenCounts totals{};
  for (std::size_t i = 0; i < totals.size(); ++i) totals[i] = statement->column_int64(static_cast<int>(i));
  return std::optional<TokenCounts>(totals);
}

// Expects a request id that is already checked and counters from parse_provider_usage;
// record_usage_report calls it while the ledger's lock is held.
common::Result<boost::json::object> store_usage_record(common::sqlite::Connection& connection,
                                                       const boost::json::value& report, std::string_view request_id,
                                                       const boost::json::object& counters) {
  namespace d = usage_recording_detail;
  namespace sql = common::sqlite;
  d::RequestRowText row;
  row.estimated = d::report_flag(report, "estimated");
  // Read once and used for both the request row and the scope key, so the two agree on provider
  // and model.
  row.provider_id = read_bounded_text(report, "providerId", d::kUnknownProvider, kMaxReportIdChars);
  row.model_id = read_bounded_text(report, "modelId", d::kUnknownModel, kMaxReportIdChars);
  row.project_id = read_bounded_text(report, "projectId", kUnassignedProjectId, kMaxReportIdChars);
  // Has to follow project_id, which decides the fallback name: "Unassigned" for the reserved id,
  // "Project" for any other.
  const std::string project_name = read_bounded_text(
      report, "projectName", row.project_id == kUnassignedProjectId ? kUnassignedProjectName : d::kDefaultProjectName,
      kMaxReportIdChars);
  row.at = d::report_time_text(report);

  // A missing usageKind compares unequal, so such a report is taken as the usage of this request
  // alone.
  if (d::report_string(report, "usageKind") == d::kCumulativeUsageKind) {
    auto scope_id = d::bounded_report_id(report, "scopeId");
    // Without a scope there is nothing to subtract running totals from, so the report fails before
    // the database is touched.
    if (!scope_id) return std::unexpected(common::CoreError::storage(std::string(kScopeIdRequiredText)));
    row.scope_key = cumulative_scope_key(row.provider_id, row.model_id, *scope_id, row.estimated);
  }

  TokenCounts counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = d::counter_value(counters, d::kTokenCountKeys[i]);
  std::array<std::int64_t, 4> reported{};
  for (std::size_t i = 0; i < reported.size(); ++i) reported[i] = d::counter_value(counters, d::kReportedKeys[i]);
  const bool partial = d::report_flag(report, "partial");

  using Answer = common::Result<boost::json::object>;
  // The lookup and the writes share one transaction: scope totals that moved on without their
  // request row would make the next difference too small. Deferred means SQLite takes the write
  // lock at the first write, so a duplicate ends without asking for it.
  return common::sqlite::write_transaction(
      connection, common::sqlite::TransactionMode::Deferred, [&](common::sqlite::Connection& db) -> Answer {
        auto exists = request_exists(db, request_id);
        if (!exists) return sql::storage_error(exists.error());
        // Has to come before the scope step, so that a report sent twice never reaches the stored
        // totals.
        if (*exists) return d::not_recorded(kDuplicateRequestReason);

        if (row.scope_key) {
          auto stored = read_scope_counters(db, *row.scope_key);
          if (!stored) return sql::storage_error(stored.error());
          // Copied before `counts` is overwritten: the scope keeps the running totals, while the
          // request row gets the difference.
          const TokenCounts totals = counts;
          if (*stored) {
            // Returns before any write, so the stored totals stay the base for the next report.
            if (counters_regressed(**stored, totals)) return d::not_recorded(kCounterRegressedReason);
            // With 1000 input tokens stored and 1500 reported, the request gets 500 and the scope
            // moves to 1500. The first report of a scope skips this and counts in full.
            for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = saturating_sub(totals[i], (**stored)[i]);
          }
          if (auto saved = d::store_scope_totals(db, *row.scope_key, totals); !saved) {
            return sql::storage_error(saved.error());
          }
        }
        if (auto saved = d::store_project(db, row.project_id, project_name, row.at); !saved) {
          return sql::storage_error(saved.error());
        }
        if (auto saved = d::store_request(db, report, request_id, row, counts, reported, partial); !saved) {
          return sql::storage_error(saved.error());
        }
        if (auto saved = d::store_costs(db, request_id, report); !saved) return sql::storage_error(saved.error());
        // Built from the same counts that were just stored, so the answer matches the row.
        return d::recorded_answer(request_id, row.estimated, counts, reported, partial);
      });
}

common::Result<boost::json::object> record_usage_report(UsageLedger& ledger, const boost::json::value& report) {
  namespace d = usage_recording_detail;
  // This view and the report are used inside the callback below, which holds them by reference, so
  // both must live until with_connection returns.
  auto request_id = d::bounded_report_id(report, "requestId");
  if (!request_id) return std::unexpected(common::CoreError::storage(std::string(kRequestIdRequiredText)));
  const boost::json::value* usage = d::report_member(report, "usage");
  // A report without usable counts is refused, while a missing request id above is an error. Both
  // are settled before the lock is taken.
  if (usage == nullptr) return d::not_recorded(kNoTokenCountsReason);
  auto counters = parse_provider_usage(*usage, d::report_string(report, "protocol").value_or(""));
  if (!counters) return d::not_recorded(kNoTokenCountsReason);
  return ledger.with_connection([&](common::sqlite::Connection& connection) {
    return store_usage_record(connection, report, *request_id, *counters);
  });
}

}  // namespace brackmoor::records
