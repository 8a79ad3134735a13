// The key of credential values stored in the legacy ("os_crypt") format: its
// protected form is read from the data folder's "Local State" and the
// helper's legacy-key mode unprotects it. On Linux the helper always
// refuses, so this only ever fails, with texts that keep the values.
#pragma once

#include "common/crypto/crypto.h"
#include "engine/native_helpers/native_helpers.h"
#include "services/credentials/credential_access.h"

namespace brackmoor::engine::native_helpers_unit {

inline constexpr const char* kInvalidLegacyMetadataText = "Invalid legacy credential metadata.";
inline constexpr const char* kLegacyKeyNotFoundText =
    "The original Windows credential key was not found. The encrypted values are retained.";
inline constexpr const char* kUnlockOriginalKeyringText =
    "Unlock the original OS keyring to restore saved credentials. Their encrypted values are retained.";
inline constexpr const char* kInvalidProtectedKeyText = "Invalid protected key data.";
inline constexpr const char* kLegacyKeyUnavailableText = "The original credential key is unavailable.";
/// The largest "Local State" file that is read.
inline constexpr std::uint64_t kLocalStateLimit = 64'000;

/// Reads the protected key from "Local State" (opened without following a
/// link, a regular file of at most 64,000 bytes) and has the helper
/// unprotect it under a fresh scope. Every copy of the key's text is wiped.
/// Without a "Local State" it asks to unlock the original keyring.
common::async::Task<common::Result<common::crypto::SecretBytes>> read_legacy_key(NativeHelpersHandle helpers);

/// The credential service's source of the legacy key: read_legacy_key over `helpers`.
services::LegacyKeySource legacy_key_source(NativeHelpersHandle helpers);

}  // namespace brackmoor::engine::native_helpers_unit
