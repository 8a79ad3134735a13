// What the provider runtime hands to every HTTP model round.
#pragma once

#include "providers/api/provider_turn.h"
#include "providers/client/provider_request.h"
#include "providers/client/request_headers.h"

#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <memory>
#include <optional>
#include <string>

namespace brackmoor::providers {

class ModelCatalog;

/// Where a provider's stored key comes from (the engine's credential keeper).
class ProviderCredentialSource {
 public:
  virtual ~ProviderCredentialSource() = default;
  /// The provider's key in plain text (a fresh copy), none when it has none,
  /// or the keeper's error (a locked app, an undecodable record).
  virtual common::async::Task<common::Result<std::optional<std::string>>> reveal_provider_credential(
      const Provider& provider) = 0;
};

/// Shared by all rounds of the provider runtime.
struct ProviderRuntimeServices {
  /// The one HTTP client of the model client.
  HttpClient client;
  std::shared_ptr<ProviderCredentialSource> credentials;
  /// The model catalogue; none until it exists (details are then the
  /// model's own record and nothing is priced).
  std::shared_ptr<ModelCatalog> catalog;
  ModelClientSettings settings;
};

}  // namespace brackmoor::providers
