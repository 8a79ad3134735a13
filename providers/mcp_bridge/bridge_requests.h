// The project MCP bridge's HTTP layer: the checks of one request in their
// fixed order, the framing of single and batched JSON-RPC messages, and the
// replies the layer makes itself.
#pragma once

#include "common/async/task.h"
#include "common/http/http_server.h"
#include "providers/mcp_bridge/bridge_state.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace brackmoor::providers {

/// Most messages in one batch.
inline constexpr std::size_t kBridgeBatchLimit = 16;

/// The answer to one HTTP request on the bridge.
common::async::Task<common::http::ServerReply> handle_bridge_request(const ProjectMcpBridgeState& state,
                                                                    const common::http::RequestHead& head,
                                                                    common::http::RequestBody& body);

/// `status` with the compact JSON text of `value` as body and "Content-Type"
/// "application/json".
common::http::ServerReply bridge_json_response(std::uint16_t status, const boost::json::value& value);
/// `status` with an empty body and no content type.
common::http::ServerReply bridge_empty_response(std::uint16_t status);
/// 400 with {"error": "Invalid or unavailable project request."}.
common::http::ServerReply bridge_bad_request();
/// Appends each byte as two lower-case hexadecimal digits.
void append_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out);

/// The server's handler over one bridge's state.
class BridgeRequestHandler final : public common::http::RequestHandler {
 public:
  explicit BridgeRequestHandler(std::shared_ptr<ProjectMcpBridgeState> state) noexcept : state_(std::move(state)) {}

  // common::http::RequestHandler
  common::async::Task<common::http::ServerReply> handle(const common::http::RequestHead& head,
                                                        common::http::RequestBody& body) override;

 private:
  std::shared_ptr<ProjectMcpBridgeState> state_;
};

}  // namespace brackmoor::providers
