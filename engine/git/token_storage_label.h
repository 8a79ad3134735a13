// How the Git token store keeps saved hosting tokens, as the Git state tells
// the user: protected with the key the shell read from the operating
// system's keyring, or only in memory for this session when there is none.
#pragma once

#include "services/credentials/protected_value.h"

#include <string>

namespace brackmoor::engine::git_unit {

inline constexpr const char* kProtectedStorageLabel = "OS-protected";
inline constexpr const char* kSessionOnlyStorageLabel = "Session only \u2014 unlock your OS keyring to save tokens";

/// The label for the engine's credential key: whether it holds a key, and
/// nothing else. Never waits; made afresh at every call.
std::string storage_label(const services::CredentialKey& key);

}  // namespace brackmoor::engine::git_unit
