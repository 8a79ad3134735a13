// Lenient readers of members of provider JSON.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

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
/// A number (integer or floating point) above 0, at most 2^53 - 1 and
/// without a fractional part; anything else gives none.
std::optional<std::uint64_t> positive_whole_number(const boost::json::value& value);

}  // namespace brackmoor::providers
