/*
 * Decides whether a request may reach the router, then runs the router's handler under a time
 * limit. request_guard applies its checks in a fixed order and answers with the first that fails:
 * target size, host and origin, peer, privacy lock, then credentials, scope, project and a permit.
 * Interface files, pairing and capabilities leave that path early through run_public, without a
 * context; other requests get a RequestContext first. Both ways end in run_handler, which turns a
 * stop, a timeout or an oversized reply into an error reply.
 */
#include "remote/server/request_guard.h"

#include "common/async/cancellation_token.h"
#include "common/async/race.h"
#include "remote/server/host_rules.h"
#include "remote/server/replies.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace brackmoor::remote {

namespace {

using common::async::CancellationToken;
using common::async::Task;

constexpr std::string_view kPairPath = "/api/v1/pair";
constexpr std::string_view kCapabilitiesPath = "/api/v1/capabilities";
constexpr std::string_view kStatusPath = "/api/v1/status";

// A credential header is read only as visible ASCII; any other value counts
// as no header.
std::optional<std::string_view> credential_header(const RemoteRequest& request, std::string_view name) {
  const auto value = request.header(name);
  if (value && visible_ascii(*value)) return value;
  return std::nullopt;
}

// Whether a readable Content-Length ("+" allowed before the digits) already
// announces more than the body may hold; an unreadable one is left to the
// read itself.
bool announces_too_much(const RemoteRequest& request) {
  const auto value = request.header("content-length");
  if (!value || !visible_ascii(*value)) return false;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t announced = 0;
  for (const char c : digits) {
    // The limit is tested after each digit, so the sum never passes 655,369 and cannot overflow
    // however long the number is. "65536" still passes; "65537" is refused at its last digit.
    announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
    if (announced > kRequestBodyLimit) return true;
  }
  return false;
}

// Reads the body into the request; the refusal when it cannot be had.
Task<std::optional<ApiError>> read_body(RemoteRequest& request, common::http::RequestBody& body) {
  if (announces_too_much(request)) co_return errors::request_too_large;
  auto read = co_await body.read_all();
  if (!read) {
    co_return read.error() == common::http::BodyError::TimedOut ? errors::request_body_timeout
                                                                 : errors::request_too_large;
  }
  // Holds the limit whatever the reader let through, as when no length was announced; exactly
  // 65,536 bytes pass.
  if (read->size() > kRequestBodyLimit) co_return errors::request_too_large;
  request.body = std::move(*read);
  co_return std::nullopt;
}

// The handler under the request timeout, raced against `cancel`; its reply
// passes unchanged unless it is too large.
Task<RemoteReply> run_handler(const RemoteServerState& state, RemoteRouter& router, RemoteRequest& request,
                              CancellationToken cancel) {
  // Filled by the stored operation while run_bounded waits, so it has to live in this frame until
  // that wait ends.
  std::optional<RemoteReply> reply;
  auto op = router.handle(request);
  auto kept = common::async::detail::store_result(std::move(op), reply);
  const CallStop stop = co_await detail::run_bounded(std::move(kept), std::move(cancel), state.timings.request_timeout);
  if (stop == CallStop::Cancelled) co_return error_reply(errors::shutting_down);
  if (stop == CallStop::TimedOut || !reply) co_return error_reply(errors::request_timeout);
  if (reply->body.size() > kReplyBodyLimit) co_return error_reply(errors::backend_response_too_large);
  co_return std::move(*reply);
}

// A public route's handler: under the request timeout, and ended when its
// client leaves.
Task<RemoteReply> run_public(const RemoteServerState& state, RemoteRouter& router, RemoteRequest& request) {
  // Without a watcher a fresh token stands in, which nothing here cancels, so only the timeout can
  // cut the handler short.
  const CancellationToken cancel = request.client_left.value_or(CancellationToken());
  co_return co_await run_handler(state, router, request, cancel);
}

}  // namespace

Task<RemoteReply> request_guard(const RemoteServerState& state, RemoteRouter& router, RemoteRequest& request,
                                common::http::RequestBody& body) {
  if (request.path.size() > kTargetPartLimit || (request.query && request.query->size() > kTargetPartLimit)) {
    co_return error_reply(errors::request_target_too_large);
  }
  if (!host_and_origin_allowed(state, request)) co_return error_reply(errors::invalid_host_or_origin);
  if (state.lan && !is_private_or_loopback(request.peer)) co_return error_reply(errors::peer_not_allowed);
  // Stands before the privacy lock, so the interface still loads while the lock refuses everything
  // below.
  if (is_interface_file_request(request.method, request.path)) co_return co_await run_public(state, router, request);
  if (state.backend->is_privacy_locked()) co_return error_reply(errors::privacy_locked);

  if (request.method == "POST" && request.path == kPairPath) {
    if (!same_origin_request(request, state.lan)) co_return error_reply(errors::same_origin_required);
    // Asks for the raw header rather than credential_header, so that an unreadable value is
    // refused too instead of counting as absent.
    if (request.header("authorization")) co_return error_reply(errors::unexpected_credentials);
    if (const auto refused = co_await read_body(request, body)) co_return error_reply(*refused);
    co_return co_await run_public(state, router, request);
  }
  if (request.method == "GET" && request.path == kCapabilitiesPath) {
    if (request.header("authorization") || request.header("cookie")) {
      co_return error_reply(errors::unexpected_credentials);
    }
    co_return co_await run_public(state, router, request);
  }

  auto authenticated =
      state.auth->authenticate(credential_header(request, "authorization"), credential_header(request, "cookie"),
                               credential_header(request, "x-csrf-token"));
  if (!authenticated) co_return error_reply(api_error_of(authenticated.error()));
  // A browser sends a session cookie by itself, so a request that may change something must also
  // prove its origin. Bearer requests and session GETs skip this.
  if (authenticated->via_session && request.method != "GET" && !same_origin_request(request, state.lan)) {
    co_return error_reply(errors::same_origin_required);
  }
  // Refers into `authenticated`, whose principal is moved into the context below; do not read it
  // after that move.
  const Principal& principal = authenticated->principal;
  // Looked up only after authentication, so a caller without valid credentials gets the
  // authentication error, not not_found, for an unknown route.
  const auto scope = route_scope(request.method, request.path);
  if (!scope) co_return error_reply(errors::not_found);
  if (request.path != kStatusPath && !principal.scopes.contains(*scope)) {
    co_return error_reply(errors::scope_required);
  }
  if (const auto project = path_project(request.path); project && !principal.project_ids.contains(*project)) {
    co_return error_reply(errors::project_scope_required);
  }
  // Does not wait for a free permit. It is taken before the body is read, so a slow upload counts
  // against the 64 as well.
  auto permit = state.request_permits->try_acquire();
  if (!permit) co_return error_reply(errors::capacity);

  // The token is a child of the server's, so cancelling it ends this request alone, while a server
  // stop reaches every such request.
  request.context = RequestContext{std::move(authenticated->principal), authenticated->via_session,
                                   state.server_token.child(),
                                   std::make_shared<common::async::Permit>(std::move(*permit))};
  if (const auto refused = co_await read_body(request, body)) {
    // Drops the context's hold on the permit now rather than when the request itself is destroyed.
    request.context.reset();
    co_return error_reply(*refused);
  }
  const CancellationToken cancel = request.context->cancel;
  // A client that leaves ends its request as the server's stop would.
  common::async::CancelRegistration left;
  // The callback holds its own copy of the token, and `left` stays in this frame until the handler
  // has ended, so the link lasts for the whole run.
  if (request.client_left) left = request.client_left->on_cancel([cancel] { cancel.cancel(); });
  co_return co_await run_handler(state, router, request, cancel);
}

}  // namespace brackmoor::remote
