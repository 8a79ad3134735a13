/*
 * Carries out the host's actions on MCP servers, each a coroutine in kMcpHostMethods that
 * handle_mcp_host_action runs between two cancellation checks. Connecting and browsing a catalog
 * start from the saved entry, which saved_target turns into a request context with its project,
 * cancel token and approval hook. Changing a server takes separate steps: mcp_prepare merges,
 * validates and seals an entry without touching the manager, while mcp_upsert and mcp_remove
 * change what the manager runs. The actions share the manager and the secret store through
 * McpHostState.
 */
#include "engine/mcp/mcp_host_actions.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "engine/mcp/mcp_tools.h"
#include "providers/client/cancel_link.h"

#include <utility>
#include <vector>

namespace brackmoor::engine::mcp_unit {

namespace {

using common::CoreError;
using common::Result;
using common::async::Task;

// search_mcp_tools has a ceiling of 8 of its own, so raising this number alone yields no more
// tools.
constexpr std::size_t kMaxCatalogTools = 8;
constexpr std::size_t kMaxPrivateJsonBytes = 10'000;

std::string id_argument(const bj::object& args) { return std::string(common::json::text_member(args, "id")); }

// The result points into `entries`, so that array must outlive it. Entries that are not objects or
// have no string id are passed over, and the first match wins.
const bj::object* find_entry(const bj::array& entries, std::string_view id) {
  for (const bj::value& entry : entries) {
    if (!entry.is_object()) continue;
    const bj::value* entry_id = entry.get_object().if_contains("id");
    if (entry_id != nullptr && entry_id->is_string() && entry_id->get_string() == id) return &entry.get_object();
  }
  return nullptr;
}

/// A desktop action's saved server: its entry and the action's context (its
/// project, a token linked to the request, the desktop's hook).
struct SavedTarget {
  std::string id;
  bj::object entry;
  // Stays with the target while the context is moved out of it, so the link lives in the action's
  // frame across its awaits.
  providers::CancelLink link;
  mcp::McpRequestContext context;
};

Result<SavedTarget> saved_target(McpHostState& state, const bj::object& args, const core::CancelHandle& scope) {
  std::string id = id_argument(args);
  const bj::array entries = state.saved_entries();
  const bj::object* entry = find_entry(entries, id);
  if (entry == nullptr) return std::unexpected(common::new_user_error("MCP server not found."));
  // Copies the entry, because `entry` points into the local array that goes when this function
  // returns.
  SavedTarget target{.id = id, .entry = *entry, .link = providers::link_cancel_token(scope), .context = {}};
  // For any other scope the project stays unset, and a server whose configuration names a project
  // is then refused by the scope checks.
  if (common::json::text_member(*entry, "scope") == "project") {
    if (auto project = common::json::string_member(*entry, "projectId")) target.context.project_id = std::string(*project);
  }
  target.context.cancel = target.link.token();
  // The hook agrees to nothing but connecting this one server while the scope is live; the id is
  // moved only here, after its last use.
  target.context.approval = desktop_mcp_approval_hook(std::move(id), scope);
  return target;
}

Task<Result<bj::value>> mcp_connect(McpHostState& state, bj::object args, const core::CancelHandle& scope) {
  auto target = saved_target(state, args, scope);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Refers into `target`, which stays in the coroutine's frame; only its context is moved out
  // below.
  const std::string& id = target->id;
  const bj::object* entry = &target->entry;
  mcp::McpRequestContext context = std::move(target->context);
  const bj::value* enabled = entry->if_contains("enabled");
  // A missing or non-boolean "enabled" counts as disabled.
  if (enabled == nullptr || !enabled->is_bool() || !enabled->get_bool()) {
    co_return std::unexpected(common::new_user_error("Enable this MCP server first."));
  }
  auto config = mcp::parse_mcp_server_entry(bj::value(*entry));
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The running configuration is kept when it is the saved one, so a connected server stays connected.
  if (state.manager->configuration(id) != *config) {
    auto installed = co_await state.manager->upsert(std::move(*config));
    if (!installed) co_return std::unexpected(CoreError::service(std::move(installed.error())));
  }
  auto connected = co_await state.manager->connect(id, std::move(context));
  if (!connected) co_return std::unexpected(CoreError::service(std::move(connected.error())));
  co_return bj::value(std::move(*connected));
}

Task<Result<bj::value>> mcp_catalog(McpHostState& state, bj::object args, const core::CancelHandle& scope) {
  auto target = saved_target(state, args, scope);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string& id = target->id;
  mcp::McpRequestContext context = std::move(target->context);
  const std::optional<std::string_view> kind = common::json::string_member(args, "kind");
  if (kind == "tools") {
    // An empty query has no terms, so no tool is filtered out and the first 8 by name come back,
    // as a bare array. The other kinds answer with an object that also holds "truncated".
    auto found = co_await search_mcp_tools(state.manager, "", id, kMaxCatalogTools, std::move(context));
    if (!found) co_return std::unexpected(CoreError::service(std::move(found.error())));
    co_return bj::value(std::move(*found));
  }
  // A missing kind differs from both names and is refused here, so the dereference below has a
  // value.
  if (kind != "resources" && kind != "prompts") co_return std::unexpected(common::new_user_error("Unknown catalog kind."));
  const std::string member(*kind);
  auto session = co_await state.manager->connected_session(id);
  if (!session) co_return std::unexpected(CoreError::service(std::move(session.error())));
  if ((*session)->config.project_id && (*session)->config.project_id != context.project_id) {
    co_return std::unexpected(CoreError::service("MCP server is outside the active project scope."));
  }
  co_return co_await list_server_catalog(state.manager, *session, member, std::move(context));
}

// Works out the entry to save for a new or edited server and returns it; nothing is stored or
// started here. `existing` is the entry being edited, absent or null for a new one, and `value`
// holds the changed members.
Task<Result<bj::value>> mcp_prepare(McpHostState& state, bj::object args, const core::CancelHandle&) {
  std::vector<std::string> projects;
  if (const bj::value* listed = args.if_contains("projects"); listed != nullptr && listed->is_array()) {
    for (const bj::value& project : listed->get_array()) {
      if (project.is_string()) projects.emplace_back(project.get_string());
    }
  }
  const bj::value value = common::json::member_or_null(args, "value");
  const bj::value* existing = args.if_contains("existing");
  if (existing != nullptr && existing->is_null()) existing = nullptr;
  std::optional<mcp::McpServerConfig> existing_config;
  if (existing != nullptr) {
    auto parsed = mcp::parse_mcp_server_entry(*existing);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    existing_config = std::move(*parsed);
  }
  if (!value.is_object()) co_return std::unexpected(common::new_user_error("Supply an MCP configuration."));
  // The merge is one level deep: {"name":"a","enabled":true} with {"name":"b"} gives
  // {"name":"b","enabled":true}, while a nested object in `value` replaces the old one whole.
  bj::object merged = existing != nullptr && existing->is_object() ? existing->get_object() : bj::object();
  for (const auto& member : value.get_object()) merged[member.key()] = member.value();
  auto settings = mcp::parse_mcp_server_settings(merged);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  std::string id;
  // An id in `value` overwrites the existing one in the merge, so this comparison is what catches
  // an attempt to change it. A new server may not bring an id of its own.
  if (settings->id) {
    if (!existing_config) co_return std::unexpected(CoreError::service("MCP server was not found."));
    if (*settings->id != existing_config->id) co_return std::unexpected(CoreError::service("MCP server ID cannot be changed."));
    id = *settings->id;
  } else {
    id = existing_config ? existing_config->id : common::text::new_uuid_v4();
  }
  mcp::PrivateConfig secret;
  if (existing_config) {
    auto opened = co_await state.secrets->open(existing_config->id, existing_config->encrypted_key);
    // The opened secrets must also agree with the summary in the entry; otherwise the edit stops,
    // rather than sealing a mix of old and new parts.
    if (!opened || !mcp::matches_summary(*opened, *existing_config)) {
      co_return std::unexpected(CoreError::service(std::string(mcp::kCredentialsLockedText)));
    }
    secret = std::move(*opened);
  }
  // A part the settings leave out keeps its opened value, so an edit of the name alone does not
  // lose the credentials.
  if (settings->args) secret.args = *settings->args;
  if (settings->env) secret.env = *settings->env;
  if (settings->headers) secret.headers = *settings->headers;
  // The sealed part keeps only its transport's members.
  if (settings->transport == mcp::TransportKind::Http) {
    secret.args.clear();
    secret.env.clear();
  } else {
    secret.headers.clear();
  }
  // With no project list in the arguments, every project-scoped configuration is refused.
  if (settings->project_id && std::ranges::find(projects, *settings->project_id) == projects.end()) {
    co_return std::unexpected(CoreError::service("Choose a valid project scope."));
  }
  auto config = mcp::validate_mcp_server_config(*settings, id, secret, settings->project_id);
  if (!config) co_return std::unexpected(CoreError::service(std::move(config.error())));
  // Must come before sealing, which moves `secret` away. The limit counts the JSON bytes of args,
  // env and headers together, before encryption.
  if (mcp::private_config_json(secret).size() > kMaxPrivateJsonBytes) {
    co_return std::unexpected(CoreError::service("Combined MCP private configuration must be under 10 KB."));
  }
  auto sealed = co_await state.secrets->seal(id, std::move(secret));
  if (!sealed) co_return std::unexpected(CoreError::service(std::move(sealed.error())));
  // Validation worked on the open secret, so the sealed form is filled in last, just before the
  // entry is written out.
  config->encrypted_key = std::move(*sealed);
  co_return bj::value(mcp::write_mcp_server_entry(*config));
}

Task<Result<bj::value>> mcp_upsert(McpHostState& state, bj::object args, const core::CancelHandle&) {
  auto config = mcp::parse_mcp_server_entry(bj::value(args));
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto status = co_await state.manager->upsert(std::move(*config));
  if (!status) co_return std::unexpected(CoreError::service(std::move(status.error())));
  co_return bj::value(std::move(*status));
}

Task<Result<bj::value>> mcp_status(McpHostState& state, bj::object, const core::CancelHandle&) {
  co_return bj::value(co_await state.manager->statuses());
}

Task<Result<bj::value>> mcp_disconnect(McpHostState& state, bj::object args, const core::CancelHandle&) {
  co_await state.manager->disconnect(id_argument(args));
  co_return bj::value(true);
}

Task<Result<bj::value>> mcp_remove(McpHostState& state, bj::object args, const core::CancelHandle&) {
  auto removed = co_await state.manager->remove(id_argument(args));
  if (!removed) co_return std::unexpected(CoreError::service(std::move(removed.error())));
  co_return bj::value(true);
}

}  // namespace

// The entries live for the whole program, so a reference to one stays valid while its work is
// suspended. Adding an action also means changing the size here and in the header.
const std::array<McpHostMethod, 7> kMcpHostMethods = {{
    {.name = "mcp-status", .internal = false, .work = mcp_status},
    {.name = "mcp-connect", .internal = false, .work = mcp_connect},
    {.name = "mcp-disconnect", .internal = false, .work = mcp_disconnect},
    {.name = "mcp-catalog", .internal = false, .work = mcp_catalog},
    {.name = "core:mcp-prepare", .internal = true, .work = mcp_prepare},
    {.name = "core:mcp-upsert", .internal = true, .work = mcp_upsert},
    {.name = "core:mcp-remove", .internal = true, .work = mcp_remove},
}};

// Holds `state` and `scope` by value, because the work receives references to both and may suspend
// many times.
Task<Result<bj::value>> handle_mcp_host_action(std::shared_ptr<McpHostState> state, const McpHostMethod& method,
                                               bj::object args, core::CancelHandle scope) {
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  auto answer = co_await method.work(*state, std::move(args), scope);
  // A failure keeps its own error even if the request was cancelled meanwhile. A success that
  // comes after cancellation is replaced by the cancellation error, though changes already made in
  // the manager remain.
  if (!answer) co_return answer;
  if (auto live = core::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  co_return answer;
}

}  // namespace brackmoor::engine::mcp_unit
