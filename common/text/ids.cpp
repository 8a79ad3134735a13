/*
 * Draws sixteen random bytes from OpenSSL and writes them as a hyphenated version-4 UUID.
 */
#include "common/text/ids.h"

#include <array>
#include <cstdint>

#include <openssl/rand.h>

#include "common/errors/internal_failure.h"

namespace brackmoor::common::text {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fail_internal("the secure random source failed");
  }
  // Only the high half is replaced: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace brackmoor::common::text
