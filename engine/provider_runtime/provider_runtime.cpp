/*
 * Answers the core's questions about models and runs its model rounds over one shared set of
 * services. build_provider_runtime gathers the HTTP client, key source, settings and catalogue,
 * and the constructor also fills a native runner from the same data folder and environment.
 * run_turn then picks a path by protocol: a provider program's round goes to that runner with the
 * core's own request, while another round is converted to the client's records, run over HTTP and
 * converted back. The model questions resolve against the shared catalogue, which may be null.
 */
#include "engine/provider_runtime/provider_runtime.h"

#include "engine/native_providers/claude_retry.h"
#include "engine/provider_runtime/provider_credentials.h"
#include "engine/provider_runtime/provider_turn_records.h"
#include "providers/capacity/model_capacity.h"
#include "providers/client/provider_request.h"
#include "providers/http_turn/http_provider_runner.h"
#include "providers/catalog/model_catalog_store.h"
#include "providers/stream/model_catalog.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <utility>

namespace brackmoor::engine {

namespace provider_runtime_local {

namespace bj = boost::json;

/// The status of a model directory that holds nothing: no update, no
/// records, no source.
bj::object empty_directory_status() {
  bj::object status;
  status.reserve(3);
  status.emplace("updatedAt", nullptr);
  status.emplace("records", 0);
  status.emplace("source", nullptr);
  return status;
}

}  // namespace provider_runtime_local

EngineProviderRuntime::EngineProviderRuntime(std::filesystem::path data_dir, providers::ProviderRuntimeServices http,
                                             std::shared_ptr<native_providers_unit::NativeEnvironment> environment,
                                             common::async::BlockingPool* blocking_pool, native_providers_unit::NativeDrivers drivers)
    : data_dir_(std::move(data_dir)), http_(std::move(http)), environment_(std::move(environment)) {
  // The runner is filled from the members, not the parameters: data_dir and environment were moved
  // from in the initialiser list and would be empty here.
  native_.data_dir = data_dir_;
  native_.environment = environment_;
  native_.blocking_pool = blocking_pool;
  native_.drivers = std::move(drivers);
  // The callback holds a bare `this`, so it may be called only while this runtime exists. It gives
  // native rounds the same details the core gets from model_details.
  native_.model_details = [this](const core::Provider& provider, const core::ModelInfo& model) {
    return model_details(provider, model);
  };
  native_.claude_retry_delays = native_providers_unit::default_claude_retry_delays();
}

boost::json::object EngineProviderRuntime::model_details(const core::Provider& provider,
                                                         const core::ModelInfo& model) {
  return providers::resolve_model_details(http_.catalog.get(), to_client_provider(provider), to_client_model(model));
}

boost::json::value EngineProviderRuntime::model_directory() {
  // dynamic_cast of a null pointer gives null, so having no catalogue and having one of another
  // type both end in the empty status below.
  if (const auto* installed = dynamic_cast<const providers::InstalledModelCatalog*>(http_.catalog.get())) {
    return installed->model_directory_snapshot();
  }
  return provider_runtime_local::empty_directory_status();
}

core::Task<core::ModelCapacity> EngineProviderRuntime::model_capacity(core::Provider provider, core::ModelInfo model,
                                                                     std::optional<boost::json::value> reported) {
  const providers::Provider client = to_client_provider(provider);
  boost::json::object details = providers::resolve_model_details(http_.catalog.get(), client, to_client_model(model));
  // A reported value that is not a JSON object counts as no report. The pointer reaches into
  // `reported`, which the coroutine holds by value, so it stays good until the return.
  const boost::json::object* report = reported ? reported->if_object() : nullptr;
  co_return capacity_from_details(providers::model_capacity_details(std::move(details), client, report), client);
}

core::Task<core::Result<core::ModelTurnOutcome>> EngineProviderRuntime::run_turn(
    core::ModelTurnRequest request, std::shared_ptr<core::TurnEventSink> sink, core::CancelHandle cancel) {
  // Decided before anything is moved, because both paths consume the request, the sink and the
  // cancel handle. A native round's result returns without the conversion at the end of this
  // method.
  if (core::runs_provider_program(request.provider.known_protocol())) {
    co_return co_await native_providers_unit::run_native_turn(native_, std::move(request), std::move(sink), std::move(cancel));
  }
  // Every event goes to the turn as it is, the requests' "usage-record"
  // events included.
  providers::StreamEventCallback emit = [sink = std::move(sink)](boost::json::value event) {
    // Without a sink the events are dropped and the round still runs to its result.
    if (sink) sink->emit_event(std::move(event));
  };
  providers::ProviderTurnRequest round = to_provider_turn_request(std::move(request));
  auto result = co_await providers::run_http_provider_turn(std::move(round), http_, std::move(emit), std::move(cancel));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return to_model_turn_outcome(std::move(*result));
}

core::ModelCapacity capacity_from_details(const boost::json::object& details, const providers::Provider& provider) {
  const providers::ModelCapacity computed = providers::compute_model_capacity(details, provider, nullptr);
  core::ModelCapacity capacity;
  capacity.input_limit_known = computed.catalog_input.has_value();
  // The input limit is any number the details give; only a positive one
  // counts as known.
  const boost::json::value* input = details.if_contains("catalogInput");
  // A missing or non-numeric "catalogInput" gives 0. to_number takes integers as well as doubles,
  // so 200000 becomes 200000.0.
  capacity.input_limit = input != nullptr && input->is_number() ? input->to_number<double>() : 0;
  capacity.context_window = computed.context_window;
  capacity.output_limit = computed.max_output_tokens;
  capacity.local_reserve = computed.protocol_reserve_tokens;
  return capacity;
}

providers::ModelClientSettings model_client_settings_from_environment() {
  providers::ModelClientSettings settings;
  const char* bearer = std::getenv(kLocalServiceBearerVariable);
  // A variable that is set but empty is treated as unset, and the settings keep their own default.
  if (bearer != nullptr && *bearer != '\0') settings.local_service_bearer = bearer;
  return settings;
}

core::Result<std::shared_ptr<EngineProviderRuntime>> build_provider_runtime(
    std::filesystem::path data_dir, std::shared_ptr<services::CredentialReader> keeper,
    std::shared_ptr<native_providers_unit::NativeEnvironment> environment, common::async::BlockingPool& blocking_pool,
    std::shared_ptr<providers::ModelCatalog> catalog) {
  common::http::ClientOptions options;
  options.trust_store_reader = &blocking_pool;
  auto client = providers::build_http_client(options);
  // The client's own error is dropped for one fixed text. Returning here leaves the keeper and the
  // catalogue unused, as they are moved only further down.
  if (!client) return std::unexpected(common::CoreError::service(providers::kHttpClientText));
  providers::ProviderRuntimeServices http;
  http.client = std::move(*client);
  http.credentials = std::make_shared<KeeperCredentialSource>(std::move(keeper));
  http.settings = model_client_settings_from_environment();
  http.catalog = std::move(catalog);
  // The runtime keeps the pool's bare address for native rounds, so the pool must outlive it. The
  // drivers are left to the constructor's default.
  return std::make_shared<EngineProviderRuntime>(std::move(data_dir), std::move(http), std::move(environment),
                                                 &blocking_pool);
}

}  // namespace brackmoor::engine
