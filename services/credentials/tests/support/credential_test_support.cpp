/*
 * Builds deterministic keys and legacy values for the credential tests. Legacy values are made by
 * sealing with protect_value and rearranging the parts, so they depend on the current layout.
 */
#include "services/credentials/tests/support/credential_test_support.h"

#include "common/crypto/crypto.h"

namespace brackmoor::services::testing {

std::vector<std::uint8_t> key_bytes(std::uint8_t first, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The cast wraps past 255: starting at 250, the seventh byte is 0.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

CredentialKeyHandle make_key(std::uint8_t first) {
  // value() throws if the key is refused.
  return new_credential_key(common::crypto::SecretBytes(key_bytes(first))).value();
}

CredentialKeyHandle absent_key() { return new_credential_key(std::nullopt).value(); }

// A view, not a copy: `text` must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// `legacy_key` must be present, because protect_value refuses an absent one.
std::vector<std::uint8_t> legacy_value(const CredentialKey& legacy_key, std::string_view plaintext) {
  const auto envelope = protect_value(legacy_key, bytes_of(plaintext)).value();
  const std::span<const std::uint8_t> e(envelope);
  std::vector<std::uint8_t> out(kLegacyPrefix.begin(), kLegacyPrefix.end());
  // Offsets in the current envelope: nonce at 4, tag at 16, ciphertext from 32.
  const auto nonce = e.subspan(4, kEnvelopeNonceSize);
  const auto tag = e.subspan(16, kEnvelopeTagSize);
  const auto ciphertext = e.subspan(kEnvelopeOverhead);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The tag moves behind the ciphertext here.
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

}  // namespace brackmoor::services::testing
