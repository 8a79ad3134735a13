// The core's model records as the model client takes them, and a round's
// result as the core takes it back.
#pragma once

#include "app-core/core/provider_runtime.h"
#include "providers/api/provider_turn.h"

namespace brackmoor::engine {

/// The provider's texts and its extra members ("encryptedKey",
/// "runtimeContext", ...); its models and program path stay behind.
providers::Provider to_client_provider(const core::Provider& provider);
/// The model's id, efforts and whole JSON form.
providers::ModelInfo to_client_model(const core::ModelInfo& model);
/// The request with its records converted; the system text becomes the
/// instructions. The session reference has no place in an HTTP round.
providers::ProviderTurnRequest to_provider_turn_request(core::ModelTurnRequest request);
/// The round's text, tool calls, tool-protocol marker and message; no
/// session reference.
core::ModelTurnOutcome to_model_turn_outcome(providers::ProviderTurnResult result);

}  // namespace brackmoor::engine
