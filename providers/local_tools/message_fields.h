// Lenient reading and plain building of the chat-completions messages and
// tool definitions the protocol handles: a member of the wrong type reads
// as missing, never as an error.
#pragma once

#include "providers/api/json_fields.h"

#include <boost/json/fwd.hpp>

#include <string_view>

namespace brackmoor::providers {

/// The member `key` of `value`, or a JSON null when there is none.
const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key);

/// True when `message`'s "role" is the text `role`.
bool has_role(const boost::json::value& message, std::string_view role);
/// True when a message has the role "tool": a tool already ran in this turn.
bool has_tool_result_message(const boost::json::array& messages);

/// {"role": role, "content": content}.
boost::json::object text_message(std::string_view role, std::string_view content);

}  // namespace brackmoor::providers
