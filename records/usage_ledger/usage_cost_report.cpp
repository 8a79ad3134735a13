/*
 * Turns the ledger's requests into a cost report with one row per group of like requests. A single
 * query joins requests with project names and stored costs, read_request makes each result row a
 * PricedRequest with its amount where one can be had, and add_request sums it into the CostRow
 * found under group_key. The rows are then written as JSON and sorted with the newest date first.
 * A failed query step or a required column of the wrong type ends the whole report with an error,
 * so there is no partial report. usage_cost_report is the way in for callers that hold a ledger
 * rather than a connection.
 */
#include "records/usage_ledger/usage_cost_report.h"

#include "common/json/json.h"
#include "common/text/provider_protocol.h"
#include "common/text/text.h"
#include "records/storage/timestamp.h"
#include "records/usage_ledger/usage_ledger.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

namespace brackmoor::records {
namespace usage_cost_detail {

namespace bj = boost::json;
namespace sql = common::sqlite;

// read_request picks columns by position, 0 to 14, so the select list and that function must
// change together. The left joins keep requests that have no project row or no cost, with NULL in
// those columns. A NULL ?1 switches the project filter off. The order by time makes the first
// request of a group its earliest, and a row's descriptive values come from that one.
constexpr std::string_view kCostReportSql =
    "SELECT r.project_id,p.name,r.provider_id,r.provider_name,r.model_id,r.protocol,date(r.at,'localtime'),"
    "r.input_tokens,r.output_tokens,r.total_tokens,r.estimated,r.input_known,r.output_known,c.monetary_json,"
    "c.reference_pricing_json FROM requests r LEFT JOIN projects p ON p.id=r.project_id LEFT JOIN usage_costs c ON "
    "c.request_id=r.request_id WHERE (?1 IS NULL OR r.project_id=?1) ORDER BY r.at";

constexpr std::size_t kRateDateChars = 10;

template <class T>
using Read = common::Result<T>;

// SQLite keeps whatever type a value was written with; a column is read only
// when it holds the type the report expects.
std::unexpected<common::CoreError> column_type_failure(const sql::Statement& row, int index, const sql::Value& value) {
  // Picked by the variant's index, so the names must stay in the order of the alternatives of
  // sql::Value.
  constexpr std::array<std::string_view, 5> kStoredTypes = {"Null", "Integer", "Real", "Text", "Blob"};
  return std::unexpected(common::CoreError::storage(fmt::format(
      "Invalid column type {} at index: {}, name: {}", kStoredTypes[value.index()], index, row.column_name(index))));
}

// NULL is a failure here, which also covers a time that SQLite's date() cannot read, since it then
// gives NULL.
Read<std::string> text_column(const sql::Statement& row, int index) {
  sql::Value value = row.column_value(index);
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return column_type_failure(row, index, value);
}

// Text or NULL; another stored type fails like a wrong type.
Read<std::optional<std::string>> nullable_text_column(const sql::Statement& row, int index) {
  sql::Value value = row.column_value(index);
  if (auto* text = std::get_if<std::string>(&value)) return std::optional<std::string>(std::move(*text));
  // NULL is a successful read of an empty optional, which callers must tell apart from a failed
  // read.
  if (std::holds_alternative<std::monostate>(value)) return std::optional<std::string>();
  return column_type_failure(row, index, value);
}

// Nothing is converted: a count stored as the real 5.0 fails just as text does.
Read<std::int64_t> integer_column(const sql::Statement& row, int index) {
  sql::Value value = row.column_value(index);
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  return column_type_failure(row, index, value);
}

// JSON from a column that may be NULL or not JSON at all: both read as null.
bj::value json_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto parsed = common::json::parse(*text);
  // Broken cost text thus leaves a request without that cost data instead of ending the report. A
  // blob in the same column does end it, because nullable_text_column has failed before this
  // point.
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

/// A rate or amount: a finite, non-negative JSON number (-0 included).
std::optional<double> valid_money(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Covers integers as well as reals, so a rate written as 3 reads as 3.0.
  const double number = value->to_number<double>();
  if (!std::isfinite(number) || number < 0.0) return std::nullopt;
  return number;
}

// Gives the day the rates date from: "asOf" if it is text, else "retrievedAt", else empty text.
// Cutting to ten characters turns 2025-03-01T10:00:00Z into 2025-03-01, so rates fetched at
// different hours of one day do not split a group.
std::string rate_date_of(const bj::object* pricing) {
  if (pricing == nullptr) return {};
  for (std::string_view key : {"asOf", "retrievedAt"}) {
    const bj::value* value = pricing->if_contains(key);
    if (value != nullptr && value->is_string()) {
      return std::string(common::text::truncate_scalars(value->get_string(), kRateDateChars));
    }
  }
  return {};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum can only overflow when both operands have the same sign, so the sign of b tells which
  // limit was passed: the maximum plus 1 stays the maximum, the minimum plus -1 the minimum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// One request as the report reads it.
struct PricedRequest {
  std::string project_id;
  std::optional<std::string> project_name;
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::string protocol;
  std::string date;
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t total = 0;
  std::int64_t estimated = 0;
  // A view that owns nothing; read_request sets it to one of the basis constants.
  std::string_view basis;
  // Price per million tokens; empty when the pricing has no usable number, which is not the same
  // as a rate of 0.
  std::optional<double> input_rate;
  std::optional<double> output_rate;
  std::optional<double> amount;  ///< set only for a priced request
  std::string rate_date;
  // Stays JSON null unless the pricing names the model, and is copied to the report whatever its
  // type.
  bj::value model_name;
  bool conditional = false;
};

// A report row while its requests are being added. Values that are part of group_key are the same
// for all its requests; the names, protocol and conditional flag are not in the key, so the row
// shows those of its first request.
struct CostRow {
  PricedRequest first;  ///< the descriptive values of the row's first request
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t total = 0;
  std::int64_t requests = 0;
  std::int64_t priced = 0;
  std::int64_t estimated = 0;
  std::optional<double> amount = 0.0;  ///< none once a sum was not finite
  bool reference_only = false;
};

Read<PricedRequest> read_request(const sql::Statement& row) {
  PricedRequest request;
  auto project_id = text_column(row, 0);
  if (!project_id) return std::unexpected(std::move(project_id.error()));
  request.project_id = std::move(*project_id);
  // The two names are informative only: an unreadable one counts as missing.
  if (auto name = nullable_text_column(row, 1)) request.project_name = std::move(*name);
  auto provider_id = text_column(row, 2);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  request.provider_id = std::move(*provider_id);
  if (auto name = text_column(row, 3)) request.provider_name = std::move(*name);
  auto model_id = text_column(row, 4);
  if (!model_id) return std::unexpected(std::move(model_id.error()));
  request.model_id = std::move(*model_id);
  auto protocol = text_column(row, 5);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  request.protocol = std::move(*protocol);
  auto date = text_column(row, 6);
  if (!date) return std::unexpected(std::move(date.error()));
  request.date = std::move(*date);

  std::array<std::int64_t, 5> counts{};
  // Columns 7 to 11 are input, output, total, estimated and input_known, and land in counts[0] to
  // counts[4]. Unlike a bad name, a wrong type in one of them ends the report.
  for (int index = 7; index <= 11; ++index) {
    auto count = integer_column(row, index);
    if (!count) return std::unexpected(std::move(count.error()));
    counts[static_cast<std::size_t>(index - 7)] = *count;
  }
  request.input = counts[0];
  request.output = counts[1];
  request.total = counts[2];
  request.estimated = counts[3];
  const std::int64_t input_known = counts[4];
  std::int64_t output_known = 0;
  // Pricing by rates needs both flags, so output_known is read only once input_known holds.
  // Otherwise it stays 0 and the type of column 12 is not checked.
  if (input_known >= 1) {
    auto known = integer_column(row, 12);
    if (!known) return std::unexpected(std::move(known.error()));
    output_known = *known;
  }
  auto monetary_text = nullable_text_column(row, 13);
  if (!monetary_text) return std::unexpected(std::move(monetary_text.error()));
  auto pricing_text = nullable_text_column(row, 14);
  if (!pricing_text) return std::unexpected(std::move(pricing_text.error()));
  const bj::value monetary = json_or_null(*monetary_text);
  const bj::value pricing = json_or_null(*pricing_text);
  // Points into `pricing`, which must stay alive as long as this is used. It is null when there is
  // no pricing or its JSON is not an object.
  const bj::object* pricing_object = pricing.if_object();

  // The rates are kept even when the provider reported the amount itself, so they still separate
  // groups and appear in the row.
  if (pricing_object != nullptr) {
    request.input_rate = valid_money(pricing_object->if_contains("inputPerMillion"));
    request.output_rate = valid_money(pricing_object->if_contains("outputPerMillion"));
    if (const bj::value* name = pricing_object->if_contains("modelName")) request.model_name = *name;
    if (const bj::value* conditional = pricing_object->if_contains("conditional"); conditional && conditional->is_bool())
      request.conditional = conditional->get_bool();
  }
  const bj::object* monetary_object = monetary.if_object();
  const bj::value* provider_estimated = monetary_object ? monetary_object->if_contains("estimated") : nullptr;
  // Only an explicit false marks the amount as the provider's own; a missing, true or non-boolean
  // member leads to the rates. If the amountUsd of a reported cost is unusable, the request stays
  // unpriced and the rates are not tried.
  if (provider_estimated != nullptr && provider_estimated->is_bool() && !provider_estimated->get_bool()) {
    request.basis = kProviderReportedBasis;
    request.amount = valid_money(monetary_object->if_contains("amountUsd"));
  } else {
    // The basis tells whether a pricing object was recorded, not whether it led to a price: with
    // one rate missing or a count not reported, the request keeps the recorded-rate basis without
    // an amount.
    request.basis = pricing_object != nullptr ? kRecordedRateBasis : kRateUnavailableBasis;
    if (input_known >= 1 && output_known >= 1 && request.input_rate && request.output_rate) {
      // With 200000 input tokens at 3 and 50000 output tokens at 15, this is (600000 + 750000) /
      // 1000000 = 1.35. The counts become doubles before multiplying, so large ones cannot
      // overflow an integer.
      request.amount = (static_cast<double>(request.input) * *request.input_rate +
                        static_cast<double>(request.output) * *request.output_rate) /
                       1'000'000.0;
    }
  }
  request.rate_date = rate_date_of(pricing_object);
  return request;
}

bj::value rate_value(std::optional<double> rate) { return rate ? bj::value(*rate) : bj::value(nullptr); }

// Requests share a row only when all these values match, so a rate that changes during a day gives
// two rows for the same model. Writing the key as a JSON array quotes the texts, which keeps
// "a","bc" apart from "ab","c", and a missing rate is null and so differs from 0.
std::string group_key(const PricedRequest& request) {
  bj::array key{bj::value(request.date),       bj::value(request.project_id), bj::value(request.provider_id),
                bj::value(request.model_id),   bj::value(request.basis),      rate_value(request.input_rate),
                rate_value(request.output_rate), bj::value(request.rate_date)};
  return common::json::to_string(key);
}

bool is_reference_only(const PricedRequest& request) {
  if (request.basis == kProviderReportedBasis) return false;
  // What the provider programs' subscriptions cost is an API-equivalent reference.
  return common::text::runs_provider_program(request.protocol);
}

void add_request(CostRow& row, const PricedRequest& request) {
  row.input = saturating_add(row.input, request.input);
  row.output = saturating_add(row.output, request.output);
  row.total = saturating_add(row.total, request.total);
  row.requests = saturating_add(row.requests, 1);
  row.estimated = saturating_add(row.estimated, request.estimated);
  // An unpriced request still counts in the tokens and requests but not in `priced`, so a row of
  // three requests with two amounts shows that its cost covers only part of its tokens.
  if (!request.amount) return;
  const double sum = row.amount.value_or(0.0) + *request.amount;
  row.amount = std::isfinite(sum) ? std::optional<double>(sum) : std::nullopt;
  row.priced = saturating_add(row.priced, 1);
}

bj::object row_json(const CostRow& row) {
  const PricedRequest& first = row.first;
  bj::object out;
  out["date"] = first.date;
  out["projectId"] = first.project_id;
  out["projectName"] = first.project_name ? bj::value(*first.project_name) : bj::value(kUnassignedProjectName);
  out["providerId"] = first.provider_id;
  out["providerName"] = first.provider_name;
  out["modelId"] = first.model_id;
  out["modelName"] = first.model_name;
  out["protocol"] = first.protocol;
  out["inputTokens"] = row.input;
  out["outputTokens"] = row.output;
  out["totalTokens"] = row.total;
  out["requests"] = row.requests;
  out["pricedRequests"] = row.priced;
  out["estimatedTokenRequests"] = row.estimated;
  // The amount starts at 0.0, so without the check on `priced` a row with no known price would
  // look free.
  out["amountUsd"] = row.priced == 0 || !row.amount ? bj::value(nullptr) : bj::value(*row.amount);
  out["basis"] = first.basis;
  out["inputPerMillion"] = rate_value(first.input_rate);
  out["outputPerMillion"] = rate_value(first.output_rate);
  out["rateDate"] = first.rate_date;
  out["conditional"] = first.conditional;
  out["referenceOnly"] = row.reference_only;
  return out;
}

}  // namespace usage_cost_detail

void sort_cost_rows(boost::json::array& rows) {
  auto text = [](const boost::json::value& row, std::string_view key) -> std::string_view {
    return common::json::text_member(row, key);
  };
  // Dates in year-month-day form order correctly as text, so 2025-03-02 comes before 2025-03-01.
  // The stable sort leaves rows with the same date and model in the order they came in, which for
  // the report is the order of the group keys.
  std::ranges::stable_sort(rows, [&text](const boost::json::value& a, const boost::json::value& b) {
    const std::string_view date_a = text(a, "date");
    const std::string_view date_b = text(b, "date");
    if (date_a != date_b) return date_a > date_b;
    return text(a, "modelId") < text(b, "modelId");
  });
}

common::Result<boost::json::object> build_usage_cost_report(common::sqlite::Connection& connection,
                                                            std::optional<std::string_view> project_id) {
  namespace d = usage_cost_detail;
  namespace bj = boost::json;
  auto statement = connection.prepare(d::kCostReportSql);
  if (!statement) return common::sqlite::storage_error(statement.error());
  // ?1 occurs twice in the query but is one parameter, so a single bind serves both places.
  auto bound = project_id ? statement->bind(1, *project_id) : statement->bind_null(1);
  if (!bound) return common::sqlite::storage_error(bound.error());

  std::map<std::string, d::CostRow> groups;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return common::sqlite::storage_error(stepped.error());
    if (!*stepped) break;
    auto request = d::read_request(*statement);
    if (!request) return std::unexpected(std::move(request.error()));
    // Leaves an existing row untouched; `created` is true only for the first request of a group.
    auto [slot, created] = groups.try_emplace(d::group_key(*request));
    if (created) {
      slot->second.reference_only = d::is_reference_only(*request);
      slot->second.first = *request;
    }
    // Runs for the first request too. The branch above sets only descriptive values, so each
    // request is counted once.
    d::add_request(slot->second, *request);
  }

  bj::array rows;
  rows.reserve(groups.size());
  for (const auto& [key, row] : groups) rows.emplace_back(d::row_json(row));
  sort_cost_rows(rows);

  bj::object report;
  report["rows"] = std::move(rows);
  report["currency"] = "USD";
  // Goes with 'localtime' in the query: the days are those of the machine's time zone, not UTC, so
  // the two must change together.
  report["dateBasis"] = "desktop-local";
  report["generatedAt"] = now_timestamp_text();
  report["note"] = kCostReportNote;
  return report;
}

// Builds the report inside with_connection, so the connection is used only while the ledger lends
// it out. Without a project id the report covers all projects.
common::Result<boost::json::object> usage_cost_report(UsageLedger& ledger, std::optional<std::string_view> project_id) {
  return ledger.with_connection(
      [project_id](common::sqlite::Connection& connection) { return build_usage_cost_report(connection, project_id); });
}

}  // namespace brackmoor::records
