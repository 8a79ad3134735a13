// Reading the members of an operation's value where a missing member and a
// null one mean different things.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::core::mutations {

/// The value's member, or none when the value is not an object or lacks it.
inline const boost::json::value* member_ptr(const boost::json::value& value, std::string_view key) {
  const boost::json::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

}  // namespace brackmoor::core::mutations
