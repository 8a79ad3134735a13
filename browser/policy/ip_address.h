// IP addresses as the policy judges them: the literal of a URL's host or an
// answer of the resolver, its canonical form and its class.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// An IPv4 or IPv6 address, bytes in network order. Light on purpose: the
/// policy's headers carry no socket headers; a caller that connects makes
/// its endpoint from `bytes()`.
class IpAddress {
 public:
  /// The IPv4 address of four bytes.
  static IpAddress v4(const std::array<std::uint8_t, 4>& bytes);
  /// The IPv6 address of sixteen bytes.
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  /// Whether it is an IPv4 address.
  bool is_v4() const { return v4_; }
  /// 4 for IPv4, 6 for IPv6.
  std::uint8_t family() const { return v4_ ? 4 : 6; }
  /// Its 4 or 16 bytes.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), v4_ ? 4u : 16u}; }
  /// Dotted decimal for IPv4, the RFC 5952 text for IPv6 (no brackets).
  std::string text() const;

  /// Same family and same bytes.
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  IpAddress() = default;
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

/// The address a normalised host names when it is an IP literal: four
/// decimal parts (as the URL parser writes every IPv4 form) or IPv6 text;
/// none for any other host.
std::optional<IpAddress> parse_ip_address(std::string_view host);

/// The IPv4 address an IPv6 address stands for: the IPv4-mapped form
/// ::ffff:a.b.c.d and the IPv4-compatible form ::a.b.c.d (but :: and ::1)
/// become a.b.c.d; every other address comes back unchanged.
IpAddress canonical_address(const IpAddress& address);

/// Whether the address is global unicast: IPv4 outside the fifteen special
/// blocks, IPv6 inside 2000::/3 outside its six special blocks. An IPv6
/// form of an IPv4 address is judged as that IPv4 address.
bool is_permitted_address(const IpAddress& address);

/// Whether the address is loopback: IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_address(const IpAddress& address);

}  // namespace brackmoor::browser
