/*
 * Turns the host part of a URL into its canonical text or an error. parse_host picks the route:
 * bracketed text is parsed as IPv6, the host of a non-special URL is kept opaque and
 * percent-encoded, and the rest is decoded, mapped to ASCII and checked. An ASCII domain whose
 * last label is numeric must then parse as IPv4. Addresses go through a binary form and are
 * written back by the serialisers, so different spellings of one address give the same text. The
 * address parsers signal failure with an empty optional, which parse_host turns into a message.
 */
#include "common/url/host.h"

#include "common/url/idna.h"
#include "common/url/percent_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace brackmoor::common::url {
namespace host_detail {

constexpr std::string_view kIpv6UnclosedText = "unclosed IPv6 address";
constexpr std::string_view kInvalidIpv6Text = "invalid IPv6 address";
constexpr std::string_view kInvalidIpv4Text = "invalid IPv4 address";
constexpr std::string_view kInvalidDomainText = "invalid domain";
constexpr std::string_view kDomainCodePointText = "invalid domain code point";
constexpr std::string_view kHostCodePointText = "invalid host code point";

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

// The IPv6 parser of the standard, on the text between the brackets.
std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Yields -1 past the end, so lookahead needs no bounds checks. The cast to unsigned char keeps a
  // 0xFF byte from looking like that end mark.
  const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" itself takes up one zero piece, and `compress` holds the index just after it, where
    // the pieces to be moved right begin.
    compress = ++piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave the split of the zero pieces ambiguous.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A fifth hex digit is left unread and fails below, where a colon or the end is expected.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + hex_digit_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An IPv4 address in the last two pieces ("::ffff:1.2.3.4").
      if (length == 0) return std::nullopt;
      // The digits were read as hex; step back to read them again as decimal.
      pointer -= length;
      // The four bytes fill two pieces, so index 6 is the last place they can start.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) != '.' || numbers_seen >= 4) return std::nullopt;
          ++pointer;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          // -1 means no digit yet, which tells a lone "0" from the start of "01".
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;  // a leading zero
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon may not end the address. In "1::" the second colon is still there, and the
      // next pass takes it as the compression.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
  // "1::2" the 2 sits at index 2 with `compress` 2 and one swap to do, so it trades places with
  // index 7.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces must be written out; this also refuses empty brackets.
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces, the first longest run of two or more zero pieces
// written as "::".
std::string serialize_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // keeps the earlier of two equal runs.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run only: 1:0:0:0:2:0:0:3 becomes "1::2:0:0:3", since the 2
    // switches the skipping off.
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so one more completes "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x0db8 prints "db8" and 0 prints "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kLowerHexDigits[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The IPv4 number parser: decimal, "0x" hex or leading-zero octal. Values
// above 2^32 are held at 2^32 + 1, which every caller refuses alike.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part, as in "1..2", is a failure, whereas a bare "0x" passes this test and reads as 0
  // once its prefix is gone.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kTooLarge = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_digit_value(c);
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Capping at each digit stops a long digit string from wrapping round to a small, acceptable
    // value.
    value = value >= kTooLarge ? kTooLarge : std::min(value * radix + digit, kTooLarge);
  }
  return value;
}

// Whether the last label (a trailing dot aside) is a number, which makes
// the whole host an IPv4 address or a failure.
bool ends_in_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
  // "09" counts as a number here although it is not valid octal, so parse_host rejects such a host
  // instead of keeping it as a domain.
  if (all_digits) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (const char c : last.substr(2)) {
    if (!is_ascii_hex_digit(c)) return false;
  }
  return true;
}

// The IPv4 parser: one to four parts, the last filling the remaining bytes.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part = input.substr(start, dot == std::string_view::npos ? input.npos : dot - start);
    // Tested before the store below, so a fifth part never writes past `numbers`.
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part covers all bytes the others leave: below 2^32 when alone, 2^24 after one part,
  // 2^8 after three.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  // Earlier parts fill from the top byte down: "1.2.3" is 1 << 24 plus 2 << 16 plus 3, which is
  // 1.2.0.3.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // '%' is refused because parse_host has already percent-decoded the text by the time it asks.
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c >= 0x7F;
}

// Neither decodes the input nor looks for an IPv4 number, so "1.2" stays as written. The whole
// input is checked before any output is built.
std::expected<std::string, UrlError> parse_opaque_host(std::string_view input) {
  for (const char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return url_failure(kHostCodePointText);
  }
  std::string out;
  append_percent_encoded(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace host_detail

std::unexpected<UrlError> url_failure(std::string_view message) {
  return std::unexpected(UrlError{std::string(message)});
}

// Does no decoding or IDNA mapping, so it agrees with parse_host only for a domain already in
// ASCII form.
bool domain_ends_in_number(std::string_view domain) { return host_detail::ends_in_number(domain); }

std::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  using namespace host_detail;
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return url_failure(kIpv6UnclosedText);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return url_failure(kInvalidIpv6Text);
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  // Decoding comes first so that escaped letters are mapped like plain ones. The code point check
  // has to follow it, because "%2F" turns into a '/' only here.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return url_failure(kInvalidDomainText);
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return url_failure(kDomainCodePointText);
  }
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return url_failure(kInvalidIpv4Text);
    return serialize_ipv4(*address);
  }
  return std::move(*ascii);
}

}  // namespace brackmoor::common::url
