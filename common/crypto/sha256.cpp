/*
 * Computes SHA-256 through OpenSSL's EVP interface, either piece by piece with a context owned by
 * each Sha256 object or in one call with a context kept per thread. Both ways share one fetched
 * algorithm and send each OpenSSL result through check. The hex forms are thin layers that pass
 * the raw digest to to_hex.
 */
#include <openssl/evp.h>

#include "common/crypto/crypto.h"
#include "common/errors/internal_failure.h"

namespace brackmoor::common::crypto {
namespace {

using Digest = std::array<std::uint8_t, 32>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One explicit fetch for the process instead of an implicit one per hash.
const EVP_MD* sha256_md() {
  // Initialised once, even under concurrent first calls, and never freed; a null from a failed
  // fetch is kept as well.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail_internal("SHA-256 is not available from OpenSSL");
  return md;
}

void check(int ok, const char* step) {
  if (ok != 1) fail_internal(std::string("SHA-256 failed at ") + step);
}

}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The member initialiser may have left ctx null, so this comes before the init that uses it.
  if (!state_->ctx) fail_internal("out of memory for a SHA-256 context");
  check(EVP_DigestInit_ex2(state_->ctx.get(), sha256_md(), nullptr), "init");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()), "update");
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  check(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()), "update");
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length), "final");
  if (length != digest.size()) fail_internal("SHA-256 gave a digest of the wrong length");
  // Final leaves the context closed; without this init the next update would fail.
  check(EVP_DigestInit_ex2(state_->ctx.get(), sha256_md(), nullptr), "init");
  return digest;
}

std::string Sha256::finish_hex() {
  const Digest digest = finish();
  return to_hex(digest);
}

Digest sha256(std::string_view bytes) {
  // One context for each thread, set up again for each hash: a hash of a
  // short text (a token, a key) then costs no allocation.
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx{EVP_MD_CTX_new()};
  if (!ctx) fail_internal("SHA-256 context could not be made");
  Digest digest{};
  unsigned int length = 0;
  // Init drops whatever the thread's previous hash left in the context, even one that stopped
  // halfway.
  check(EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr), "init");
  check(EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()), "update");
  check(EVP_DigestFinal_ex(ctx.get(), digest.data(), &length), "final");
  if (length != digest.size()) fail_internal("SHA-256 gave a digest of the wrong length");
  return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // Only the pointer type changes here; the bytes are not copied.
  return to_hex(sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::string sha256_hex(std::string_view bytes) {
  // The explicit span selects the overload above, so this does not call itself.
  return sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace brackmoor::common::crypto
