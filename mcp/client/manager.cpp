/*
 * Keeps the table of configured MCP servers, opens and ends their sessions and reports the state
 * of each as JSON. A connect passes its checks and the approval, opens the secrets and the
 * transport, registers a session that is not yet ready and then runs the handshake; a failure
 * takes the session out again and records its error. Configurations, sessions and errors are
 * separate tables joined by server id, each with its own lock. The sessions' lock has a single
 * permit, so a method that holds it must release it before it calls another that takes it, such as
 * status.
 */
#include "mcp/client/manager.h"

#include "common/async/timeouts.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <ranges>
#include <utility>

namespace brackmoor::mcp {

namespace {

using common::async::Task;

// disconnect waits for a close while it holds the sessions' lock, so without a bound a stuck
// transport would block listings and connects of the other servers too.
constexpr auto kCloseBound = std::chrono::seconds(2);
constexpr std::size_t kServerNameCharacters = 120;
constexpr std::size_t kServerVersionCharacters = 80;

constexpr const char* kNotFoundText = "MCP server was not found.";
constexpr const char* kConnectingText = "MCP server is already connecting.";
constexpr const char* kOutOfScopeText = "MCP server is outside the active project scope.";

class RefuseAll final : public McpApprovalHook {
 public:
  Task<bool> approve(McpApprovalRequest /*request*/, common::async::CancellationToken /*token*/) override {
    co_return false;
  }
};

bj::array texts(const std::vector<std::string>& values) {
  bj::array array;
  for (const auto& value : values) array.emplace_back(value);
  return array;
}

// An absent text becomes null and keeps its key, so a status has the same fields for every server.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

/// Ends a session: not ready, its requests cancelled, its client closed within the bound.
Task<void> end_session(McpSessionPtr session) {
  // Readiness goes first, so whoever still holds the session sees it as not connected while the
  // close runs. The pointer is held by value, which keeps the session alive after it has left the
  // table.
  session->ready.store(false);
  session->cancel.cancel();
  (void)co_await common::async::with_timeout(session->transport->close(), kCloseBound);
}

}  // namespace

std::shared_ptr<McpApprovalHook> refuse_all_approval_hook() { return std::make_shared<RefuseAll>(); }

// The environment is captured once, here: later changes to the process environment do not reach
// the transports this manager opens.
McpManager::McpManager(std::shared_ptr<McpSecretStore> secrets, std::shared_ptr<McpApprovalHook> default_hook)
    : secrets_(std::move(secrets)),
      default_hook_(std::move(default_hook)),
      environment_(std::make_shared<const EnvironmentSnapshot>(snapshot_process_environment())) {}

McpResult<std::shared_ptr<McpManager>> McpManager::create(std::vector<McpServerConfig> configs,
                                                          std::shared_ptr<McpSecretStore> secrets,
                                                          std::shared_ptr<McpApprovalHook> default_hook) {
  // Exactly 32 configurations are accepted, 33 are refused before the table is built.
  if (configs.size() > kMaxServers) return std::unexpected(std::string("Too many MCP servers."));
  std::map<std::string, McpServerConfig, std::less<>> table;
  for (auto& config : configs) {
    // The key is a copy because the configuration keeps its id when it moves into the table.
    std::string id = config.id;
    if (!table.emplace(std::move(id), std::move(config)).second) {
      return std::unexpected(std::string("Duplicate MCP server ID."));
    }
  }
  auto manager = std::make_shared<McpManager>(std::move(secrets), std::move(default_hook));
  *manager->configs_.lock() = std::move(table);
  return manager;
}

std::map<std::string, McpServerConfig, std::less<>> McpManager::configurations() const { return *configs_.lock(); }

// Returns a copy, so the caller can use it across a suspension without holding the table's lock; a
// later upsert does not change it.
std::optional<McpServerConfig> McpManager::configuration(std::string_view id) const {
  auto configs = configs_.lock();
  auto found = configs->find(id);
  if (found == configs->end()) return std::nullopt;
  return found->second;
}

// The copied pointers keep their sessions alive after the permit is gone, even if one is
// disconnected in the meantime.
Task<std::vector<McpSessionPtr>> McpManager::sessions() {
  auto permit = co_await sessions_lock_.acquire();
  std::vector<McpSessionPtr> copy;
  copy.reserve(sessions_.size());
  for (const auto& entry : sessions_) copy.push_back(entry.second);
  co_return copy;
}

// A text replaces the server's last error; no text removes the entry, after which the state can no
// longer be "error".
void McpManager::set_error(const std::string& id, std::optional<std::string> text) {
  auto errors = errors_.lock();
  if (text) {
    (*errors)[id] = std::move(*text);
  } else {
    errors->erase(id);
  }
}

// statuses calls this with the sessions' and the errors' locks held, which keeps both raw pointers
// valid for the length of the call.
bj::object McpManager::build_status(const McpServerConfig& config, const McpSession* session,
                                    const std::string* error) const {
  std::size_t tools = 0;
  bj::value capabilities;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  // A listing does not wait for a session's writer: it answers without
  // what is being written.
  if (session != nullptr) {
    // If a writer holds the lock, the count stays 0 for this listing; capabilities and identity
    // likewise stay null.
    if (auto held = session->tools.try_lock()) tools = (**held)->size();
    if (auto held = session->capabilities.try_lock()) capabilities = **held;
    if (auto held = session->identity.try_lock()) {
      server_name = (*held)->name;
      server_version = (*held)->version;
    }
  }
  // The first match decides: a disabled server reads "disabled" even with a session, and a session
  // outranks a recorded error. An enabled server whose handshake is still running is thus
  // "connecting", and "error" appears only once the session is gone.
  std::string_view state;
  if (!config.enabled) {
    state = "disabled";
  } else if (session != nullptr) {
    state = session->ready.load() ? "connected" : "connecting";
  } else {
    state = error != nullptr ? "error" : "disconnected";
  }
  bj::object status;
  status["id"] = config.id;
  status["name"] = config.name;
  status["enabled"] = config.enabled;
  status["transport"] = transport_text(config.transport);
  status["timeoutMs"] = config.timeout_ms;
  status["state"] = state;
  status["tools"] = tools;
  status["resources"] = mcp_capability_enabled(capabilities, "resources");
  status["prompts"] = mcp_capability_enabled(capabilities, "prompts");
  status["serverName"] = optional_text(server_name);
  status["serverVersion"] = optional_text(server_version);
  status["toolCatalogTruncated"] = session != nullptr && session->catalog_truncated.load();
  // Filled whatever the state is; a server without a recorded error gets an empty string, not
  // null.
  status["error"] = error != nullptr ? *error : std::string();
  status["endpoint"] = optional_text(config.url);
  status["command"] = optional_text(config.command);
  // Arguments are reported as a count, environment and headers as lists of keys; the session's
  // private configuration is not read for a status.
  status["argumentCount"] = config.argument_count;
  status["envKeys"] = texts(config.env_keys);
  status["envAllowlist"] = texts(config.env_allowlist);
  status["headerKeys"] = texts(config.header_keys);
  return status;
}

Task<bj::array> McpManager::statuses() {
  // Copied before the wait for the permit, so the table's lock is not held across a suspension. A
  // server added during that wait is missing from this listing.
  auto configs = configurations();
  auto permit = co_await sessions_lock_.acquire();
  bj::array list;
  // Taken after the permit and with no co_await behind it, so this lock is never held while the
  // coroutine is suspended.
  auto errors = errors_.lock();
  // The table is ordered by the ids' bytes, a shorter id before a longer one it begins.
  for (const auto& [id, config] : configs) {
    auto session = sessions_.find(id);
    auto error = errors->find(id);
    list.emplace_back(build_status(config, session == sessions_.end() ? nullptr : session->second.get(),
                                   error == errors->end() ? nullptr : &error->second));
  }
  co_return list;
}

// Builds the whole listing and picks one entry from it. It needs the sessions' permit through
// statuses, so a caller that still holds the permit would wait for itself.
Task<McpResult<bj::object>> McpManager::status(std::string id) {
  bj::array list = co_await statuses();
  for (auto& status : list) {
    if (status.as_object().at("id").as_string() == id) co_return std::move(status.as_object());
  }
  co_return std::unexpected(std::string(kNotFoundText));
}

Task<McpResult<bj::object>> McpManager::upsert(McpServerConfig config) {
  const std::string id = config.id;
  // Replacing a known id is allowed at 32 servers; only a new id counts against the limit.
  auto full = [&](const ConfigTable& configs) { return !configs.contains(id) && configs.size() >= kMaxServers; };
  if (full(*configs_.lock())) co_return std::unexpected(std::string("MCP server limit reached."));
  // A running session holds its own copy of the old configuration and would not notice the new
  // one, so it is ended before the replacement.
  co_await disconnect(id);
  {
    auto configs = configs_.lock();
    // Checked again because disconnect suspends: with 31 servers, two upserts of new ids can both
    // pass the first check, but the second to arrive here finds 32 and is refused.
    if (full(*configs)) co_return std::unexpected(std::string("MCP server limit reached."));
    configs->insert_or_assign(id, std::move(config));
  }
  // disconnect has cleared the error already, but a connect it interrupted may have recorded one
  // since.
  set_error(id, std::nullopt);
  co_return co_await status(id);
}

Task<McpResult<void>> McpManager::remove(std::string id) {
  co_await disconnect(id);
  std::optional<McpServerConfig> removed;
  {
    // The scope ends the lock before the secret store is awaited. The entry is moved out first,
    // since its encrypted key is still needed once it has been erased.
    auto configs = configs_.lock();
    if (auto found = configs->find(id); found != configs->end()) {
      removed = std::move(found->second);
      configs->erase(found);
    }
  }
  set_error(id, std::nullopt);
  // Removing an unknown id succeeds without asking the secret store.
  if (!removed) co_return McpResult<void>{};
  co_return co_await secrets_->forget(id, removed->encrypted_key);
}

Task<void> McpManager::disconnect(std::string id) {
  {
    // The permit is kept until the old session has closed, so a new connect to the same id waits
    // at its first table check and cannot overlap with the old transport.
    auto permit = co_await sessions_lock_.acquire();
    auto found = sessions_.find(id);
    if (found != sessions_.end()) {
      McpSessionPtr session = std::move(found->second);
      sessions_.erase(found);
      co_await end_session(std::move(session));
    }
  }
  // Runs without a session too, which turns a server in state "error" back to "disconnected".
  set_error(id, std::nullopt);
}

Task<void> McpManager::disconnect_all() {
  // The ids are gathered first because disconnect takes the single permit itself. Servers are
  // closed one after the other, so three that hang take about six seconds; a session added after
  // the gathering stays open.
  std::vector<std::string> ids;
  {
    auto permit = co_await sessions_lock_.acquire();
    for (const auto& entry : sessions_) ids.push_back(entry.first);
  }
  for (auto& id : ids) co_await disconnect(std::move(id));
}

Task<McpResult<bj::object>> McpManager::connect(std::string id, McpRequestContext context) {
  auto found = configuration(id);
  if (!found) co_return std::unexpected(std::string(kNotFoundText));
  McpServerConfig config = std::move(*found);
  // A configuration without a project serves every caller. One bound to "p1" refuses a context for
  // "p2" and also a context that names no project.
  if (config.project_id && context.project_id != config.project_id) co_return std::unexpected(std::string(kOutOfScopeText));
  if (!config.enabled) co_return std::unexpected(std::string("Enable this MCP server before connecting it."));
  {
    auto permit = co_await sessions_lock_.acquire();
    if (auto session = sessions_.find(id); session != sessions_.end()) {
      // A ready session makes the connect a plain status query; one that is not ready belongs to
      // another connect still at work.
      if (!session->second->ready.load()) co_return std::unexpected(std::string(kConnectingText));
      permit.release();
      co_return co_await status(id);
    }
  }
  common::async::CancellationToken token = context.cancel ? *context.cancel : common::async::CancellationToken();
  // Put back into the context so that the handshake requests get the same token as the approval,
  // also when the caller gave none.
  context.cancel = token;
  // Approval comes before the secrets are opened and the transport is started. No lock is held
  // during the wait, so other servers stay usable.
  if (auto approved = co_await request_approval(config, token, context, std::nullopt, McpOperationKind::Connect);
      !approved) {
    co_return std::unexpected(std::move(approved.error()));
  }
  // The approval may have taken long, and the caller may have cancelled in the meantime.
  if (token.is_cancelled()) co_return std::unexpected(std::string("MCP request cancelled."));
  auto opened = co_await secrets_->open(config.id, config.encrypted_key);
  if (!opened || !matches_summary(*opened, config)) co_return std::unexpected(std::string(kCredentialsLockedText));
  auto executor = co_await boost::asio::this_coro::executor;
  auto transport = open_transport_(executor, config, *opened, *environment_);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto session = std::make_shared<McpSession>();
  session->transport = std::move(*transport);
  session->config = config;
  session->private_config = std::move(*opened);
  {
    auto permit = co_await sessions_lock_.acquire();
    // Another connect can have registered the id during the approval. The later one closes the
    // transport it has just opened, releasing the permit first so that nobody waits for that
    // close.
    if (sessions_.contains(id)) {
      permit.release();
      co_await session->transport->close();
      co_return std::unexpected(std::string(kConnectingText));
    }
    // Registered before the handshake: listings show "connecting", a second connect is turned
    // away, and disconnect can find the session and cancel it.
    sessions_.emplace(id, session);
  }
  set_error(id, std::nullopt);
  auto connected = co_await finish_connect(session, context);
  if (connected) co_return connected;
  {
    auto permit = co_await sessions_lock_.acquire();
    // Compared by pointer, since a disconnect may have removed this session and a newer connect
    // may have put another under the same id, which must stay.
    if (auto current = sessions_.find(id); current != sessions_.end() && current->second == session) {
      sessions_.erase(current);
    }
  }
  session->ready.store(false);
  session->cancel.cancel();
  co_await session->transport->close();
  // The kept text goes through the session's redactor, because listings repeat it until the error
  // is cleared.
  set_error(id, redactor(*session).clipped(connected.error()));
  co_return connected;
}

// Runs the handshake in protocol order: initialize, the checks of the answer, the initialized
// notification, then the first tool listing. connect calls it without the permit, which the status
// at the end needs, and does the cleanup when it returns an error.
Task<McpResult<bj::object>> McpManager::finish_connect(McpSessionPtr session, McpRequestContext context) {
  bj::object client_info;
  client_info["name"] = client_name_;
  client_info["version"] = client_version_;
  bj::object params;
  params["protocolVersion"] = "2025-11-25";
  params["capabilities"] = bj::object();
  params["clientInfo"] = std::move(client_info);
  auto result = co_await send_request(session, "initialize", std::move(params), context);
  if (!result) co_return std::unexpected(std::move(result.error()));
  const bj::object* fields = result->if_object();
  // An answer that is not an object ends in the same error as a missing version, so fields is not
  // null from the next check on.
  const bj::value* version = fields != nullptr ? fields->if_contains("protocolVersion") : nullptr;
  if (version == nullptr || !version->is_string()) co_return std::unexpected(std::string("MCP server omitted its protocol version."));
  // The server may answer with another version than the one offered, as long as this client
  // supports it.
  if (!is_supported_mcp_protocol_version(version->get_string())) {
    co_return std::unexpected(std::string("MCP server selected an unsupported protocol version."));
  }
  *session->protocol_version.lock() = std::string(version->get_string());
  {
    const bj::value* capabilities = fields->if_contains("capabilities");
    *session->capabilities.lock() = capabilities != nullptr ? *capabilities : bj::value(bj::object());
  }
  {
    // The identity is optional: a missing or wrongly typed field stays null in the status and does
    // not fail the handshake. Name and version are clipped to 120 and 80 characters.
    const bj::value* info = fields->if_contains("serverInfo");
    const bj::object* identity = info != nullptr ? info->if_object() : nullptr;
    std::optional<std::string> name;
    std::optional<std::string> server_version;
    if (identity != nullptr) {
      if (const bj::value* text = identity->if_contains("name"); text != nullptr && text->is_string()) {
        name = clip_mcp_text(text->get_string(), kServerNameCharacters);
      }
      if (const bj::value* text = identity->if_contains("version"); text != nullptr && text->is_string()) {
        server_version = clip_mcp_text(text->get_string(), kServerVersionCharacters);
      }
    }
    *session->identity.lock() = McpServerIdentity{std::move(name), std::move(server_version)};
  }
  if (auto sent = co_await send_notification(session, "notifications/initialized", bj::object(), context); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // Set before the listing, so the server already reads "connected" while its tools load. If the
  // listing fails, connect sets it back to false.
  session->ready.store(true);
  if (auto listed = co_await refresh_tools(session, context); !listed) co_return std::unexpected(std::move(listed.error()));
  // Started only after the first listing has succeeded; the flag is passed as a shared pointer, so
  // the transport can hold it independently of the session.
  session->transport->start_event_stream(session->tools_stale);
  co_return co_await status(session->config.id);
}

}  // namespace brackmoor::mcp
