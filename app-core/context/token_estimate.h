// The token estimate every context budget uses: bytes of UTF-8 text, or of a
// value's compact JSON text, divided by 3 and rounded up.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brackmoor::core {

namespace bj = boost::json;

/// The tokens of `bytes` bytes of text.
constexpr std::uint64_t tokens_of_bytes(std::size_t bytes) { return (static_cast<std::uint64_t>(bytes) + 2) / 3; }

/// The tokens of a text.
constexpr std::uint64_t estimate_text_tokens(std::string_view text) { return tokens_of_bytes(text.size()); }

/// A JSON text counts its raw bytes, any other value the bytes of its
/// compact JSON text. Never fails.
std::uint64_t estimate_value_tokens(const bj::value& value);

/// The bytes a single byte of text takes inside a JSON string literal.
constexpr std::size_t escaped_byte_size(unsigned char byte) {
  switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return byte < 0x20 ? 6 : 1;
  }
}
/// The bytes of `text` as a JSON string literal, quotes included.
std::size_t escaped_bytes(std::string_view text);

/// The bytes of the compact JSON text of `value`.
std::size_t written_bytes(const bj::value& value);
/// The bytes of the compact JSON text of an array of these values.
std::size_t written_bytes(std::span<const bj::value> values);
/// The bytes of the compact JSON text of `array`, measured as one array.
std::size_t written_bytes(const bj::array& array);
/// The bytes of the compact JSON text of an array of these objects.
std::size_t written_bytes(std::span<const bj::object> objects);

}  // namespace brackmoor::core
