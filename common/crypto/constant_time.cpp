/*
 * Compares byte spans or texts of equal length through OpenSSL's CRYPTO_memcmp.
 */
#include "common/crypto/crypto.h"

#include <openssl/crypto.h>

namespace brackmoor::common::crypto {

bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before data() is used.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brackmoor::common::crypto
