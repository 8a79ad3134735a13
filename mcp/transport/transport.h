// The transport to one MCP server as the client sees it: open it from the
// server's configuration, exchange one JSON-RPC message for its outcome,
// close it. Two kinds: a local child spoken to over its standard streams,
// and streamable HTTP.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/jsonrpc/envelope.h"
#include "mcp/config/mcp_text.h"
#include "mcp/config/server_config.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::mcp {

/// The client's messages: JSON-RPC 2.0, a request's "id" after its "params".
inline constexpr common::jsonrpc::Envelope kMcpEnvelope{.id_last = true};

/// The outcome of one exchange.
struct McpExchangeResult {
  enum class Kind : std::uint8_t { Response, NoResponse, ServerError, Failure };
  Kind kind = Kind::NoResponse;
  /// The response's "result"; the error's "data" when `has_data`.
  bj::value value;
  bool has_data = false;
  std::int64_t code = 0;
  /// The error's message (at most 600 characters) or the failure's text.
  std::string text;

  static McpExchangeResult response(bj::value result);
  static McpExchangeResult no_response();
  static McpExchangeResult failure(std::string text);
};

/// One open transport. Exchanges may run concurrently with each other and with close.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  virtual TransportKind kind() const = 0;
  /// One message and its outcome; the protocol version is used by HTTP only.
  virtual common::async::Task<McpExchangeResult> exchange(bj::object message, std::optional<std::uint64_t> expected_id,
                                                          std::string protocol_version) = 0;
  /// Ends the transport; never fails, its own waits are bounded.
  virtual common::async::Task<void> close() = 0;
  /// HTTP: starts the stream of server messages outside requests; `mark` is
  /// set with the tools-changed flag on a tool list change. Stdio: nothing.
  virtual void start_event_stream(std::shared_ptr<std::atomic<bool>> mark) { (void)mark; }
  /// Set when the server announced "notifications/tools/list_changed"; taken by the client.
  std::atomic<bool>& tools_changed() { return *tools_changed_; }
  /// The same flag, shared with the transport's background tasks.
  const std::shared_ptr<std::atomic<bool>>& tools_changed_flag() const { return tools_changed_; }

 private:
  std::shared_ptr<std::atomic<bool>> tools_changed_ = std::make_shared<std::atomic<bool>>(false);
};

using McpTransportPtr = std::shared_ptr<McpTransport>;

/// Starts the configured child or prepares the HTTP session; the failure text otherwise.
std::expected<McpTransportPtr, std::string> open_mcp_transport(const boost::asio::any_io_executor& executor,
                                                               const McpServerConfig& config,
                                                               const PrivateConfig& private_config,
                                                               const EnvironmentSnapshot& environment);

/// The exchange raced against the session's close signal ("MCP session is closing.").
common::async::Task<McpExchangeResult> send_mcp_request(McpTransportPtr transport, bj::object message,
                                                        std::optional<std::uint64_t> expected_id,
                                                        std::string protocol_version,
                                                        common::async::CancellationToken closing);

/// Reads one response object: result, error or malformed.
McpExchangeResult parse_mcp_response(const bj::value& message);

/// Whether a message's "id" is the non-negative integer `expected`.
bool response_id_matches(const bj::value& message, std::uint64_t expected);

/// The reply to a request a server sent: error -32601 "Unsupported server request.".
bj::object build_server_request_refusal(const bj::value* id);

/// The five protocol versions the client accepts.
bool is_supported_mcp_protocol_version(std::string_view version);

/// What a server's message is.
enum class ServerMessage : std::uint8_t { Request, Notification, ResponseCandidate };
/// Classifies a message; sets `tools_changed` for a tool list change.
ServerMessage classify_server_message(const bj::value& message, std::atomic<bool>& tools_changed);

}  // namespace brackmoor::mcp
