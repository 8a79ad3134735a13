/*
 * Turns a UsageReport into JSON and extends that into the record sent to the turn.
 * emit_usage_record starts from the plain report, adds the type, the purpose and two price members
 * taken from the catalogue, and passes the finished object to the callback.
 */
#include "providers/stream/usage_report.h"

#include "providers/stream/model_catalog.h"

#include <boost/json/array.hpp>

namespace brackmoor::providers {

namespace {
namespace bj = boost::json;
constexpr std::string_view kUsageRecordType = "usage-record";
}  // namespace

bj::value usage_outcome_to_json(Outcome outcome) {
  switch (outcome) {
    case Outcome::Completed: return "completed";
    case Outcome::Failed: return "failed";
    case Outcome::Cancelled: return "cancelled";
  }
  // Reached only when the value matches none of the enumerators, which then reads as a failure.
  return "failed";
}

bj::object usage_report_to_json(const UsageReport& report) {
  bj::object json;
  // Room for the nine fixed members and the two optional ones.
  json.reserve(11);
  json.emplace("requestId", report.request_id);
  json.emplace("providerId", report.provider_id);
  json.emplace("providerName", report.provider_name);
  json.emplace("protocol", report.protocol);
  json.emplace("modelId", report.model_id);
  json.emplace("usage", report.usage);
  json.emplace("estimated", report.estimated);
  json.emplace("usageKind", report.usage_kind);
  json.emplace("outcome", usage_outcome_to_json(report.outcome));
  if (!report.notes.empty()) {
    bj::array notes;
    notes.reserve(report.notes.size());
    for (const std::string& note : report.notes) notes.emplace_back(note);
    json.emplace("notes", std::move(notes));
  }
  if (report.response_id) json.emplace("responseId", *report.response_id);
  return json;
}

void emit_usage_record(const ModelCatalog* catalog, const ProviderTurnRequest& request, const UsageReport& report,
                       const std::function<void(boost::json::value)>& emit) {
  bj::object record = usage_report_to_json(report);
  // Room for the four members added below: type, purpose, referencePricing and monetary.
  record.reserve(record.size() + 4);
  record.insert_or_assign("type", kUsageRecordType);
  record.insert_or_assign("purpose", request.purpose);
  const bj::object details = resolve_model_details(catalog, request.provider, request.model);
  // Stays null when the details have no reference pricing, so the member is present in the record
  // either way.
  bj::value pricing = nullptr;
  if (const bj::value* reference = details.if_contains("referencePricing")) pricing = *reference;
  // Works on a copy, so the model name goes into the record and not into the details. A name that
  // is missing or not a string becomes an empty string.
  if (bj::object* priced = pricing.if_object()) {
    const bj::value* name = details.if_contains("name");
    priced->insert_or_assign("modelName", name != nullptr && name->is_string() ? name->get_string() : bj::string());
  }
  record.insert_or_assign("referencePricing", std::move(pricing));
  record.insert_or_assign("monetary", price_usage(catalog, request.provider, request, report.usage, report.estimated));
  // An empty callback is allowed; the record is then dropped.
  if (emit) emit(std::move(record));
}

}  // namespace brackmoor::providers
