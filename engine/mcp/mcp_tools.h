// The three tools through which models reach the connected MCP servers
// (mcp_search, mcp_call, mcp_resource), the ranking of the servers' cached
// tools, and the approval hooks of a chat's call and of a desktop action.
#pragma once

#include "app-core/core/tool_provider.h"
#include "mcp/client/manager.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::engine::mcp_unit {

namespace bj = boost::json;

/// The tools' names, in their definitions' order.
inline constexpr std::array<std::string_view, 3> kMcpToolNames = {"mcp_search", "mcp_call", "mcp_resource"};

/// The ranked items of the ready sessions' tools for a query: at most
/// min(max(limit, 1), 8), each redacted for its server.
common::async::Task<mcp::McpResult<bj::array>> search_mcp_tools(mcp::McpManagerPtr manager, std::string query,
                                                                 std::optional<std::string> server_filter,
                                                                 std::size_t limit, mcp::McpRequestContext context);

/// A session's resources or prompts ("kind"), redacted; an empty list
/// without a request when the server did not announce them.
common::async::Task<common::Result<bj::value>> list_server_catalog(mcp::McpManagerPtr manager,
                                                                   mcp::McpSessionPtr session, std::string kind,
                                                                   mcp::McpRequestContext context);

/// Approves a desktop action's connect of its own server, and nothing else.
std::shared_ptr<mcp::McpApprovalHook> desktop_mcp_approval_hook(std::string server_id, core::CancelHandle scope);

/// The tool family over the manager.
class McpToolProvider final : public core::ToolProvider {
 public:
  explicit McpToolProvider(mcp::McpManagerPtr manager) : manager_(std::move(manager)) {}

  bj::array definitions(const core::ToolScope& scope) override;
  common::async::Task<common::Result<core::ToolOutcome>> call(std::string name, bj::value arguments,
                                                              core::ToolCallContext context) override;

 private:
  mcp::McpManagerPtr manager_;
};

}  // namespace brackmoor::engine::mcp_unit
