// The stored provider keys as a unit: the credentials role over the
// credential keeper, whose session-only keys shutdown clears.
#pragma once

#include "app-core/core/credential_host.h"
#include "common/async/guarded.h"
#include "engine/unit/unit_context.h"

#include <functional>

namespace brackmoor::engine::credentials_unit {

inline constexpr const char* kSessionOnlyKeyLabel = "Session only — unlock your OS keyring to persist API keys";
inline constexpr const char* kProtectedKeyLabel = "OS-protected";

/// Who hears that a stored credential changed (one was stored, or a
/// session-only one forgotten); set once, by the unit that listens. The
/// credentials unit provides it.
class CredentialChanges {
 public:
  void listen(std::function<void()> listener) {
    const auto held = listener_.lock();
    if (!*held) *held = std::move(listener);
  }
  void changed() const {
    const std::function<void()> listener = *listener_.lock();
    if (listener) listener();
  }

 private:
  mutable common::async::Guarded<std::function<void()>> listener_;
};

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

/// The credentials' unit: the role, and the changes it provides.
Task<Result<core::Unit>> open_credential_unit(const UnitContext& context);

}  // namespace brackmoor::engine::credentials_unit
