// The project MCP bridge's method layer: the answer to one JSON-RPC message
// ("ping", "initialize", "tools/list", "tools/call", "prompts/list",
// "prompts/get") and the builders of every response's form. It keeps no
// session and writes nothing of the bridge state.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/mcp_bridge/bridge_state.h"
#include "providers/native/native_records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// The name the bridge gives itself, in "initialize" and in the
/// configuration file.
inline constexpr std::string_view kBridgeServerName = "brackmoor-project-work";
/// Largest JSON text of a tool's value that "tools/call" returns.
inline constexpr std::size_t kBridgeResultLimit = 1'048'576;

/// The response to one message (a JSON-RPC request, its "jsonrpc" and
/// "method" already checked), or nothing for a notification. Its only wait
/// is the tool call of "tools/call", which gets `token`.
common::async::Task<std::optional<boost::json::object>> handle_bridge_message(const ProjectMcpBridgeState& state,
                                                                              const boost::json::object& message,
                                                                              common::async::CancellationToken token);

/// {"jsonrpc": "2.0", "id", "result"}.
boost::json::object bridge_result_response(const boost::json::value& id, boost::json::value result);
/// {"jsonrpc": "2.0", "id", "error": {"code", "message"}}.
boost::json::object bridge_error_response(const boost::json::value& id, std::int64_t code, std::string_view message);
/// A success response whose result is a tool result with "isError" true and
/// the text {"error": failure}.
boost::json::object bridge_tool_error_result(const boost::json::value& id, std::string_view failure);
/// The "tools/list" entries: "name", "description", "inputSchema", in order.
boost::json::array bridge_tool_entries(const std::vector<ToolDefinition>& tools);

}  // namespace brackmoor::providers
