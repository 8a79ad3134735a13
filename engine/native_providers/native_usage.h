// Every request a provider program made in a round, reported to the turn as
// a "usage-record" event, and the driver's outcome as the round's result.
#pragma once

#include "app-core/core/provider_runtime.h"
#include "providers/native/driver_outcome.h"

#include <boost/json/object.hpp>

namespace brackmoor::engine::native_providers_unit {

/// The event of one record: its members, "type": "usage-record", then, when
/// the provider lists the record's model, "referencePricing" (the model's, or
/// null) with "modelName" set when it is an object.
boost::json::object usage_record_event(const providers::NativeUsageRecord& record, const core::Provider& provider);

/// Reports the earlier attempts' records, then the outcome's own, and gives
/// the round's result: the answer; Cancelled (the scope's reason, else the
/// failure's text) when the scope was cancelled or the driver cancelled;
/// Service with the failure's text otherwise.
core::Result<core::ModelTurnOutcome> convert_native_outcome(providers::NativeDriverOutcome outcome,
                                                            core::TurnEventSink& sink,
                                                            const core::CancelHandle& cancel,
                                                            const core::Provider& provider);

}  // namespace brackmoor::engine::native_providers_unit
