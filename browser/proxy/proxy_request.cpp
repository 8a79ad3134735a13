#include "browser/proxy/proxy_request.h"

#include "browser/policy/evaluate_url_policy.h"
#include "browser/policy/origins.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/bounded_wait.h"
#include "browser/proxy/tunnel.h"
#include "browser/proxy/upstream.h"
#include "browser/proxy/vetting.h"

namespace brackmoor::browser {

namespace {

namespace async = common::async;

// The answer when a WebSocket upstream's handshake fails or times out.
constexpr unsigned kFailedUpstreamStatus = 502;
// The answer to an established CONNECT: no field of the proxy's own, no body.
constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 OK\r\n\r\n";

async::Task<void> refuse(Tcp::socket& client, unsigned status, const ProxyRequestContext& context) {
  // Arguments of an awaited call are named first: g++ 12 may destroy a
  // temporary of the awaited expression twice.
  std::string reply = proxy_error_response(status);
  co_await reply_and_close(client, std::move(reply), context.token);
}

// The CONNECT route. The connection's permit becomes the tunnel's, so a
// tunnel holds exactly one of the 64 from its acceptance to its end.
async::Task<void> route_connect(Tcp::socket client, async::Permit permit, const RequestHead& request,
                                const ProxyRequestContext& context) {
  const auto port = connect_target_port(request.target);
  if (!port || !check_host_matches_authority(request.headers, request.target, *port)) {
    co_return co_await refuse(client, 400, context);
  }
  // A WebSocket of a granted or configured http origin arrives as CONNECT
  // too: it is judged as that http origin.
  std::string scheme = "https";
  if (const auto origin = parse_exact_origin("http://" + request.target + "/")) {
    const OriginGrantFlags flags = context.policy->lookup_origin_grants(*origin);
    if (flags.allowed || flags.granted) scheme = "http";
  }
  std::vector<std::string> schemes(1, scheme);
  std::string url = scheme + "://" + request.target + "/";
  const PolicyDecision decision = co_await evaluate_url_policy(context.policy, std::move(url), std::move(schemes));
  if (!decision || decision->port != *port) co_return co_await refuse(client, 403, context);
  auto upstream = co_await connect_upstream(*decision, context.token);
  if (!upstream) co_return co_await refuse(client, upstream.error() == std::errc::interrupted ? 503 : 502, context);
  if (context.token.is_cancelled()) co_return co_await refuse(client, 503, context);
  if (!context.state->tasks->spawn(run_tunnel_task(std::move(client), std::move(*upstream), std::move(permit),
                                                   std::string(kTunnelEstablished), context.token))) {
    // The proxy closed meanwhile; the dropped task closed both sockets.
    co_return;
  }
}

// Whether the first Upgrade value is "websocket" (ASCII case aside).
bool upgrades_to_websocket(const HeaderList& headers) {
  const auto upgrade = first_header(headers, "upgrade");
  if (!upgrade || !is_visible_ascii(*upgrade) || upgrade->size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i) {
    const char c = (*upgrade)[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != "websocket"[i]) return false;
  }
  return true;
}

// A browser's upgrade request: that, and the first Connection value lists
// "upgrade".
bool asks_for_websocket(const HeaderList& headers) {
  if (!upgrades_to_websocket(headers)) return false;
  HeaderList first_connection;
  if (const auto connection = first_header(headers, "connection")) {
    first_connection.push_back(HeaderField{"connection", std::string(*connection)});
  }
  return connection_lists_upgrade(first_connection);
}

async::Task<HeadRead> read_upgrade_answer(Tcp::socket& upstream, const std::string& request_head, std::string& answer) {
  // Each awaited value is named: g++ 12 miscompiles an await inside a
  // condition or a co_return of this coroutine.
  const bool written = co_await write_all(upstream, request_head);
  if (!written) co_return HeadRead::Ended;
  const HeadRead read = co_await read_head(upstream, answer);
  co_return read;
}

// The absolute-form WebSocket route.
async::Task<void> route_websocket(Tcp::socket client, async::Permit permit, const RequestHead& request,
                                  const ProxyRequestContext& context) {
  if (request.method != "GET" || !asks_for_websocket(request.headers)) co_return co_await refuse(client, 400, context);
  std::string url = request.target;
  if (url.starts_with("ws://")) url = "http://" + url.substr(5);
  const auto target = split_absolute_target(url);
  if (!url.starts_with("http://") || !target || target->authority.find('@') != std::string::npos ||
      !check_host_matches_authority(request.headers, target->authority, 80)) {
    co_return co_await refuse(client, 400, context);
  }
  std::vector<std::string> schemes(1, "http");
  const PolicyDecision decision = co_await evaluate_url_policy(context.policy, url, std::move(schemes));
  if (!decision) co_return co_await refuse(client, 403, context);
  const auto length = first_header(request.headers, "content-length");
  if ((length && *length != "0") || has_header(request.headers, "transfer-encoding")) {
    co_return co_await refuse(client, 400, context);
  }
  auto connected = co_await connect_upstream(*decision, context.token);
  if (!connected) co_return co_await refuse(client, connected.error() == std::errc::interrupted ? 503 : 502, context);
  // Held by name: g++ 12 may lose a value of an awaited result that lives
  // across later suspensions.
  Tcp::socket upstream = std::move(*connected);

  HeaderList headers;
  for (HeaderField& field : copy_end_to_end_headers(request.headers)) {
    if (field.name != "host") headers.push_back(std::move(field));
  }
  headers.push_back(HeaderField{"host", upstream_host_value(decision->host, decision->port)});
  headers.push_back(HeaderField{"connection", "Upgrade"});
  headers.push_back(HeaderField{"upgrade", "websocket"});
  auto head = build_upgrade_request(origin_form_target(decision->url.path, decision->url.query), headers);
  if (!head) co_return co_await refuse(client, 400, context);

  const std::string request_head = std::move(*head);
  std::string answer_head;
  std::optional<HeadRead> read;
  const WaitEnd end = co_await bounded(read_upgrade_answer(upstream, request_head, answer_head), read,
                                       context.token, proxy_wait_limit());
  if (end == WaitEnd::Cancelled) co_return co_await refuse(client, 503, context);
  std::optional<ResponseHead> answer;
  if (end == WaitEnd::Done && read == HeadRead::Complete) answer = parse_upgrade_response(answer_head);
  // The answer's Connection may list "upgrade" in any of its values.
  if (!answer || !connection_lists_upgrade(answer->headers) || !upgrades_to_websocket(answer->headers)) {
    co_return co_await refuse(client, kFailedUpstreamStatus, context);
  }

  std::string reply = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const HeaderField& field : copy_end_to_end_headers(answer->headers)) {
    reply += field.name + ": " + field.value + "\r\n";
  }
  reply += "connection: Upgrade\r\nupgrade: websocket\r\n\r\n";
  if (context.token.is_cancelled()) co_return co_await refuse(client, 503, context);
  context.state->tasks->spawn(
      run_tunnel_task(std::move(client), std::move(upstream), std::move(permit), std::move(reply), context.token));
}

}  // namespace

async::Task<void> handle_proxy_request(Tcp::socket client, async::Permit permit, RequestHead request,
                                       ProxyRequestContext context) {
  if (!proxy_authorization_matches(*context.credentials, first_header(request.headers, "proxy-authorization"))) {
    std::string challenge =
        proxy_error_response(407, HeaderField{"proxy-authenticate", std::string(kProxyChallenge)});
    co_return co_await reply_and_close(client, std::move(challenge), context.token);
  }
  if (context.token.is_cancelled()) co_return co_await refuse(client, 503, context);
  const Framing framing = validate_message_framing(request.headers);
  if (!framing.acceptable) co_return co_await refuse(client, 400, context);
  if (framing.content_length && *framing.content_length > context.limits.max_request_body) {
    co_return co_await refuse(client, 413, context);
  }
  if (request.method == "CONNECT") {
    co_return co_await route_connect(std::move(client), std::move(permit), request, context);
  }
  if (has_header(request.headers, "upgrade")) {
    co_return co_await route_websocket(std::move(client), std::move(permit), request, context);
  }
  co_await forward_plain_request(std::move(client), std::move(request), std::move(context));
}

}  // namespace brackmoor::browser
