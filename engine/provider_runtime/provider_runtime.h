// The engine's provider runtime: what the core asks about models, and every
// model round, over the HTTP model client. Built once at start and shared by
// all running turns; it holds no lock of its own.
#pragma once

#include "app-core/core/provider_runtime.h"
#include "engine/native_providers/native_environment.h"
#include "engine/native_providers/native_turn_runner.h"
#include "providers/http_turn/runtime_services.h"

#include <filesystem>
#include <memory>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::services {
class CredentialReader;
}  // namespace brackmoor::services

namespace brackmoor::engine {

/// Overrides the local inference service's bearer credential when set.
inline constexpr const char* kLocalServiceBearerVariable = "BRACKMOOR_LOCAL_SERVICE_BEARER";
class EngineProviderRuntime final : public core::ProviderRuntime {
 public:
  /// `environment` must not be null. The model catalogue is `http.catalog`.
  /// Provider programs' rounds take their snapshots on `blocking_pool`
  /// (required for them) and run through `drivers`.
  EngineProviderRuntime(std::filesystem::path data_dir, providers::ProviderRuntimeServices http,
                        std::shared_ptr<native_providers_unit::NativeEnvironment> environment,
                        common::async::BlockingPool* blocking_pool = nullptr,
                        native_providers_unit::NativeDrivers drivers = native_providers_unit::default_native_drivers());

  /// The catalogue's details, or the model's own record without a catalogue.
  boost::json::object model_details(const core::Provider& provider, const core::ModelInfo& model) override;
  /// The status of the model directory; that of an empty one while the
  /// engine has no catalogue.
  boost::json::value model_directory() override;
  /// The capacity of the details with the reported capacity applied; never
  /// waits.
  core::Task<core::ModelCapacity> model_capacity(core::Provider provider, core::ModelInfo model,
                                           std::optional<boost::json::value> reported) override;
  /// A provider program's round through the native turn runner for the
  /// protocols "claude-native", "devin-acp" and "codex"; an HTTP round for
  /// every other.
  core::Task<core::Result<core::ModelTurnOutcome>> run_turn(core::ModelTurnRequest request,
                                                std::shared_ptr<core::TurnEventSink> sink,
                                                core::CancelHandle cancel) override;

  /// The HTTP client, the key source, the catalogue and the settings.
  const providers::ProviderRuntimeServices& http() const { return http_; }
  /// The engine's data folder, where provider programs' bridge files go.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  /// The app-lock test, execution settings and reporting skill of provider
  /// program rounds.
  const std::shared_ptr<native_providers_unit::NativeEnvironment>& environment() const { return environment_; }

 private:
  const std::filesystem::path data_dir_;
  const providers::ProviderRuntimeServices http_;
  const std::shared_ptr<native_providers_unit::NativeEnvironment> environment_;
  native_providers_unit::NativeRunner native_;
};

/// The capacity rule over a model's details: the context window (16,000
/// unless positive), the catalogue's input limit, the output limit (a
/// positive whole "catalogOutput" capped at 16,384, else 4,096) and the
/// local runtime reserve.
core::ModelCapacity capacity_from_details(const boost::json::object& details, const providers::Provider& provider);

/// The model client's settings; the local service bearer from
/// kLocalServiceBearerVariable when it is set and not empty.
providers::ModelClientSettings model_client_settings_from_environment();

/// Builds the one HTTP client, the credential source over `keeper` and the
/// settings, and the runtime over them and `catalog`; Service "Could not initialise the
/// HTTP client." when the client cannot be built. The client reads the
/// system's trust store on `blocking_pool`, off the start's path.
core::Result<std::shared_ptr<EngineProviderRuntime>> build_provider_runtime(
    std::filesystem::path data_dir, std::shared_ptr<services::CredentialReader> keeper,
    std::shared_ptr<native_providers_unit::NativeEnvironment> environment, common::async::BlockingPool& blocking_pool,
    std::shared_ptr<providers::ModelCatalog> catalog = nullptr);

}  // namespace brackmoor::engine
