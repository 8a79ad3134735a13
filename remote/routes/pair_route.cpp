// POST /api/v1/pair: an armed code turns into a browser session, handed over
// as the session cookie, the CSRF cookie and the CSRF value in the body.
#include "remote/routes/route_handlers.h"
#include "remote/routes/route_rules.h"
#include "remote/server/replies.h"
#include "remote/wire/json_out.h"
#include "remote/wire/readers.h"

#include <string>
#include <utility>

namespace brackmoor::remote::routes {

namespace {

std::string session_cookie(const PairedSession& session) {
  return "qmx_session=" + session.session_value +
         "; Path=/api/v1; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(session.lifetime.count());
}

// Clears a CSRF cookie an older pairing may have left under /api/v1, which
// would otherwise shadow the new one sent for "/".
constexpr std::string_view kClearedCsrfCookie = "qmx_csrf=; Path=/api/v1; SameSite=Strict; Max-Age=0";

std::string csrf_cookie(const PairedSession& session) {
  return "qmx_csrf=" + session.csrf_value +
         "; Path=/; SameSite=Strict; Max-Age=" + std::to_string(session.lifetime.count());
}

}  // namespace

common::async::Task<RemoteReply> pair_device(const RouteState& routes, RemoteRequest& request, std::string) {
  if (!declares_json(request)) co_return error_reply(errors::content_type_required);
  if (request.body.size() > kRequestBodyLimit) co_return error_reply(errors::request_too_large);
  const auto body = wire::read_pair_request(request.body);
  if (!body) co_return error_reply(errors::invalid_json);
  const auto session = routes.server->auth->pair(request.peer, body->code);
  if (!session) co_return error_reply(api_error_of(session.error()));
  std::string reply_body = R"({"csrf_token":)";
  wire::append_string(reply_body, session->csrf_value);
  reply_body += '}';
  RemoteReply reply{200, {}, std::move(reply_body)};
  reply.headers = {{"content-type", "application/json"},
                   {"set-cookie", session_cookie(*session), true},
                   {"set-cookie", std::string(kClearedCsrfCookie)},
                   {"set-cookie", csrf_cookie(*session), true},
                   {"cache-control", "no-store"}};
  co_return reply;
}

}  // namespace brackmoor::remote::routes
