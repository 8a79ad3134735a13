// Lenient readers of members of provider JSON.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// Whether `text` is the constant `expected`: its known length lets the
/// compare be inlined, for the keys and types a stream looks at every line.
template <std::size_t N>
bool is_constant_text(std::string_view text, const char (&expected)[N]) {
  return text.size() == N - 1 && std::memcmp(text.data(), expected, N - 1) == 0;
}

/// The member `key` of `value` when `value` is an object holding one; else null.
const boost::json::value* find_member(const boost::json::value& value, std::string_view key);
/// The member `key` of `value` when it is a text; else the empty text.
std::string_view member_text(const boost::json::value& value, std::string_view key);

/// null false; a boolean itself; a number true unless zero; a text true
/// unless empty; arrays and objects true.
bool json_truthy(const boost::json::value& value);
/// The member's text when `value` is an object whose member `key` is a text;
/// otherwise empty.
std::string json_str_field(const boost::json::value& value, std::string_view key);
/// A non-negative integer; a whole, non-negative number below 9e18; a text
/// that, trimmed, is an optional "+" and decimal digits within 64 bits.
/// Anything else gives none.
std::optional<std::uint64_t> json_u64(const boost::json::value& value);
/// The index of a tool-call key "block:" + optional "+" + decimal digits
/// within 64 bits (an anthropic content block); none for any other key.
std::optional<std::uint64_t> parse_block_id(std::string_view key);

/// A number (integer or floating point) above 0, at most 2^53 - 1 and
/// without a fractional part; anything else gives none.
std::optional<std::uint64_t> positive_whole_number(const boost::json::value& value);

}  // namespace brackmoor::providers
