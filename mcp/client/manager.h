// The MCP client's live state: the configured servers, the session of each
// connected or connecting server and the last connection error of each; the
// operations that connect, disconnect, list and replace them; and the
// request layer on a session (requests with their time limits, catalogue
// paging, the cached tool list, approvals).
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/jsonrpc/id.h"
#include "mcp/config/mcp_text.h"
#include "mcp/config/private_config.h"
#include "mcp/config/server_config.h"
#include "mcp/transport/transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::mcp {

/// What an approval is asked for.
enum class McpOperationKind : std::uint8_t { Connect = 0, ToolCall = 1, ResourceRead = 2, PromptGet = 3 };

struct McpApprovalRequest {
  std::string server_id;
  std::string server_name;
  std::optional<std::string> project_id;
  /// The subject (tool name, resource URI, prompt name), at most 512 characters; none for a connection.
  std::optional<std::string> detail;
  McpOperationKind kind = McpOperationKind::Connect;
};

/// Decides whether an operation may go ahead.
class McpApprovalHook {
 public:
  virtual ~McpApprovalHook() = default;
  virtual common::async::Task<bool> approve(McpApprovalRequest request, common::async::CancellationToken token) = 0;
};

/// The hook that refuses everything at once: the manager's default.
std::shared_ptr<McpApprovalHook> refuse_all_approval_hook();

/// What a caller hands a connect or a request.
struct McpRequestContext {
  /// Can only shorten the configured time limit.
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> project_id;
  std::optional<common::async::CancellationToken> cancel;
  std::shared_ptr<McpApprovalHook> approval;
};

/// The name and version a server gave of itself when it was connected.
struct McpServerIdentity {
  std::optional<std::string> name;
  std::optional<std::string> version;
};

/// One connected or connecting server. What its handshake and listings
/// learn is written while requests read it, each value behind its own lock;
/// the locks are taken one at a time, never one inside another.
struct McpSession {
  McpTransportPtr transport;
  McpServerConfig config;
  PrivateConfig private_config;
  std::shared_ptr<std::atomic<bool>> tools_stale = std::make_shared<std::atomic<bool>>(false);
  common::async::CancellationToken cancel;
  /// The ids of the session's requests: numbers from 1.
  common::jsonrpc::IdSequence request_ids{common::jsonrpc::IdScheme::numbers()};
  /// The tools of the last listing, replaced whole: a reader takes the list
  /// and reads it after letting the lock go.
  mutable common::async::Guarded<std::shared_ptr<const bj::array>> tools{std::make_shared<const bj::array>()};
  /// The capabilities of the server's answer to "initialize".
  mutable common::async::Guarded<bj::value> capabilities;
  mutable common::async::Guarded<McpServerIdentity> identity;
  /// The protocol version the server chose, sent with every later request.
  mutable common::async::Guarded<std::string> protocol_version;
  std::atomic<bool> ready{false};
  std::atomic<bool> catalog_truncated{false};
  std::atomic<bool> expired{false};
};

using McpSessionPtr = std::shared_ptr<McpSession>;

/// One listing's items in server order and whether it stopped at a limit.
struct McpCatalog {
  bj::array items;
  bool truncated = false;
};

template <class T>
using McpResult = std::expected<T, std::string>;

class McpManager : public std::enable_shared_from_this<McpManager> {
 public:
  static constexpr std::size_t kMaxServers = 32;

  /// "Too many MCP servers." past 32, "Duplicate MCP server ID." for a repeated id.
  static McpResult<std::shared_ptr<McpManager>> create(std::vector<McpServerConfig> configs,
                                                       std::shared_ptr<McpSecretStore> secrets,
                                                       std::shared_ptr<McpApprovalHook> default_hook);

  McpManager(std::shared_ptr<McpSecretStore> secrets, std::shared_ptr<McpApprovalHook> default_hook);

  const std::string& client_name() const { return client_name_; }
  const std::string& client_version() const { return client_version_; }
  const EnvironmentSnapshot& environment() const { return *environment_; }
  const std::shared_ptr<McpSecretStore>& secrets() const { return secrets_; }

  /// How a connect opens its transport: `open_mcp_transport` unless a test
  /// sets a transport of its own before the first connect.
  using TransportOpener = std::function<std::expected<McpTransportPtr, std::string>(
      const boost::asio::any_io_executor&, const McpServerConfig&, const PrivateConfig&, const EnvironmentSnapshot&)>;
  void set_transport_opener(TransportOpener opener) { open_transport_ = std::move(opener); }

  // Sessions and configurations.
  common::async::Task<bj::array> statuses();
  common::async::Task<McpResult<bj::object>> status(std::string id);
  common::async::Task<McpResult<bj::object>> upsert(McpServerConfig config);
  common::async::Task<McpResult<void>> remove(std::string id);
  common::async::Task<McpResult<bj::object>> connect(std::string id, McpRequestContext context);
  common::async::Task<void> disconnect(std::string id);
  common::async::Task<void> disconnect_all();
  /// A copy of the configuration table.
  std::map<std::string, McpServerConfig, std::less<>> configurations() const;
  /// The configuration under `id`, when there is one.
  std::optional<McpServerConfig> configuration(std::string_view id) const;
  /// A copy of the session table.
  common::async::Task<std::vector<McpSessionPtr>> sessions();

  // Requests on a session.
  common::async::Task<McpResult<McpSessionPtr>> connected_session(std::string id);
  common::async::Task<McpResult<bj::value>> send_request(McpSessionPtr session, std::string method, bj::object params,
                                                         McpRequestContext context);
  common::async::Task<McpResult<void>> send_notification(McpSessionPtr session, std::string method,
                                                         bj::object params, McpRequestContext context);
  common::async::Task<McpResult<McpCatalog>> list_catalog(McpSessionPtr session, std::string method,
                                                          std::string item_key, McpRequestContext context);
  common::async::Task<McpResult<std::pair<std::size_t, bool>>> refresh_tools(McpSessionPtr session,
                                                                             McpRequestContext context);
  common::async::Task<McpResult<void>> request_approval(const McpServerConfig& config,
                                                        common::async::CancellationToken token,
                                                        const McpRequestContext& context,
                                                        std::optional<std::string> detail, McpOperationKind kind);

  /// The redactor of a session's values.
  Redactor redactor(const McpSession& session) const {
    return Redactor{session.config, session.private_config, *environment_};
  }

 private:
  common::async::Task<McpResult<bj::value>> exchange(McpSessionPtr session, std::string method, bj::object params,
                                                     McpRequestContext context, bool notification);
  common::async::Task<McpResult<bj::object>> finish_connect(McpSessionPtr session, McpRequestContext context);
  bj::object build_status(const McpServerConfig& config, const McpSession* session, const std::string* error) const;
  void set_error(const std::string& id, std::optional<std::string> text);

  std::string client_name_ = "Wrenhollow";
  std::string client_version_ = "0.7.0";
  std::shared_ptr<McpSecretStore> secrets_;
  std::shared_ptr<McpApprovalHook> default_hook_;
  using ConfigTable = std::map<std::string, McpServerConfig, std::less<>>;
  mutable common::async::Guarded<ConfigTable> configs_;
  /// Held across a session's close, so it is a fair coroutine lock; taken
  /// before the errors' lock, which is taken before a session's.
  common::async::Semaphore sessions_lock_{1};
  std::map<std::string, McpSessionPtr, std::less<>> sessions_;
  /// The last connection error of each server that has one.
  common::async::Guarded<std::map<std::string, std::string, std::less<>>> errors_;
  std::shared_ptr<const EnvironmentSnapshot> environment_;
  TransportOpener open_transport_ = open_mcp_transport;
};

using McpManagerPtr = std::shared_ptr<McpManager>;

}  // namespace brackmoor::mcp
