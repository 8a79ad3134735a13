// SHA-1 through OpenSSL, for Git-compatible object ids only.
#include <openssl/evp.h>

#include "common/crypto/crypto.h"
#include "common/errors/internal_failure.h"

namespace brackmoor::common::crypto {
namespace sha1_detail {

using Sha1Digest = std::array<std::uint8_t, 20>;

struct Sha1CtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One explicit fetch for the process instead of an implicit one per hash.
const EVP_MD* sha1_md() {
  // The static is set once, even with several threads calling, and kept for the life of the
  // process. A failed fetch stays null, so later calls fail too.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  if (md == nullptr) fail_internal("SHA-1 is not available from OpenSSL");
  return md;
}

// The OpenSSL digest calls return 1 on success; step names the failing call in the message.
void check_sha1(int ok, const char* step) {
  if (ok != 1) fail_internal(std::string("SHA-1 failed at ") + step);
}

}  // namespace sha1_detail

using sha1_detail::check_sha1;
using sha1_detail::sha1_md;
using sha1_detail::Sha1Digest;

struct Sha1::State {
  // EVP_MD_CTX_new gives null when it fails, which the constructor checks before first use.
  std::unique_ptr<EVP_MD_CTX, sha1_detail::Sha1CtxDeleter> ctx{EVP_MD_CTX_new()};
};

Sha1::Sha1() : state_(std::make_unique<State>()) {
  if (!state_->ctx) fail_internal("out of memory for a SHA-1 context");
  check_sha1(EVP_DigestInit_ex2(state_->ctx.get(), sha1_md(), nullptr), "init");
}

Sha1::~Sha1() = default;

void Sha1::update(std::string_view bytes) {
  check_sha1(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()), "update");
}

Sha1Digest Sha1::finish() {
  Sha1Digest digest{};
  unsigned int length = 0;
  // Final closes the context: it takes no more data until it is set up again.
  check_sha1(EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length), "final");
  if (length != digest.size()) fail_internal("SHA-1 gave a digest of the wrong length");
  // This new init is what lets update follow finish on the same hasher.
  check_sha1(EVP_DigestInit_ex2(state_->ctx.get(), sha1_md(), nullptr), "init");
  return digest;
}

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest digest{};
  unsigned int length = 0;
  // EVP_Digest does init, update and final in one call, so no Sha1 object is needed.
  check_sha1(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha1_md(), nullptr),
             "digest");
  return digest;
}

}  // namespace brackmoor::common::crypto
