// The MCP client's registration: the three model tools, the seven host
// actions, the restore of the saved servers at start and the end of every
// server's process or session when the app locks and when the engine ends.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"
#include "services/credentials/credential_access.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <functional>

namespace brackmoor::engine::mcp_unit {

namespace bj = boost::json;

/// What the registration needs from the engine.
struct McpUnitParts {
  services::CredentialAccessHandle credentials;
  /// The saved MCP entries of the core, empty while it is not there.
  std::function<bj::array()> saved_entries;
  /// Whether the app lock is engaged.
  std::function<bool()> is_app_locked;
  /// Sends one event to the main window.
  std::function<void(bj::value event)> emit_event;
};

core::Unit make_mcp_unit(McpUnitParts parts);

/// The unit: the MCP servers saved in the workspace, restored once the core is bound.
Task<Result<core::Unit>> open_mcp_unit(const UnitContext& context);

}  // namespace brackmoor::engine::mcp_unit
