// Lenient member reads of the JSON that events, tool arguments and results
// carry: a member that is missing or of another kind reads as the empty
// text, or copies as null.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::core::turn_json {

namespace bj = boost::json;

/// The text a value holds; empty for no value or another kind.
inline std::string_view text_of(const bj::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

/// The member's text; empty when missing or of another kind.
inline std::string_view member_text(const bj::object& object, std::string_view key) {
  return text_of(object.if_contains(key));
}

/// Whether the member is present and a text.
inline bool has_text(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found && found->is_string();
}

/// A copy of the member; null when missing.
inline bj::value member_copy(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found ? *found : bj::value();
}

}  // namespace brackmoor::core::turn_json
