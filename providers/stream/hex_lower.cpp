/*
 * Appends bytes to the caller's string as hexadecimal, keeping what it already holds; the text
 * overload forwards to the byte one.
 */
#include "providers/stream/hex_lower.h"

#include <string_view>

namespace brackmoor::providers {

namespace {
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
}  // namespace

void hex_lower(std::span<const std::byte> bytes, std::string& out) {
  out.reserve(out.size() + 2 * bytes.size());
  for (const std::byte byte : bytes) {
    const auto value = std::to_integer<unsigned>(byte);
    // The high half comes first: 0xA3 gives 10 and 3, so "a3".
    out += kLowerHexDigits[value >> 4];
    out += kLowerHexDigits[value & 0x0F];
  }
}

void hex_lower(std::string_view bytes, std::string& out) {
  hex_lower(std::as_bytes(std::span(bytes.data(), bytes.size())), out);
}

}  // namespace brackmoor::providers
