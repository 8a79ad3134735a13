// The host's store of provider keys and other credentials.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// Who owns a stored credential and the stored (protected) text, when any.
struct CredentialRecord {
  std::string owner;
  std::optional<std::string> encrypted_key;
};

/// The credentials as the core reaches them.
class CredentialHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "credentials";

  virtual ~CredentialHost() = default;
  /// Whether the record's credential is held, stored or for this session.
  virtual bool credential_available(const CredentialRecord& record) = 0;
  /// How held keys are kept, as the settings show it.
  virtual std::string key_storage_label() = 0;
  /// Protects the owner's secret (none forgets it): the text to store, none
  /// when nothing is to be stored.
  virtual Task<Result<std::optional<std::string>>> store_credential(std::string owner,
                                                                   std::optional<std::string> secret) = 0;
  /// Drops the owner's session-only credential.
  virtual void forget_credential(std::string_view owner) = 0;
  /// Whether the provider (a provider record's value) has its key held.
  virtual bool provider_key_available(const bj::object& provider) = 0;
};

}  // namespace brackmoor::core
