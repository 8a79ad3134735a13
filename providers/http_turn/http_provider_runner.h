// A model round on an HTTP provider: the plain path, a native attempt with
// its fall-back, or the local tool-decision protocol.
#pragma once

#include "providers/api/provider_turn.h"
#include "providers/api/stream_context.h"
#include "providers/http_turn/runtime_services.h"

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

namespace brackmoor::providers {

/// Runs one round. Providers on the local tool-decision protocol get a
/// native attempt first unless the model or the marker says otherwise; a
/// server that cannot handle tools, or a model that only printed a call, is
/// retried through the protocol with up to three attempts. A rejected
/// decision is never returned. Events go to `emit`.
common::async::Task<common::Result<ProviderTurnResult>> run_http_provider_turn(
    ProviderTurnRequest request, const ProviderRuntimeServices& services, StreamEventCallback emit,
    common::async::CancellationToken cancel);

}  // namespace brackmoor::providers
