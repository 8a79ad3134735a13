// Character classes and the canonical decomposition that tokenisers and
// term extractors read text with, from ICU's property tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brackmoor::common::text {

/// The character that starts at byte `pos` of `text` and, in `length`, its
/// UTF-8 length; an ill-formed byte reads as U+FFFD of length 1.
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t& length);

/// True for characters with the Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
/// True for the numeric general categories Nd, Nl and No.
bool is_numeric_category(char32_t c);
/// True for the mark categories Mn, Mc and Me.
bool is_mark(char32_t c);

/// Normalisation Form D (canonical decomposition with canonical ordering),
/// through ICU; ill-formed input sequences become U+FFFD.
std::string to_nfd(std::string_view text);

}  // namespace brackmoor::common::text
