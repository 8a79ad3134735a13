// The native tool families that application start registers, in their fixed
// order, and the registry it hands to the core.
#pragma once

#include "engine/tool_registry.h"

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine {

/// One registration: tool names and the provider that serves them.
struct ToolFamily {
  std::vector<std::string> names;
  std::shared_ptr<core::ToolProvider> provider;
};

/// The providers start-up built, one per family; a family whose service
/// this engine does not run stays empty and registers nothing.
struct NativeToolFamilies {
  /// "project_history", over the local history service.
  std::shared_ptr<core::ToolProvider> project_history;
  /// The file tools, over the data folder.
  std::shared_ptr<core::ToolProvider> files;
  /// The command tools, over the command-job store.
  std::shared_ptr<core::ToolProvider> commands;
  /// The project work board, over the record stores and the command tools.
  std::shared_ptr<core::ToolProvider> project_work;
  /// The MCP tools, over the MCP manager.
  std::shared_ptr<core::ToolProvider> mcp;
  /// "secret_list", over the secret vault service.
  std::shared_ptr<core::ToolProvider> secret_list;
  /// "git_project", over the Git and local history services.
  std::shared_ptr<core::ToolProvider> git;
  /// "secret_action", over the secret action service.
  std::shared_ptr<core::ToolProvider> secret_actions;
  /// The host's own registrations, in its order (none for the desktop host).
  std::vector<ToolFamily> host_families;
  /// The shared browser's tools.
  std::shared_ptr<core::ToolProvider> shared_browser;
  /// Page browsing and the inspector.
  std::shared_ptr<core::ToolProvider> inspector;
};

/// A new registry with the given families registered in the fixed order;
/// the first refused registration's error, which ends application start.
Result<std::shared_ptr<ToolRegistry>> build_native_tool_registry(NativeToolFamilies families);

}  // namespace brackmoor::engine
