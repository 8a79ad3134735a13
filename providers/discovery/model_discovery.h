// Which models one provider connection offers, asked in the provider's own
// way: the model directory for the official OpenRouter connection, the
// provider programs (Codex, Devin, Claude Code) started and asked once, or
// the model lists of HTTP model services; each model then described by the
// catalogue. Also the model directory's refresh from the public list.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "providers/api/provider_turn.h"
#include "providers/catalog/model_catalog_store.h"
#include "providers/client/provider_request.h"
#include "providers/client/request_headers.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::providers {

inline constexpr std::string_view kDiscoveryTimedOutText = "Model discovery timed out. Try again or enter a model ID manually.";
inline constexpr std::string_view kNoModelsReturnedText =
    "Connected, but no models were returned. Load a model or enter its ID manually.";
inline constexpr std::string_view kInvalidProviderModeText = "Invalid provider mode.";
inline constexpr std::string_view kDevinDiscoveryFailedText =
    "Could not discover Devin models. Run devin auth login first. ";
inline constexpr std::string_view kDevinInvalidListText = "Devin returned an invalid model list.";

inline constexpr std::chrono::seconds kDiscoveryLimit{120};
inline constexpr std::chrono::seconds kDiscoveryRequestLimit{15};
inline constexpr std::size_t kDiscoveryModelLimit = 20'000;
inline constexpr std::size_t kDiscoveryListRequestLimit = 1'000;
inline constexpr std::chrono::seconds kDevinListLimit{25};
inline constexpr std::uint64_t kDevinListOutputLimit = 4'194'304;

/// The stored key of a provider: its text, none, or the keeper's error.
using ProviderKeySource =
    std::function<common::async::Task<common::Result<std::optional<std::string>>>(const Provider& provider)>;

/// What discovery needs of the engine; shared for the engine's life.
struct DiscoveryContext {
  std::shared_ptr<InstalledModelCatalog> catalog;
  ProviderKeySource provider_api_key;
  HttpClient client;
  ModelClientSettings settings;
};

/// One discovery: the provider (a draft, maybe), its program's configured
/// executable ("" counts as none), the request's own key.
struct DiscoveryRequest {
  Provider provider;
  std::optional<std::string> command;
  std::optional<std::string> api_key;
};

/// The discovery itself, one branch, no fallback or retry; `token` stops
/// what it runs. Never an empty list.
common::async::Task<common::Result<std::vector<boost::json::object>>> discover_models(
    std::shared_ptr<const DiscoveryContext> context, DiscoveryRequest request, common::async::CancellationToken token);

/// discover_models under 120 seconds and the caller's scope: a scope that
/// already fired starts nothing; one that fires meanwhile ends it Cancelled
/// with its reason ("Cancelled." without one). The linked token is
/// cancelled on every way out.
common::async::Task<common::Result<std::vector<boost::json::object>>> discover_models_cancellable(
    std::shared_ptr<const DiscoveryContext> context, DiscoveryRequest request, common::async::CancellationToken scope);

/// Fetches the public model list (15 s, 16 MiB), applies it to the
/// catalogue and, only then, writes its compact text as the cache on the
/// blocking pool. A refresh already running makes this one answer the
/// current count without a request.
common::async::Task<common::Result<std::uint64_t>> refresh_model_directory(
    std::shared_ptr<InstalledModelCatalog> catalog, HttpClient client, std::filesystem::path data_dir,
    common::async::BlockingPool& blocking_pool);

/// Writes `text` as model-directory-cache.json through an exclusive
/// "model-directory-{uuid}.tmp": flushed, renamed, the folder flushed; a
/// failure removes the temporary file and is not reported.
void write_directory_cache(const std::filesystem::path& data_dir, std::string_view text);

}  // namespace brackmoor::providers
