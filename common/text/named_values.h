// A value looked up by its name in a fixed table of names and values: where
// a name arrives as text, it is turned into the value once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace brackmoor::common::text {

template <class Value, std::size_t N>
using NamedValues = std::array<std::pair<std::string_view, Value>, N>;

/// The value of that name, byte for byte; none for another.
template <class Value, std::size_t N>
constexpr std::optional<Value> value_named(const NamedValues<Value, N>& table, std::string_view name) {
  for (const auto& [key, value] : table) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace brackmoor::common::text
