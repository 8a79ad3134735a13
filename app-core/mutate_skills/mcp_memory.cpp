// MCP server and memory operations. The MCP service prepares and applies a
// server through host actions; the workspace keeps what it prepared. Memory
// entries (specifics) are changed under the core lock alone.
#include "app-core/mutate_skills/operations.h"

#include "app-core/core/credential_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_base/shared_checks.h"
#include "app-core/mutate_skills/specifics.h"

#include <algorithm>

namespace brackmoor::core::mutations {

namespace {

constexpr const char* kMcpSaveBusyText = "Stop active chats before changing MCP configuration.";
constexpr const char* kMcpDeleteBusyText = "Stop active chats before removing an MCP server.";
constexpr const char* kMemoryNotFoundText = "Memory entry not found.";

/// The entry's "id" member; null when the entry is not an object or lacks it.
const bj::value& entry_id(const bj::value& entry) { return member_of(entry, "id"); }

/// The first stored server whose "id" equals `id` as JSON values.
bj::array::iterator find_server(bj::array& servers, const bj::value& id) {
  return std::find_if(servers.begin(), servers.end(), [&](const bj::value& entry) { return entry_id(entry) == id; });
}

/// The value itself when it is a string, else its "id" when that is a string, else "".
std::string id_of(const bj::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return text_member_of(value, "id");
}

/// Whether the entry's "id" is a string equal to `id`.
bool has_text_id(const bj::value& entry, std::string_view id) {
  const bj::value& member = entry_id(entry);
  return member.is_string() && member.get_string() == id;
}

}  // namespace

Task<Status> mcp_save(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  if (any_chat_running(core)) co_return std::unexpected(CoreError::invalid(kMcpSaveBusyText));

  bj::object prepare_value;
  prepare_value["value"] = value;
  read_workspace(core, [&](const WorkspaceState& workspace) {
    bj::value existing;
    const bj::array& servers = workspace.mcp_servers;
    const bj::value& id = member_of(value, "id");
    auto found =
        std::find_if(servers.begin(), servers.end(), [&](const bj::value& entry) { return entry_id(entry) == id; });
    if (found != servers.end()) existing = *found;
    bj::array projects;
    projects.reserve(workspace.projects.size());
    for (const auto& project : workspace.projects) projects.emplace_back(project_to_value(project));
    prepare_value["existing"] = std::move(existing);
    prepare_value["projects"] = std::move(projects);
  });
  std::string prepare_name = "core:mcp-prepare";
  auto prepared = co_await run_internal_host_action(context.host->role<ActionHost>(), std::move(prepare_name),
                                                    std::move(prepare_value));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  bj::value entry = std::move(prepared->value);

  // The host action takes an object; a prepared entry of another kind goes
  // in as the empty object, and is stored as prepared.
  bj::object upsert_value = entry.is_object() ? entry.get_object() : bj::object();
  std::string upsert_name = "core:mcp-upsert";
  auto applied = co_await run_internal_host_action(context.host->role<ActionHost>(), std::move(upsert_name),
                                                   std::move(upsert_value));
  if (!applied) co_return std::unexpected(std::move(applied.error()));

  with_workspace(core, [&](WorkspaceState& workspace) {
    auto& servers = workspace.mcp_servers;
    auto found = find_server(servers, entry_id(entry));
    if (found != servers.end()) {
      *found = std::move(entry);
    } else {
      servers.push_back(std::move(entry));
    }
  });
  co_return Status{};
}

Task<Status> mcp_delete(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  if (any_chat_running(core)) co_return std::unexpected(CoreError::invalid(kMcpDeleteBusyText));
  const std::string id = id_of(value);

  bj::object remove_value;
  remove_value["id"] = id;
  std::string remove_name = "core:mcp-remove";
  auto removed = co_await run_internal_host_action(context.host->role<ActionHost>(), std::move(remove_name),
                                                   std::move(remove_value));
  if (!removed) co_return std::unexpected(std::move(removed.error()));

  with_workspace(core, [&](WorkspaceState& workspace) {
    auto& servers = workspace.mcp_servers;
    servers.erase(std::remove_if(servers.begin(), servers.end(),
                                 [&](const bj::value& entry) { return has_text_id(entry, id); }),
                  servers.end());
  });
  context.host->role<CredentialHost>().forget_credential("mcp:" + id);
  co_return Status{};
}

Task<Status> memory_save(MutationContext& context, const bj::value& value) {
  auto saved =
      with_workspace(*context.core, [&](WorkspaceState& workspace) { return upsert_specific(workspace, value); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return Status{};
}

Task<Status> memory_delete(MutationContext& context, const bj::value& value) {
  const std::string id = id_of(value);
  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) -> Status {
    auto& specifics = workspace.specifics;
    const auto matches = [&](const bj::value& entry) { return has_text_id(entry, id); };
    if (std::none_of(specifics.begin(), specifics.end(), matches)) {
      return std::unexpected(CoreError::invalid(kMemoryNotFoundText));
    }
    specifics.erase(std::remove_if(specifics.begin(), specifics.end(), matches), specifics.end());
    return Status{};
  });
}

}  // namespace brackmoor::core::mutations
