// Recognising a tool call that a model printed as text instead of making it.
#pragma once

#include <boost/json/fwd.hpp>

#include <string_view>

namespace brackmoor::providers {

/// True when `text` (not trimmed) is one JSON value that names an offered
/// tool ("name", "/function/name" or "action") and carries arguments
/// ("arguments" or "/function/arguments"), or an array holding such a call;
/// a text that is not JSON counts when it holds "<tool_call>".
bool looks_like_tool_call(std::string_view text, const boost::json::array& tools);

/// True when `text`, trimmed, or the trimmed body of one of its fenced JSON
/// blocks looks like a tool call (`looks_like_tool_call`).
bool prints_tool_call(std::string_view text, const boost::json::array& tools);

}  // namespace brackmoor::providers
