// One model request of a round against an HTTP model API.
#pragma once

#include "providers/api/provider_turn.h"
#include "providers/api/stream_context.h"
#include "providers/http_turn/runtime_services.h"

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

namespace brackmoor::providers {

inline constexpr const char* kInvalidConnectionModeText = "Invalid provider connection mode.";

/// Checks the provider, builds the endpoint, the model hints and the body,
/// reveals the key and runs the exchange; reports the request's usage (when
/// it reached the provider) before the result goes back. A cancelled round
/// ends with Cancelled and the scope's reason; any other failure with Service
/// and the redacted message. `response_format` is the structured-output
/// schema of a local tool-decision attempt, else null.
common::async::Task<common::Result<ProviderTurnResult>> run_http_model_turn(
    const ProviderTurnRequest& request, const ProviderRuntimeServices& services, StreamEventSink sink,
    const boost::json::value* response_format, common::async::CancellationToken cancel);

}  // namespace brackmoor::providers
