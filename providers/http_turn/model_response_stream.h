// The exchange of one streamed model request: send, read chunk by chunk
// under the request's cancellation and deadline, frame and parse, check the
// end, and assemble the result.
#pragma once

#include "providers/api/stream_context.h"
#include "providers/http_turn/runtime_services.h"
#include "providers/stream/response_assembly.h"

#include "common/async/task.h"

#include <variant>

namespace brackmoor::providers {

/// The completed request, or the failed one with what arrived before.
using ModelStreamResult = std::variant<AssistantTurnResult, FailedTurnResult>;

/// Runs the exchange; every outcome, a refusal before sending included,
/// becomes one of the two results. Dropping it abandons the request.
common::async::Task<ModelStreamResult> stream_model_response(ModelStreamContext context, StreamEventSink sink,
                                                             const ProviderRuntimeServices& services);

}  // namespace brackmoor::providers
