// The stdio kind: a local server started as a child in a process group of
// its own, one JSON message per line on its standard input and output.
#pragma once

#include "mcp/transport/transport.h"

namespace brackmoor::mcp {

/// Starts the server's command directly (a bare name looked up in the
/// child's PATH) with exactly the server's environment.
std::expected<McpTransportPtr, std::string> open_mcp_stdio_process(const boost::asio::any_io_executor& executor,
                                                                   const McpServerConfig& config,
                                                                   const PrivateConfig& private_config,
                                                                   const EnvironmentSnapshot& environment);

}  // namespace brackmoor::mcp
