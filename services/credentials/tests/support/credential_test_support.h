// Shared pieces of the credential tests: keys with known bytes, byte views
// of texts, and legacy "v10" values made from current envelopes (both forms
// use the same cipher, so only the layout differs).
#pragma once

#include "services/credentials/protected_value.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::services::testing {

/// `size` bytes counting up from `first`.
std::vector<std::uint8_t> key_bytes(std::uint8_t first, std::size_t size = kCredentialKeySize);

/// A present master key of 32 known bytes.
CredentialKeyHandle make_key(std::uint8_t first);

/// The absent master key.
CredentialKeyHandle absent_key();

/// The bytes of `text`.
std::span<const std::uint8_t> bytes_of(std::string_view text);

/// `bytes` as a text.
std::string text_of(std::span<const std::uint8_t> bytes);

/// `plaintext` in the legacy form under `legacy_key`:
/// "v10" | nonce | ciphertext | tag.
std::vector<std::uint8_t> legacy_value(const CredentialKey& legacy_key, std::string_view plaintext);

}  // namespace brackmoor::services::testing
