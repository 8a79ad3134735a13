/*
 * Takes one HTTP request through a chain of checks, then hands its JSON-RPC messages one by one to
 * handle_bridge_message and frames the responses. The target and header checks come before the
 * body is read, so a refused request costs no reading or parsing. Whether the bridge is open is
 * tested at the start and again after the body has arrived. Two guard objects wipe the expected
 * bearer value and cancel the request's token in their destructors, so every early return is
 * covered.
 */
#include "providers/mcp_bridge/bridge_requests.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "providers/mcp_bridge/bridge_methods.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;
using common::http::ServerReply;

constexpr std::string_view kBridgePath = "/mcp";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kBadRequestText = "Invalid or unavailable project request.";
// "Bearer " and at least one byte of token: anything shorter means the
// shutdown has cleared the token.
constexpr std::size_t kShortestAuthorization = 8;

// Wipes a copy of the bearer value when the request ends.
class WipedText {
 public:
  explicit WipedText(std::string text) noexcept : text_(std::move(text)) {}
  // Not copyable, so no second holder of the value comes into being.
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { common::crypto::wipe_string(text_); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Cancels the request token when the handling ends or is abandoned.
class CancelOnExit {
 public:
  explicit CancelOnExit(common::async::CancellationToken token) noexcept : token_(std::move(token)) {}
  // A copy would cancel the token when it was destroyed, while the request was still running.
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { token_.cancel(); }

 private:
  common::async::CancellationToken token_;
};

// An origin-form target, or an absolute one by its path, that is exactly
// the bridge's path with no query at all.
bool is_bridge_target(std::string_view target) {
  // With the host "host", cutting the scheme leaves "host/mcp"; the path starts at index 4, and
  // "/mcp" remains. If '?' or '#' comes before the first slash, the target has no path and is
  // refused.
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    target.remove_prefix(scheme_end + 3);
    const std::size_t path_start = target.find_first_of("/?#");
    if (path_start == std::string_view::npos || target[path_start] != '/') return false;
    target.remove_prefix(path_start);
  }
  return target == kBridgePath;
}

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  for (const char c : *value) {
    // Allows tab and printable ASCII. Bytes above 0x7F fail whether char is signed (below ' ') or
    // unsigned (above '~').
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  // A prefix test, so parameters may follow, as in "application/json; charset=utf-8". The case
  // must match.
  return value->starts_with(kJsonType);
}

// A request or notification the method layer takes.
bool is_bridge_call(const bj::object& message) {
  // The version must be the string "2.0", not a number. The id is not looked at, so notifications
  // pass too.
  const bj::value* version = message.if_contains("jsonrpc");
  const bj::value* method = message.if_contains("method");
  return version && version->is_string() && version->get_string() == "2.0" && method && method->is_string();
}

}  // namespace

ServerReply bridge_json_response(std::uint16_t status, const bj::value& value) {
  ServerReply reply;
  reply.status = status;
  reply.headers.push_back(common::http::Header{"Content-Type", std::string(kJsonType), false});
  reply.body = common::json::to_string(value);
  return reply;
}

ServerReply bridge_empty_response(std::uint16_t status) {
  ServerReply reply;
  reply.status = status;
  return reply;
}

ServerReply bridge_bad_request() {
  bj::object body;
  body["error"] = kBadRequestText;
  return bridge_json_response(400, body);
}

void append_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    // High half first: 0x3C appends '3' (0x3C >> 4 is 3), then 'c' (0x3C & 0x0F is 12). Text
    // already in `out` stays.
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
}

common::async::Task<ServerReply> handle_bridge_request(const ProjectMcpBridgeState& state,
                                                       const common::http::RequestHead& head,
                                                       common::http::RequestBody& body) {
  if (!bridge_is_open(state)) co_return bridge_empty_response(423);
  const WipedText expected(state.expected_authorization());
  if (!is_bridge_target(head.target)) co_return bridge_empty_response(403);
  // The header's presence is enough, whatever its value: browsers add it to POST requests made by
  // web pages.
  if (head.header("Origin")) co_return bridge_empty_response(403);
  // With the token cleared, the expected value is only "Bearer ", 7 bytes, and a request sending
  // just that would match it below.
  if (expected.text().size() < kShortestAuthorization) co_return bridge_empty_response(403);
  const std::string_view authorization = head.header("Authorization").value_or(std::string_view());
  // The comparison's time does not show how much of the value matched. A missing header compares
  // as empty and fails, since at least 8 bytes are expected.
  if (!common::crypto::constant_time_eq(authorization, expected.text())) co_return bridge_empty_response(403);
  // Placed after the authorization check, so only a caller with the bearer value sees 405 or 415.
  if (head.method != "POST") {
    ServerReply reply = bridge_empty_response(405);
    reply.headers.push_back(common::http::Header{"Allow", "POST", false});
    co_return reply;
  }
  if (!is_json_content_type(head.header("Content-Type"))) co_return bridge_empty_response(415);

  auto text = co_await body.read_all();
  if (!text) co_return bridge_bad_request();
  auto parsed = common::json::parse(*text);
  if (!parsed) co_return bridge_bad_request();
  // The bridge may have closed while the body was being read; at this point the reply is 400
  // instead of 423.
  if (!bridge_is_open(state)) co_return bridge_bad_request();
  const bool batch = parsed->is_array();
  if (batch) {
    const std::size_t count = parsed->get_array().size();
    // Accepts 1 to 16 messages; a batch of 17 is refused before one of them runs.
    if (count == 0 || count > kBridgeBatchLimit) co_return bridge_bad_request();
  } else if (!parsed->is_object()) {
    co_return bridge_bad_request();
  }

  // A child token follows the bridge's stop, while cancelling it at the end of this request leaves
  // the bridge's own token alone.
  const common::async::CancellationToken request_token = state.stop_token.child();
  const CancelOnExit cancel_on_exit(request_token);
  std::vector<bj::value> messages;
  if (batch) {
    for (bj::value& element : parsed->get_array()) messages.push_back(std::move(element));
  } else {
    messages.push_back(std::move(*parsed));
  }
  bj::array responses;
  for (const bj::value& message : messages) {
    const bj::object* object = message.if_object();
    if (object && is_bridge_call(*object)) {
      // Each message is finished before the next starts, so responses keep the order of the batch.
      auto response = co_await handle_bridge_message(state, *object, request_token);
      if (response) responses.push_back(std::move(*response));
      continue;
    }
    // A client's response to a request the bridge never sends.
    if (object && (object->contains("result") || object->contains("error"))) continue;
    // One malformed element ends the whole request with 400: responses gathered so far are not
    // sent, though the messages before it have already been handled.
    co_return bridge_bad_request();
  }
  if (responses.empty()) co_return bridge_empty_response(202);
  // Decided by the request's form, not by the number of responses: a batch of one is answered with
  // an array of one.
  if (batch) co_return bridge_json_response(200, responses);
  co_return bridge_json_response(200, responses.front());
}

common::async::Task<ServerReply> BridgeRequestHandler::handle(const common::http::RequestHead& head,
                                                              common::http::RequestBody& body) {
  // Held for the request, so the state outlives it whatever the owner does.
  const std::shared_ptr<ProjectMcpBridgeState> state = state_;
  co_return co_await handle_bridge_request(*state, head, body);
}

}  // namespace brackmoor::providers
