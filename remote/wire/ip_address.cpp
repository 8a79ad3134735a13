// IP address text, classes and socket address text.
#include "remote/wire/ip_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <functional>

namespace brackmoor::remote {
namespace {

// Ten zero bytes and two 0xff bytes; in an address that starts this way, the IPv4 part is bytes 12
// to 15.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped_v4(const IpAddress& address) {
  return address.v6 && std::memcmp(address.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

void append_dotted(std::string& out, const std::uint8_t* four) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) out += '.';
    out += std::to_string(four[i]);
  }
}

// RFC 5952: groups in lower-case hex without leading zeros, the longest run
// of two or more zero groups (the first of equal runs) as "::", and an
// IPv4-mapped address with its last 32 bits in dotted decimal.
std::string v6_text(const IpAddress& address) {
  const std::uint8_t* bytes = address.bytes.data();
  if (is_mapped_v4(address)) {
    std::string out = "::ffff:";
    append_dotted(out, bytes + 12);
    return out;
  }
  std::array<unsigned, 8> groups{};
  // Joins two bytes in network order into one group: 0x20 and 0x01 become 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best_start = 8;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    // Strictly greater, so the first of two equally long runs is kept.
    if (end - i > best_length) {
      best_start = i;
      best_length = end - i;
    }
    i = end;
  }
  // A lone zero group is written as "0". Start 8 is a group index the output loop never reaches,
  // so no "::" appears.
  if (best_length < 2) best_start = 8;
  std::string out;
  char digits[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment supplies the last step. For 2001:db8::1 the run starts at 2 with
      // length 5, so `i` becomes 6 here and 7 next.
      i += best_length - 1;
      continue;
    }
    // After "::" the separator is already there, and adding another would give three colons.
    if (!out.empty() && out.back() != ':') out += ':';
    const auto end = std::to_chars(digits, digits + sizeof digits, groups[i], 16).ptr;
    out.append(digits, end);
  }
  return out;
}

// The mask covers second bytes 16 to 31 after 172: 31 & 0xf0 is 16 and matches, while 32 gives 32
// and does not.
bool v4_in_private_ranges(const std::uint8_t* four) {
  const std::uint8_t a = four[0];
  const std::uint8_t b = four[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168);
}

}  // namespace

// Accepts a bare address only; a port, brackets or an embedded NUL make it return nothing. A colon
// anywhere selects IPv6, since dotted IPv4 text has none.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a C string; the longest IPv6 text is 45 characters.
  char buffer[64];
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress address;
  address.v6 = text.find(':') != std::string_view::npos;
  if (inet_pton(address.v6 ? AF_INET6 : AF_INET, buffer, address.bytes.data()) != 1) return std::nullopt;
  return address;
}

std::string IpAddress::text() const {
  if (v6) return v6_text(*this);
  std::string out;
  append_dotted(out, bytes.data());
  return out;
}

bool IpAddress::is_loopback() const noexcept {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool is_private_or_loopback(const IpAddress& address) noexcept {
  const std::uint8_t* bytes = address.bytes.data();
  if (!address.v6) {
    return v4_in_private_ranges(bytes) || (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0);
  }
  if (is_mapped_v4(address)) return v4_in_private_ranges(bytes + 12);
  if ((bytes[0] & 0xfe) == 0xfc) return true;                      // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] <= 1;  // :: and ::1
}

std::string format_socket_address(const IpAddress& address, std::uint16_t port) {
  std::string out;
  if (address.v6) {
    out += '[';
    out += address.text();
    out += ']';
  } else {
    out = address.text();
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

// Hashes the whole array, including bytes an IPv4 address leaves unused, so equal addresses need
// equal contents there too. The family flips the lowest bit, which separates an IPv4 and an IPv6
// address holding the same bytes.
std::size_t IpAddressHash::operator()(const IpAddress& address) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
  return std::hash<std::string_view>{}(bytes) ^ (address.v6 ? 1u : 0u);
}

}  // namespace brackmoor::remote
