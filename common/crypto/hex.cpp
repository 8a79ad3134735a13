/*
 * Writes bytes as hex text by looking up each half byte in a digit table.
 */
#include "common/crypto/crypto.h"

namespace brackmoor::common::crypto {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0x5c gives indexes 5 and 12.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace brackmoor::common::crypto
