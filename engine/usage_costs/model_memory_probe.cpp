/*
 * Binds an HTTP client, a key source and settings into a callable that looks up one model's memory
 * in a provider's listing. Each call starts its own coroutine, which turns away unsuitable
 * providers, reveals the key, fetches the listing and passes it to model_memory_of. Cancellation
 * travels from the caller's scope through a link into the fetch. A step that cannot go on ends the
 * coroutine with JSON null, so the caller gets no error to handle.
 */
#include "engine/usage_costs/model_memory_probe.h"

#include "app-core/records/provider.h"
#include "engine/provider_runtime/provider_turn_records.h"
#include "providers/api/provider_endpoint.h"
#include "providers/client/cancel_link.h"
#include "providers/client/discovery.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <utility>

namespace brackmoor::engine::usage_costs_unit {

namespace {

constexpr std::uint64_t kListingBytes = 2'000'000;
constexpr auto kListingTime = std::chrono::seconds(2);

// Everything is taken by value because the coroutine suspends: its frame must own the arguments
// after the caller's have gone.
Task<bj::value> probe_model_memory(providers::HttpClient client,
                                   std::shared_ptr<providers::ProviderCredentialSource> credentials,
                                   providers::ModelClientSettings settings, core::Provider provider,
                                   std::string model_id, core::CancelHandle scope) {
  if (provider.protocol != "ollama" || provider.mode != "local") co_return nullptr;
  if (core::is_cancelled(scope)) co_return nullptr;
  // A named local, so that the link lives in the coroutine frame until the fetch that uses its
  // token has ended.
  providers::CancelLink link = providers::link_cancel_token(scope);
  providers::ProviderEndpoint endpoint = providers::new_provider_endpoint(
      provider.id, provider.name, provider.kind, false, providers::WireStyle::Ollama, provider.url);
  auto key = co_await credentials->reveal_provider_credential(to_client_provider(provider));
  if (!key) co_return nullptr;
  providers::ProviderFetchOptions options;
  options.cancellation = link.token();
  options.response_bytes = kListingBytes;
  options.time_limit = kListingTime;
  auto listing = co_await providers::fetch_discovery_json(std::move(client), std::move(endpoint), std::move(*key),
                                                          "/api/ps", std::nullopt, std::move(options),
                                                          std::move(settings));
  if (!listing) co_return nullptr;
  co_return model_memory_of(*listing, model_id);
}

}  // namespace

ModelMemoryProbe ollama_model_memory_probe(providers::HttpClient client,
                                           std::shared_ptr<providers::ProviderCredentialSource> credentials,
                                           providers::ModelClientSettings settings) {
  return [client = std::move(client), credentials = std::move(credentials), settings = std::move(settings)](
             core::Provider provider, std::string model_id, core::CancelHandle scope) {
    // The captures are copied, not moved, so the probe can be called again and a running task does
    // not depend on the callable staying alive.
    return probe_model_memory(client, credentials, settings, std::move(provider), std::move(model_id),
                              std::move(scope));
  };
}

}  // namespace brackmoor::engine::usage_costs_unit
