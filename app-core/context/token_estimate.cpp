/*
 * Computes the size of compact JSON text and turns it into token estimates. Single values are
 * measured by the JSON library; the list overloads add up their elements with brackets and commas,
 * so separate objects cost the same as one array.
 */
#include "app-core/context/token_estimate.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace brackmoor::core {

std::uint64_t estimate_value_tokens(const bj::value& value) {
  // Raw bytes, without quotes or escapes: a, newline, b is 3 bytes and 1 token, where its JSON
  // literal would be 6 bytes and 2 tokens.
  if (const bj::string* text = value.if_string()) return tokens_of_bytes(text->size());
  return tokens_of_bytes(written_bytes(value));
}

std::size_t escaped_bytes(std::string_view text) {
  // Starts with the two quotes.
  std::size_t bytes = 2;
  for (const char c : text) bytes += escaped_byte_size(static_cast<unsigned char>(c));
  return bytes;
}

std::size_t written_bytes(const bj::value& value) {
  // The system's writer has no value it cannot write, so no limit is reached.
  return common::json::measure(value, std::numeric_limits<std::size_t>::max()).value_or(0);
}

std::size_t written_bytes(std::span<const bj::object> objects) {
  // Three objects need 2 brackets and 2 commas. The empty check keeps size() - 1 from wrapping
  // around.
  std::size_t bytes = 2 + (objects.empty() ? 0 : objects.size() - 1);
  for (const bj::object& object : objects) {
    bytes += common::json::measure(object, std::numeric_limits<std::size_t>::max()).value_or(0);
  }
  return bytes;
}

std::size_t written_bytes(std::span<const bj::value> values) {
  // Brackets and the commas between the elements, then each element.
  std::size_t bytes = 2 + (values.empty() ? 0 : values.size() - 1);
  for (const bj::value& element : values) bytes += written_bytes(element);
  return bytes;
}

std::size_t written_bytes(const bj::array& array) {
  return written_bytes(std::span<const bj::value>(array.data(), array.size()));
}

}  // namespace brackmoor::core
