// The streamable HTTP kind: each message a POST to the endpoint, answered
// with JSON or an event stream; a session id the server hands out; a GET
// stream for messages outside requests; a DELETE at close.
#pragma once

#include "mcp/transport/transport.h"

namespace brackmoor::mcp {

/// Prepares the session for the configured endpoint and headers; sends nothing.
std::expected<McpTransportPtr, std::string> open_mcp_http_session(const boost::asio::any_io_executor& executor,
                                                                  const McpServerConfig& config,
                                                                  const PrivateConfig& private_config);

}  // namespace brackmoor::mcp
