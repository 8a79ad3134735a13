// How much memory the chat's model occupies in a local Ollama service, as
// that service's "/api/ps" listing says.
#pragma once

#include "engine/usage_costs/usage_actions.h"
#include "providers/client/provider_request.h"
#include "providers/http_turn/runtime_services.h"

#include <memory>

namespace brackmoor::engine::usage_costs_unit {

/// The probe over the model client's HTTP client and key source: only a
/// provider of protocol "ollama" and mode "local" is asked, within 2
/// seconds and 2,000,000 bytes; every failure gives null.
ModelMemoryProbe ollama_model_memory_probe(providers::HttpClient client,
                                           std::shared_ptr<providers::ProviderCredentialSource> credentials,
                                           providers::ModelClientSettings settings);

}  // namespace brackmoor::engine::usage_costs_unit
