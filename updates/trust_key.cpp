#include "updates/trust_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <climits>
#include <memory>

namespace brackmoor::updates {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

UpdateError invalid_key() {
  return UpdateError::invalid_metadata("invalid pinned Ed25519 SPKI key");
}

}  // namespace

std::expected<Ed25519PublicKey, UpdateError> decode_update_trust_key(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(invalid_key());
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(invalid_key());
  // PEM_read_bio_PUBKEY takes only the "PUBLIC KEY" label and decodes the
  // SubjectPublicKeyInfo inside it.
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(invalid_key());
  }
  Ed25519PublicKey raw{};
  std::size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size()) {
    ERR_clear_error();
    return std::unexpected(invalid_key());
  }
  // OpenSSL accepts any 32 bytes; libsodium refuses small-order and
  // non-canonical points, which could never check a signature safely.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(raw.data()) != 1) {
    return std::unexpected(invalid_key());
  }
  return raw;
}

}  // namespace brackmoor::updates
