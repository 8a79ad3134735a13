/*
 * Turns JSON-RPC messages from an MCP server into outcomes a caller can act on. An answer is
 * matched by id and split into a result, a server error or a malformed-response failure, while
 * messages that carry a method are sorted into requests and notifications. Sending goes through a
 * transport's exchange, which is raced against a token that signals the session's end.
 */
#include "mcp/transport/transport.h"

#include "common/async/run_until_cancelled.h"
#include "common/jsonrpc/id.h"
#include "common/text/text.h"

#include <array>
#include <limits>
#include <utility>

namespace brackmoor::mcp {

namespace {

constexpr std::size_t kServerMessageCharacters = 600;
constexpr std::size_t kRefusalIdBytes = 256;
constexpr std::int64_t kInternalErrorCode = -32603;
constexpr std::int64_t kUnsupportedRequestCode = -32601;
// Versions are matched by exact comparison, and the array's size must be raised along with a new
// entry.
constexpr std::array<std::string_view, 5> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
                                                               "2024-10-07"};

}  // namespace

McpExchangeResult McpExchangeResult::response(bj::value result) {
  McpExchangeResult outcome;
  outcome.kind = Kind::Response;
  outcome.value = std::move(result);
  return outcome;
}

McpExchangeResult McpExchangeResult::no_response() { return McpExchangeResult{}; }

McpExchangeResult McpExchangeResult::failure(std::string text) {
  McpExchangeResult outcome;
  outcome.kind = Kind::Failure;
  outcome.text = std::move(text);
  return outcome;
}

McpExchangeResult parse_mcp_response(const bj::value& message) {
  if (!message.is_object()) return McpExchangeResult::failure("MCP server returned a malformed response.");
  const bj::object& object = message.get_object();
  // A result wins over an error when both are present, and a null result still counts as a
  // response.
  if (const bj::value* result = object.if_contains("result")) return McpExchangeResult::response(*result);
  const bj::value* error = object.if_contains("error");
  if (error == nullptr) return McpExchangeResult::failure("MCP server returned a malformed response.");
  McpExchangeResult outcome;
  outcome.kind = McpExchangeResult::Kind::ServerError;
  // These defaults stand when the error is not an object or a field is missing or of the wrong
  // type, so an error given as a bare string still yields code -32603.
  outcome.code = kInternalErrorCode;
  outcome.text = "MCP request failed.";
  if (!error->is_object()) return outcome;
  const bj::object& fields = error->get_object();
  if (const bj::value* code = fields.if_contains("code")) {
    if (code->is_int64()) outcome.code = code->get_int64();
  }
  if (const bj::value* text = fields.if_contains("message"); text != nullptr && text->is_string()) {
    outcome.text = std::string(common::text::truncate_scalars(text->get_string(), kServerMessageCharacters));
  }
  if (const bj::value* data = fields.if_contains("data")) {
    outcome.value = *data;
    // The flag tells data that is present but null from data that is absent.
    outcome.has_data = true;
  }
  return outcome;
}

bool response_id_matches(const bj::value& message, std::uint64_t expected) {
  if (!message.is_object()) return false;
  return common::jsonrpc::read_id(message.get_object().if_contains("id")) == common::jsonrpc::Id(expected);
}

// Echoes the id only if it is a number or a string of at most 256 bytes; a 300-byte string, an
// object or a missing id is answered with null.
bj::object build_server_request_refusal(const bj::value* id) {
  const bool number = id != nullptr && id->is_number();
  const bool short_text = id != nullptr && id->is_string() && id->get_string().size() <= kRefusalIdBytes;
  return kMcpEnvelope.error(number || short_text ? *id : bj::value(nullptr), kUnsupportedRequestCode,
                            "Unsupported server request.");
}

bool is_supported_mcp_protocol_version(std::string_view version) {
  for (std::string_view accepted : kProtocolVersions) {
    if (version == accepted) return true;
  }
  return false;
}

ServerMessage classify_server_message(const bj::value& message, std::atomic<bool>& tools_changed) {
  const bj::object* object = message.if_object();
  const bj::value* method = object != nullptr ? object->if_contains("method") : nullptr;
  if (method != nullptr && method->is_string() && method->get_string() == "notifications/tools/list_changed") {
    tools_changed.store(true);
  }
  // A method that is not a string ends up as Notification even beside an id, since the next test
  // asks only whether a method exists.
  if (method != nullptr && method->is_string() && object->contains("id")) return ServerMessage::Request;
  if (method != nullptr) return ServerMessage::Notification;
  return ServerMessage::ResponseCandidate;
}

common::async::Task<McpExchangeResult> send_mcp_request(McpTransportPtr transport, bj::object message,
                                                        std::optional<std::uint64_t> expected_id,
                                                        std::string protocol_version,
                                                        common::async::CancellationToken closing) {
  // The transport parameter lives in this coroutine's frame, which keeps the object behind
  // exchange alive until the await ends.
  auto exchange = transport->exchange(std::move(message), expected_id, std::move(protocol_version));
  auto outcome = co_await common::async::run_until_cancelled(closing, std::move(exchange));
  if (!outcome) co_return McpExchangeResult::failure("MCP session is closing.");
  co_return std::move(*outcome);
}

}  // namespace brackmoor::mcp
