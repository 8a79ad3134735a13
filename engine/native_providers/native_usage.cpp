/*
 * Reports a round's usage records to the sink and then converts the driver's outcome into the
 * turn's result or error. Failures carry usage as well, so both branches report before they
 * return.
 */
#include "engine/native_providers/native_usage.h"

#include <utility>

namespace brackmoor::engine::native_providers_unit {

namespace native_usage_local {

// Earlier records go first: two of them plus an own record make three events, the own one last.
void report_all(const std::vector<providers::NativeUsageRecord>& earlier,
                const std::optional<providers::NativeUsageRecord>& own, core::TurnEventSink& sink,
                const core::Provider& provider) {
  for (const auto& record : earlier) sink.emit_event(usage_record_event(record, provider));
  if (own) sink.emit_event(usage_record_event(*own, provider));
}

}  // namespace native_usage_local

boost::json::object usage_record_event(const providers::NativeUsageRecord& record, const core::Provider& provider) {
  boost::json::object event = providers::usage_record_json(record);
  event.emplace("type", "usage-record");
  // A model the provider does not list leaves the event without "referencePricing"; a listed model
  // without pricing gets the key with null.
  const core::ModelInfo* model = core::find_provider_model(provider, record.model_id);
  if (model == nullptr) return event;
  const boost::json::value* pricing = model->extra.if_contains("referencePricing");
  // A copy, so adding "modelName" leaves the provider's data unchanged.
  boost::json::value copy = pricing != nullptr ? *pricing : boost::json::value(nullptr);
  if (boost::json::object* rates = copy.if_object()) (*rates)["modelName"] = model->name;
  event.emplace("referencePricing", std::move(copy));
  return event;
}

core::Result<core::ModelTurnOutcome> convert_native_outcome(providers::NativeDriverOutcome outcome,
                                                            core::TurnEventSink& sink,
                                                            const core::CancelHandle& cancel,
                                                            const core::Provider& provider) {
  if (outcome) {
    native_usage_local::report_all(outcome->earlier_usage, outcome->usage, sink, provider);
    core::ModelTurnOutcome result;
    result.text = std::move(outcome->answer);
    return result;
  }
  providers::ProviderError& failure = outcome.error();
  native_usage_local::report_all(failure.earlier_usage, failure.usage, sink, provider);
  // Either sign is enough: a driver error of another kind still counts as cancelled once the turn
  // is.
  if (core::is_cancelled(cancel) || failure.cancelled()) {
    // The turn's own reason takes precedence; the driver's message fills in only when there is
    // none.
    std::optional<std::string> reason = core::cancel_reason(cancel);
    return std::unexpected(common::CoreError::cancelled(reason ? std::move(*reason) : std::move(failure.message)));
  }
  return std::unexpected(common::CoreError::service(std::move(failure.message)));
}

}  // namespace brackmoor::engine::native_providers_unit
