// The MCP host actions: the desktop's "mcp-status", "mcp-connect",
// "mcp-disconnect" and "mcp-catalog", and the core's internal
// "core:mcp-prepare", "core:mcp-upsert" and "core:mcp-remove" through which
// its mutations apply a saved server's changes.
#pragma once

#include "app-core/cancel/cancel.h"
#include "mcp/client/manager.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::engine {

namespace bj = boost::json;

/// The host's MCP services, built once at start.
struct McpHostState {
  mcp::McpManagerPtr manager;
  std::shared_ptr<mcp::McpSecretStore> secrets;
  /// The saved entries in the workspace's order; empty when the core is gone.
  std::function<bj::array()> saved_entries;
};

/// The seven names, in their table's order.
inline constexpr std::string_view kMcpHostMethods[] = {"mcp-status",       "mcp-connect",     "mcp-disconnect",
                                                       "mcp-catalog",      "core:mcp-prepare", "core:mcp-upsert",
                                                       "core:mcp-remove"};

/// Runs one of the seven actions; the scope is the host request's.
common::async::Task<common::Result<bj::value>> handle_mcp_host_action(std::shared_ptr<McpHostState> state,
                                                                      std::string method, bj::object args,
                                                                      core::CancelHandle scope);

}  // namespace brackmoor::engine
