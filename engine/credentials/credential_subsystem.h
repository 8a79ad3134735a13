// The stored provider keys as a subsystem: the credentials role over the
// credential keeper, whose session-only keys shutdown clears.
#pragma once

#include "app-core/core/credential_host.h"
#include "engine/subsystem_start.h"

namespace brackmoor::engine::host {

inline constexpr const char* kSessionOnlyKeyLabel = "Session only — unlock your OS keyring to persist API keys";
inline constexpr const char* kProtectedKeyLabel = "OS-protected";

/// Serves the credentials role over the credential keeper.
class CredentialRole final : public core::CredentialHost {
 public:
  CredentialRole(services::CredentialAccessHandle credentials, std::shared_ptr<CredentialChanges> changes)
      : credentials_(std::move(credentials)), changes_(std::move(changes)) {}

  // core::CredentialHost
  bool credential_available(const core::CredentialRecord& record) override;
  std::string key_storage_label() override;
  Task<Result<std::optional<std::string>>> store_credential(std::string owner,
                                                            std::optional<std::string> secret) override;
  void forget_credential(std::string_view owner) override;
  bool provider_key_available(const bj::object& provider) override;

 private:
  services::CredentialAccessHandle credentials_;
  std::shared_ptr<CredentialChanges> changes_;
};

/// The credentials' registration.
core::Subsystem credential_subsystem(const SubsystemStart& start);

}  // namespace brackmoor::engine::host
