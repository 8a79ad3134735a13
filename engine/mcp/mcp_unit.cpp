/*
 * Wires an MCP manager into an engine unit: host methods, a tool family and lifecycle hooks all
 * work on the one manager. open_mcp_unit collects the engine's callbacks into McpUnitParts, and
 * make_mcp_unit captures them in the closures of the unit it returns. The manager starts without
 * servers; the started hook fills it from the saved entries, and the lock and shutdown hooks
 * disconnect them.
 */
#include "engine/mcp/mcp_unit.h"

#include "app-core/core/page_events.h"
#include "app-core/core/pet_access.h"
#include "engine/link/window_events.h"
#include "engine/mcp/mcp_host_actions.h"
#include "engine/mcp/mcp_tools.h"
#include "engine/unit/unit_spec.h"

#include <memory>
#include <utility>

namespace brackmoor::engine::mcp_unit {

namespace {

using common::CoreError;
using common::Result;
using common::Status;
using common::async::Task;

constexpr std::string_view kRepairPrefix = "A saved MCP configuration needs repair: ";

/// Installs every saved entry in order; a broken one is reported (unless locked) and skipped.
Task<Status> restore_saved_servers(std::shared_ptr<McpHostState> state, std::function<bool()> is_app_locked,
                                   std::function<void(bj::value)> emit_event) {
  // The two failures differ in reach: an entry that does not parse costs only itself, while a
  // failed upsert ends the restore with an error, so the entries after it are not installed.
  for (const bj::value& entry : state->saved_entries()) {
    auto config = mcp::parse_mcp_server_entry(entry);
    if (!config) {
      if (!is_app_locked()) {
        bj::object event;
        event["type"] = core::page_event("storage-error");
        event["message"] = std::string(kRepairPrefix) + config.error().text();
        emit_event(bj::value(std::move(event)));
      }
      continue;
    }
    auto installed = co_await state->manager->upsert(std::move(*config));
    if (!installed) co_return std::unexpected(CoreError::service(std::move(installed.error())));
  }
  co_return Status{};
}

Task<Status> end_every_server(mcp::McpManagerPtr manager) {
  co_await manager->disconnect_all();
  co_return Status{};
}

Task<void> end_every_server_quietly(mcp::McpManagerPtr manager) { co_await manager->disconnect_all(); }

// The coroutine holds method as a reference, not a copy, so the row must outlive the call;
// make_mcp_unit passes elements of kMcpHostMethods.
Task<Result<core::HostActionOutcome>> run_host_method(std::shared_ptr<McpHostState> state, const McpHostMethod& method,
                                                      bj::object args, core::HostActionContext context) {
  auto answer = co_await handle_mcp_host_action(std::move(state), method, std::move(args), context.scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return core::HostActionOutcome{.value = std::move(*answer), .effects = {}};
}

}  // namespace

core::Unit make_mcp_unit(McpUnitParts parts) {
  auto secrets = mcp::new_credential_secret_store(parts.credentials);
  // Built empty; the saved servers are restored once the core is bound.
  auto manager = mcp::McpManager::create({}, secrets, mcp::refuse_all_approval_hook()).value();
  // The state and the manager share one secret store, so a part sealed by a host action can be
  // opened by the manager under the same key.
  auto state = std::make_shared<McpHostState>(
      McpHostState{.manager = manager, .secrets = secrets, .saved_entries = std::move(parts.saved_entries)});

  core::Unit unit;
  for (const McpHostMethod& method : kMcpHostMethods) {
    core::HostMethodRow row;
    row.name = method.name;
    if (method.internal) row.reach = core::HostMethodReach::Internal;
    // The host's own lock check answers a locked app, with its text.
    row.gates.lock = core::LockGate::Served;
    // The loop variable is a reference, so &method is the address of the table's own element.
    // Iterating by value would leave the handler with a dangling reference.
    row.handler = [state, &method](bj::object args, core::HostActionContext context) {
      return run_host_method(state, method, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }

  core::ToolFamilyRow family;
  // The traits are tied to kMcpToolNames by index, so reordering that array would move the
  // approval rule to another tool. The search runs without approval; mcp_resource needs it
  // although it only reads.
  family.tools = {core::ToolTraits{.name = std::string(kMcpToolNames[0]), .read_only = true},
                  core::ToolTraits{.name = std::string(kMcpToolNames[1]), .read_only = false, .needs_approval = true},
                  core::ToolTraits{.name = std::string(kMcpToolNames[2]), .read_only = true, .needs_approval = true}};
  family.provider = std::make_shared<McpToolProvider>(manager);
  unit.tool_families.push_back(std::move(family));

  // restore_saved_servers takes its parameters by value, so the running coroutine owns its copies
  // and does not depend on this closure's captures.
  unit.hooks.started = [state, locked = std::move(parts.is_app_locked), emit = std::move(parts.emit_event)] {
    return restore_saved_servers(state, locked, emit);
  };
  unit.hooks.lock = [manager] { return end_every_server(manager); };
  unit.hooks.shutdown = [manager] { return end_every_server_quietly(manager); };
  return unit;
}

Task<Result<core::Unit>> open_mcp_unit(const UnitContext& context) {
  McpUnitParts parts;
  parts.credentials = context.credentials;
  parts.saved_entries = core::saved_mcp_servers(context.core_cell);
  parts.is_app_locked = context.app_lock_probe();
  // The callback keeps its own copy of link because it is called after open_mcp_unit has returned.
  // The result of the send is dropped, so a failed delivery goes unreported.
  parts.emit_event = [link = context.link](bj::value event) {
    (void)emit_window_event(*link, "main", kPageEventChannel, std::move(event), false);
  };
  co_return make_mcp_unit(std::move(parts));
}


std::vector<UnitSpec> mcp_unit_specs() {
  return {{.name = "MCP servers",
           .open = open_mcp_unit,
           // The close sequence disconnects the servers once a pending sign-in stopped.
           .closes_after = {"Codex sign-in"}}};
}

}  // namespace brackmoor::engine::mcp_unit
