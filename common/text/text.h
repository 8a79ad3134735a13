// Text rules shared by every component: UTF-8 counting and cutting, Unicode
// white space, case mapping and normalisation, and number layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::common::text {

/// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, ≤ U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Counts of a valid UTF-8 text.
std::size_t count_scalars(std::string_view text);
std::size_t count_utf16_units(std::string_view text);

/// The longest prefix of `text` within the bound that ends on a character
/// boundary. `text` must be valid UTF-8.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);
/// A character needing two UTF-16 units is never split.
std::string_view truncate_utf16(std::string_view text, std::size_t max_units);

/// Replaces every ill-formed sequence by U+FFFD.
std::string to_valid_utf8_lossy(std::string_view bytes);

/// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
/// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

/// Full Unicode lower-casing (locale-independent, through ICU).
std::string to_lower(std::string_view text);
/// Normalisation Form C, through ICU.
std::string to_nfc(std::string_view text);
bool is_nfc(std::string_view text);

/// "1,234,567" for 1234567.
std::string group_thousands(std::uint64_t value);

}  // namespace brackmoor::common::text
