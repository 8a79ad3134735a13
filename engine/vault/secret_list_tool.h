// The model tool "secret_list": the chat's project's saved connections in
// summary form (tags, endpoints and purpose notes, never a secret). It reads
// only public data: no approval and no permit; the app lock is checked
// before and after the vault is obtained, in the blocking task and after it.
#pragma once

#include "app-core/core/tool_provider.h"
#include "common/errors/core_error.h"
#include "services/vault/vault_service.h"

namespace brackmoor::engine::vault_unit {

namespace bj = boost::json;

inline constexpr const char* kSecretListTool = "secret_list";
inline constexpr const char* kInvalidCatalogRequestText = "Invalid Secrets catalog request.";

class SecretListProvider final : public core::ToolProvider {
 public:
  explicit SecretListProvider(services::VaultServiceHandle service) : service_(std::move(service)) {}

  // core::ToolProvider
  /// The one definition, the same for every scope.
  bj::array definitions(const core::ToolScope& scope) override;
  /// The listing object of the call's project, its entries in summary form.
  common::async::Task<common::Result<core::ToolOutcome>> call(std::string name, bj::value arguments,
                                                              core::ToolCallContext context) override;

 private:
  services::VaultServiceHandle service_;
};

}  // namespace brackmoor::engine::vault_unit
