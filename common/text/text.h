// Text rules shared by every component: UTF-8 counting and cutting, Unicode
// white space, case mapping and normalisation, and number layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::text {

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, ≤ U+10FFFF,
/// no truncated sequences).
bool is_valid_utf8(std::string_view text);

// Counting and cutting expect valid UTF-8; an ill-formed sequence counts as
// the one U+FFFD that `to_valid_utf8_lossy` would put in its place.

/// The number of Unicode scalar values in `text`.
std::size_t count_scalars(std::string_view text);
/// The length of `text` in UTF-16 code units (two for a character above U+FFFF).
std::size_t count_utf16_units(std::string_view text);

/// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
/// character boundary. `text` must be valid UTF-8.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
/// The longest prefix of `text` holding at most `max_scalars` characters.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);
/// The longest prefix of `text` of at most `max_units` UTF-16 units; a
/// character needing two units that does not fit whole is left out.
std::string_view truncate_utf16(std::string_view text, std::size_t max_units);

/// `bytes` with every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view bytes);

/// The length of the well-formed UTF-8 sequence that `text` starts with
/// (1 for ASCII); 0 when `text` is empty or starts ill-formed.
std::size_t utf8_sequence_length(std::string_view text);
/// The characters of `text`, each ill-formed subpart as one U+FFFD.
std::u32string decode_utf8(std::string_view text);
/// Appends the UTF-8 form of code point `c` (at most U+10FFFF): one to four
/// bytes by its size. A surrogate gets its three-byte form, which is not
/// well-formed; callers that decode escapes refuse lone surrogates first.
void append_utf8(std::string& out, char32_t c);

/// True for Unicode letters (the Alphabetic property) and numbers (general
/// categories Nd, Nl and No), through ICU.
bool is_letter_or_number(char32_t c);
/// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
/// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
/// True when `text` is empty or only Unicode white space.
bool is_blank(std::string_view text);
/// True when any character of `text` is Unicode white space.
bool contains_whitespace(std::string_view text);
/// The words of `text` (split at runs of Unicode white space) joined by
/// single spaces, without white space at either end.
std::string collapse_whitespace(std::string_view text);

/// `c` in lower case when it is an ASCII capital; every other byte unchanged.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
/// `text` with its ASCII capitals in lower case (names of protocols: schemes,
/// hosts, header names).
inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
/// Whether `a` and `b` are equal when ASCII case is ignored.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
/// Full Unicode lower-casing (root locale, through ICU); ill-formed input
/// sequences become U+FFFD.
std::string to_lower(std::string_view text);
/// The same into `out`, which it replaces: ASCII text reuses the room `out`
/// already has, so a caller lowering text after text allocates once.
void to_lower_into(std::string& out, std::string_view text);
/// Full Unicode upper-casing (root locale, through ICU): one character may
/// become several ("ß" → "SS"); ill-formed input sequences become U+FFFD.
std::string to_upper(std::string_view text);
/// Normalisation Form C, through ICU; ill-formed input sequences become U+FFFD.
std::string to_nfc(std::string_view text);
/// True when `text` is valid UTF-8 already in Normalisation Form C.
bool is_nfc(std::string_view text);

/// "1,234,567" for 1234567.
std::string group_thousands(std::uint64_t value);
/// `digits` (decimal digits only: no sign, no space) as a number; none when
/// empty, when anything else is in it, or above 2^64 - 1.
std::optional<std::uint64_t> parse_u64(std::string_view digits);

}  // namespace brackmoor::common::text
