// Checking one reply of the local tool-decision protocol. A reply either
// becomes the round's result or is rejected with the text the model is
// shown as feedback; nothing runs for a rejected reply.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// The round's result for a valid decision (protocol "structured"; for a
/// tool action exactly one call with a new id), or the rejection text.
std::expected<ProviderTurnResult, std::string> validate_local_decision(std::string_view reply,
                                                                       const boost::json::array& tools);

/// True when a final answer only promises to start work: at most 700 UTF-16
/// units once trimmed, no "?", no status word, and a promise phrase.
bool is_work_promise(std::string_view response);

/// The offered definition whose "name" is the decision's "arguments"
/// "command" text, trimmed: a function tool asked for as a shell command.
/// Null when there is none.
const boost::json::value* tool_named_by_command(const boost::json::array& tools, const boost::json::value& decision);

}  // namespace brackmoor::providers
