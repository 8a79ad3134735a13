/*
 * Encodes and decodes bytes through 256-entry lookup tables built at compile time. The tables
 * build on one another, so a character added to the query set also reaches the special-query, path
 * and userinfo sets, but not the fragment set. Encoding appends to the caller's string, while
 * decoding returns a new one.
 */
#include "common/url/percent_encoding.h"

#include <array>

namespace brackmoor::common::url {
namespace percent_encoding_detail {

using ByteSet = std::array<bool, 256>;

constexpr ByteSet with(ByteSet set, std::string_view added) {
  for (const char c : added) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet c0_control_set() {
  ByteSet set{};
  for (unsigned b = 0; b < 0x20; ++b) set[b] = true;
  for (unsigned b = 0x7F; b < 0x100; ++b) set[b] = true;
  return set;
}

// No set holds "%", so escapes already in the input pass through: "%20" stays "%20" and does not
// become "%2520".
constexpr ByteSet kC0ControlSet = c0_control_set();
constexpr ByteSet kFragmentSet = with(kC0ControlSet, " \"<>`");
constexpr ByteSet kQuerySet = with(kC0ControlSet, " \"#<>");
constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr ByteSet kPathSet = with(kQuerySet, "?`{}");
constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]^|");

constexpr const ByteSet& byte_set(EncodeSet set) {
  switch (set) {
    case EncodeSet::C0Control:
      return kC0ControlSet;
    case EncodeSet::Fragment:
      return kFragmentSet;
    case EncodeSet::Query:
      return kQuerySet;
    case EncodeSet::SpecialQuery:
      return kSpecialQuerySet;
    case EncodeSet::Path:
      return kPathSet;
    case EncodeSet::Userinfo:
      return kUserinfoSet;
  }
  return kUserinfoSet;
}

constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

}  // namespace percent_encoding_detail

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!percent_encoding_detail::byte_set(set)[byte]) {
    out += static_cast<char>(byte);
    return;
  }
  out += '%';
  out += percent_encoding_detail::kUpperHexDigits[byte >> 4];
  out += percent_encoding_detail::kUpperHexDigits[byte & 0x0F];
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  const auto& encoded = percent_encoding_detail::byte_set(set);
  // Start of the run not yet copied. For "a b" in a path, the space flushes "a", adds "%20" and
  // moves this to 2; the append after the loop brings "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!encoded[static_cast<unsigned char>(bytes[i])]) continue;
    out.append(bytes, plain, i - plain);
    append_percent_encoded(out, static_cast<unsigned char>(bytes[i]), set);
    plain = i + 1;
  }
  out.append(bytes, plain, bytes.size() - plain);
}

bool is_ascii_hex_digit(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

unsigned hex_digit_value(int c) {
  // The caller must have checked the digit; the tests rely on ASCII placing digits before upper
  // case and upper case before lower case.
  if (c <= '9') return static_cast<unsigned>(c - '0');
  if (c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return static_cast<unsigned>(c - 'a' + 10);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Skipping both digits keeps decoding to a single pass: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace brackmoor::common::url
