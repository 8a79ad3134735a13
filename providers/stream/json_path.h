// Steps into provider JSON without failing: a missing member, an index past
// the end or a value of another kind gives null.
#pragma once

#include "providers/api/json_fields.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

namespace brackmoor::providers {

/// The member `key` of `value` when it is an object that has it; else null.
inline const boost::json::value* json_step(const boost::json::value* value, std::string_view key) {
  return value != nullptr ? find_member(*value, key) : nullptr;
}

/// The element `index` of `value` when it is an array that long; else null.
inline const boost::json::value* json_step(const boost::json::value* value, int index) {
  if (value == nullptr || index < 0) return nullptr;
  const auto* array = value->if_array();
  const auto at = static_cast<std::size_t>(index);
  return array != nullptr && at < array->size() ? &(*array)[at] : nullptr;
}

inline const boost::json::value* json_step(const boost::json::value* value, const char* key) {
  return json_step(value, std::string_view(key));
}

/// The value a JSON pointer of fixed steps names ("/choices/0/delta" is
/// json_at(event, "choices", 0, "delta")), or null.
template <typename... Steps>
const boost::json::value* json_at(const boost::json::value& value, Steps... steps) {
  const boost::json::value* at = &value;
  ((at = json_step(at, steps)), ...);
  return at;
}

/// The text at `value`, when it is a JSON string; else null.
inline const boost::json::string* json_string_at(const boost::json::value* value) {
  return value != nullptr ? value->if_string() : nullptr;
}

}  // namespace brackmoor::providers
