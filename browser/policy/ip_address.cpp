/*
 * Parses, canonicalises and classifies addresses by comparing raw bytes with tables of network
 * blocks. `is_permitted_address` reduces its input with `canonical_address` first, so an IPv4
 * address wrapped in IPv6 meets the IPv4 table. The two families work in opposite ways: IPv4 is
 * permitted unless a block matches, while IPv6 must also lie inside 2000::/3.
 */
#include "browser/policy/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace brackmoor::browser {
namespace {

// Only the first `prefix` bits of `network` count; bytes left out of an initialiser are zero.
struct Block {
  std::array<std::uint8_t, 16> network;
  unsigned prefix;
};

// The IPv4 blocks that are not global unicast.
constexpr Block kBlockedV4[] = {
    {{0, 0, 0, 0}, 8},       {{10, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},   {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},  {{172, 16, 0, 0}, 12},   {{192, 0, 0, 0}, 24},    {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24},  {{192, 168, 0, 0}, 16},  {{198, 18, 0, 0}, 15},   {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24},  {{224, 0, 0, 0}, 4},     {{240, 0, 0, 0}, 4},
};

// The blocks inside 2000::/3 that are not global unicast either: loopback
// and unspecified (outside it anyway), IETF protocol assignments,
// documentation, 6to4 and the second documentation block.
constexpr Block kBlockedV6[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{}, 128},
    {{0x20, 0x01}, 23},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x02}, 16},
    {{0x3f, 0xff}, 20},
};

bool in_block(std::span<const std::uint8_t> bytes, const Block& block) {
  unsigned bits = block.prefix;
  for (std::size_t i = 0; i < bytes.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((bytes[i] & mask) != (block.network[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

bool leading_zeros(std::span<const std::uint8_t> bytes, std::size_t count) {
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count),
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress address;
  // The other twelve bytes stay zero, which the defaulted equality needs because it compares all
  // sixteen.
  std::copy(bytes.begin(), bytes.end(), address.bytes_.begin());
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.v4_ = false;
  address.bytes_ = bytes;
  return address;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), out, sizeof out);
  return out;
}

std::optional<IpAddress> parse_ip_address(std::string_view host) {
  // INET6_ADDRSTRLEN counts the terminating null, so a text that long or longer cannot be an
  // address.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(host);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return IpAddress::v6(bytes);
  return std::nullopt;
}

IpAddress canonical_address(const IpAddress& address) {
  if (address.is_v4()) return address;
  const auto bytes = address.bytes();
  const bool mapped = leading_zeros(bytes, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF;
  // ::a.b.c.d, but :: and ::1 are addresses of their own.
  const bool compatible = leading_zeros(bytes, 12) && !(leading_zeros(bytes, 15) && bytes[15] <= 1);
  if (!mapped && !compatible) return address;
  return IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

bool is_permitted_address(const IpAddress& given) {
  const IpAddress address = canonical_address(given);
  const auto bytes = address.bytes();
  if (address.is_v4()) {
    return std::none_of(std::begin(kBlockedV4), std::end(kBlockedV4),
                        [&](const Block& block) { return in_block(bytes, block); });
  }
  // Keeps the top three bits, so first bytes 0x20 to 0x3F pass; fe80::1 gives 0xE0 and is refused.
  if ((bytes[0] & 0xE0) != 0x20) return false;
  return std::none_of(std::begin(kBlockedV6), std::end(kBlockedV6),
                      [&](const Block& block) { return in_block(bytes, block); });
}

bool is_loopback_address(const IpAddress& address) {
  const auto bytes = address.bytes();
  if (address.is_v4()) return bytes[0] == 127;
  return leading_zeros(bytes, 15) && bytes[15] == 1;
}

}  // namespace brackmoor::browser
