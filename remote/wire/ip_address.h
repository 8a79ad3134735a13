// A peer's or a bind address's IP, version 4 or 6, without a port.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::remote {

struct IpAddress {
  /// false: the first 4 bytes hold an IPv4 address.
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  /// Dotted IPv4 ("127.0.0.1") or IPv6 text without brackets; none otherwise.
  static std::optional<IpAddress> parse(std::string_view text);
  /// Canonical text: dotted IPv4, or RFC 5952 IPv6 without brackets.
  std::string text() const;
  bool is_loopback() const noexcept;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

/// True for 0.0.0.0 exactly, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16,
/// and for ::, ::1, fc00::/7, fe80::/10 and ::ffff:a.b.c.d with a.b.c.d in
/// one of the five IPv4 ranges (not 0.0.0.0).
bool is_private_or_loopback(const IpAddress& address) noexcept;

/// "address:port", an IPv6 address in brackets.
std::string format_socket_address(const IpAddress& address, std::uint16_t port);

struct IpAddressHash {
  std::size_t operator()(const IpAddress& address) const noexcept;
};

}  // namespace brackmoor::remote
