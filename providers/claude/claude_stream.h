// Reading the Claude Code program's stream-JSON output: every line that is
// not a control message becomes the turn's answer and thinking text, tool
// activities, shown images, model and account notices, and the session id,
// usage and final result the turn keeps. Never fails; what it does not know
// it ignores.
#pragma once

#include "providers/claude/claude_records.h"

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// Reads one parsed output line into `state`, emitting its events to `host`.
void read_claude_stream_message(ClaudeStreamState& state, NativeHost& host, const NativeModelOptions& options,
                                const boost::json::value& message);

/// The one way text reaches the answer: two line feeds before a new block,
/// then the "delta" event carrying `block_id`.
void emit_claude_text_delta(ClaudeStreamState& state, NativeHost& host, const std::string& block_id,
                            std::string_view text);

/// Records a shell call's command and announces the tool once.
void announce_claude_tool_use(ClaudeStreamState& state, NativeHost& host, const boost::json::object& item);

/// The "text" strings of the "text" items, joined without separator.
std::string concat_text_items(const boost::json::array& items);
/// The same strings, listed.
std::vector<std::string> collect_text_items(const boost::json::array& items);

}  // namespace brackmoor::providers
