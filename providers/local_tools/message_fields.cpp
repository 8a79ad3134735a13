/*
 * Reads members of chat messages, taking a missing or mistyped role as no match, and builds
 * messages that own their text.
 */
#include "providers/local_tools/message_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::providers {

const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key) {
  // One static null backs every miss, so that reference stays valid; a found member lives only as
  // long as `value`.
  static const boost::json::value kNoMember;
  const boost::json::value* found = find_member(value, key);
  return found != nullptr ? *found : kNoMember;
}

bool has_role(const boost::json::value& message, std::string_view role) {
  const boost::json::value* found = find_member(message, "role");
  // `get_string` checks no kind, so `is_string` must run first.
  return found != nullptr && found->is_string() && found->get_string() == role;
}

bool has_tool_result_message(const boost::json::array& messages) {
  for (const boost::json::value& message : messages) {
    if (has_role(message, "tool")) return true;
  }
  return false;
}

boost::json::object text_message(std::string_view role, std::string_view content) {
  boost::json::object message;
  message["role"] = role;
  message["content"] = content;
  return message;
}

}  // namespace brackmoor::providers
