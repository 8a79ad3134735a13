#include "services/credentials/protected_value.h"

#include "common/text/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <utility>

namespace brackmoor::services {
namespace {

namespace crypto = common::crypto;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// EVP counts lengths in int; longer inputs go through in pieces.
constexpr std::size_t kCipherChunk = INT_MAX / 2;

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// An AES-256-GCM context keyed with `key` and `nonce`, ready to encrypt or
// decrypt; none when the cipher refuses the key.
CipherContext gcm_context(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return nullptr;
  if (key.size() != static_cast<std::size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get()))) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    return nullptr;
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) return nullptr;
  return ctx;
}

// Runs `in` through the cipher into `out` (same length). GCM is a stream
// mode: every update writes exactly as many bytes as it reads.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
  while (!in.empty()) {
    const std::size_t chunk = std::min(in.size(), kCipherChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(chunk)) != 1) return false;
    if (static_cast<std::size_t>(written) != chunk) return false;
    in = in.subspan(chunk);
    out += chunk;
  }
  return true;
}

// Authenticates and decrypts `sealed` (ciphertext followed by its tag) into
// text; none on any failure, with nothing of the output left behind.
std::optional<std::string> open_sealed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> sealed) {
  auto ctx = gcm_context(false, key, nonce);
  if (!ctx) return std::nullopt;
  const auto ciphertext = sealed.first(sealed.size() - kEnvelopeTagSize);
  auto tag = sealed.last(kEnvelopeTagSize);
  std::string plain(ciphertext.size(), '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  bool ok = cipher_update(ctx.get(), ciphertext, out);
  // The tag is only read by the cipher; the const_cast serves its C signature.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                                 const_cast<std::uint8_t*>(tag.data())) == 1;
  int tail = 0;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), out + ciphertext.size(), &tail) == 1 && tail == 0;
  if (!ok) {
    // Unauthenticated output must not outlive the check.
    crypto::wipe_string(plain);
    return std::nullopt;
  }
  return plain;
}

common::Result<std::string> generic_failure() {
  return std::unexpected(common::CoreError::service(std::string(kUnprotectFailedText)));
}

}  // namespace

common::Result<CredentialKeyHandle> new_credential_key(std::optional<crypto::SecretBytes> key) {
  if (key && key->size() != kCredentialKeySize) {
    key->wipe();
    return std::unexpected(common::CoreError::service(std::string(kInvalidCredentialKeyText)));
  }
  return CredentialKeyHandle(new CredentialKey(std::move(key)));
}

common::Result<std::vector<std::uint8_t>> protect_value(const CredentialKey& key,
                                                        std::span<const std::uint8_t> plaintext) {
  if (!key.is_present()) return std::unexpected(common::CoreError::service(std::string(kUnlockToSaveText)));

  std::array<std::uint8_t, kEnvelopeNonceSize> nonce{};
  crypto::random_bytes(nonce);
  auto ctx = gcm_context(true, key.bytes(), nonce);
  if (!ctx) return std::unexpected(common::CoreError::service(std::string(kInvalidCredentialKeyText)));

  // The cipher's output: the ciphertext, then the tag. Wiped on every path.
  std::vector<std::uint8_t> output(plaintext.size() + kEnvelopeTagSize);
  bool ok = cipher_update(ctx.get(), plaintext, output.data());
  int tail = 0;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), output.data() + plaintext.size(), &tail) == 1 && tail == 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEnvelopeTagSize),
                                 output.data() + plaintext.size()) == 1;
  const crypto::SecretBytes output_guard(std::move(output));
  if (!ok) return std::unexpected(common::CoreError::service(std::string(kCredentialEncryptionFailedText)));

  const auto sealed = output_guard.bytes();
  std::vector<std::uint8_t> envelope;
  envelope.reserve(kEnvelopeOverhead + plaintext.size());
  envelope.insert(envelope.end(), kEnvelopeMagic.begin(), kEnvelopeMagic.end());
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  const auto tag = sealed.last(kEnvelopeTagSize);
  envelope.insert(envelope.end(), tag.begin(), tag.end());
  const auto ciphertext = sealed.first(plaintext.size());
  envelope.insert(envelope.end(), ciphertext.begin(), ciphertext.end());
  return envelope;
}

common::Result<std::string> unprotect_value(const CredentialKey& key, std::span<const std::uint8_t> data,
                                            std::optional<std::span<const std::uint8_t>> legacy_key) {
  std::optional<std::string> plain;
  if (starts_with(data, kEnvelopeMagic)) {
    // The length is checked before the key, so a short value never asks for it.
    if (data.size() < kEnvelopeOverhead) return generic_failure();
    if (!key.is_present()) return std::unexpected(common::CoreError::service(std::string(kUnlockKeyringText)));
    const auto nonce = data.subspan(kEnvelopeMagic.size(), kEnvelopeNonceSize);
    const auto tag = data.subspan(kEnvelopeMagic.size() + kEnvelopeNonceSize, kEnvelopeTagSize);
    const auto ciphertext = data.subspan(kEnvelopeOverhead);
    // The cipher wants the tag behind the ciphertext.
    std::vector<std::uint8_t> sealed;
    sealed.reserve(data.size() - kEnvelopeTagSize);
    sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    const crypto::SecretBytes sealed_guard(std::move(sealed));
    plain = open_sealed(key.bytes(), nonce, sealed_guard.bytes());
  } else {
    if (!legacy_key) return std::unexpected(common::CoreError::service(std::string(kUnlockLegacyKeyText)));
    if (data.size() < kLegacyMinimumSize || !starts_with(data, kLegacyPrefix)) return generic_failure();
    if (legacy_key->size() != kCredentialKeySize) return generic_failure();
    const auto nonce = data.subspan(kLegacyPrefix.size(), kEnvelopeNonceSize);
    plain = open_sealed(*legacy_key, nonce, data.subspan(kLegacyPrefix.size() + kEnvelopeNonceSize));
  }
  if (!plain) return generic_failure();
  if (!common::text::is_valid_utf8(*plain)) {
    crypto::wipe_string(*plain);
    return generic_failure();
  }
  return std::move(*plain);
}

}  // namespace brackmoor::services
