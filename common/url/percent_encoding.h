// The percent-encode sets of web addresses, and percent-encoding and
// -decoding by them. Internal to the URL parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::common::url {

/// The standard's percent-encode sets. Every set holds the C0 controls and
/// every byte above 0x7E, so a character outside ASCII is always written as
/// the percent-encoded bytes of its UTF-8 form.
enum class EncodeSet : std::uint8_t {
  C0Control,     ///< opaque hosts and opaque paths
  Fragment,      ///< fragments
  Query,         ///< queries of other schemes
  SpecialQuery,  ///< queries of special schemes (adds "'")
  Path,          ///< path segments
  Userinfo,      ///< user names and passwords
};

/// Appends `byte` to `out`: as itself, or as "%XX" (upper-case hex) when
/// `set` holds it.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
/// Appends every byte of `bytes` as `append_percent_encoded` does.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);
/// The bytes `text` stands for: every "%" followed by two hex digits becomes
/// that byte; any other "%" stays.
std::string percent_decode(std::string_view text);
/// True for 0-9, A-F and a-f.
bool is_ascii_hex_digit(int c);
/// The value of an ASCII hex digit.
unsigned hex_digit_value(int c);

}  // namespace brackmoor::common::url
