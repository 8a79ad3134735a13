// The MCP host actions: the desktop's "mcp-status", "mcp-connect",
// "mcp-disconnect" and "mcp-catalog", and the core's internal
// "core:mcp-prepare", "core:mcp-upsert" and "core:mcp-remove" through which
// its mutations apply a saved server's changes.
#pragma once

#include "app-core/cancel/cancel.h"
#include "mcp/client/manager.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::engine::mcp_unit {

namespace bj = boost::json;

/// The host's MCP services, built once at start.
struct McpHostState {
  mcp::McpManagerPtr manager;
  std::shared_ptr<mcp::McpSecretStore> secrets;
  /// The saved entries in the workspace's order; empty when the core is gone.
  std::function<bj::array()> saved_entries;
};

/// One action's own work; the scope is the host request's.
using McpHostWork = common::async::Task<common::Result<bj::value>> (*)(McpHostState& state, bj::object args,
                                                                       const core::CancelHandle& scope);

/// One of the seven actions.
struct McpHostMethod {
  std::string_view name;
  /// Internal: the core's own ("core:…"), never the window's.
  bool internal = false;
  McpHostWork work = nullptr;
};

/// The seven, in their table's order.
extern const std::array<McpHostMethod, 7> kMcpHostMethods;

/// Runs one of the seven actions, with the scope checked before and after;
/// the scope is the host request's.
common::async::Task<common::Result<bj::value>> handle_mcp_host_action(std::shared_ptr<McpHostState> state,
                                                                      const McpHostMethod& method, bj::object args,
                                                                      core::CancelHandle scope);

}  // namespace brackmoor::engine::mcp_unit
