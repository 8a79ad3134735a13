// The routes that only read: the interface files, the capabilities, the
// status, the models, projects, usage and pet, and the two chat listings.
#include "common/json/json.h"
#include "remote/routes/route_handlers.h"
#include "remote/routes/route_rules.h"
#include "remote/server/replies.h"
#include "remote/wire/json_out.h"
#include "remote/wire/page_query.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::remote::routes {

namespace async = common::async;

namespace {

// Kept by hand: a route added to or removed from the router's kRoutes has to be changed here too,
// as nothing derives one from the other. The pieces join into a single JSON text, so the commas at
// their ends matter.
constexpr std::string_view kCapabilities =
    R"({"api_version":"v1","operations":["GET /api/v1/capabilities","GET /api/v1/status",)"
    R"("GET /api/v1/projects","GET /api/v1/models","GET /api/v1/projects/{project}/chats",)"
    R"("POST /api/v1/chats","GET /api/v1/chats/{chat}","POST /api/v1/chats/{chat}/messages",)"
    R"("POST /api/v1/chats/{chat}/steer","POST /api/v1/chats/{chat}/stop","GET /api/v1/usage",)"
    R"("POST /api/v1/pair","GET /api/v1/pet","GET /api/v1/pet/sprite"],"events":false,"max_page_size":100,)"
    R"("max_request_body_bytes":65536,"max_response_body_bytes":3145728,"max_connections":64,)"
    R"("assignment_limits":{"supported":[],"unsupported":["max_spend_usd"]}})";

// The interface may run scripts from its own origin but no inline ones, while inline styles are
// allowed. Images may also come from blob: and data: URLs. An asset that needs another source is
// blocked by the browser until it is listed here.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' blob: data:; "
    "font-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Longer lists are cut to this length without an error or a mark in the reply.
constexpr std::size_t kMaxModels = 256;
constexpr std::size_t kMaxProjects = 1'000;

// Reads carry no request_id, since they make no idempotency claim. The principal goes along so
// that the backend can apply its own scoping before the handlers check the result again.
RemoteActor reader(const RequestContext& context) { return RemoteActor{context.principal, std::nullopt}; }

// Writes null when `status` is not an object or lacks `key`, so the caller can put the member name
// first and still end up with valid JSON. A status of {"palette":"dark"} gives "app_version":null
// and "palette":"dark".
void append_member_or_null(std::string& out, const boost::json::value& status, std::string_view key) {
  const auto* object = status.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  if (member) {
    common::json::write(out, *member);
  } else {
    out += "null";
  }
}

}  // namespace

// Serves an interface file without asking for a caller's context, unlike the data routes below. An
// unknown path gets a bare 404 with an empty body, not the API's error reply.
async::Task<RemoteReply> ui_asset_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  // The view points into the request, which the caller keeps alive for the whole coroutine. An
  // empty path is looked up as "/".
  const std::string_view path = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  auto asset = routes.server->backend->get_ui_asset(path);
  if (!asset) co_return RemoteReply{404, {}, {}};
  RemoteReply reply{200, {}, std::move(asset->bytes)};
  reply.headers = {{"content-type", std::move(asset->content_type)},
                   {"cache-control", "no-store"},
                   {"x-content-type-options", "nosniff"},
                   {"content-security-policy", std::string(kContentSecurityPolicy)}};
  co_return reply;
}

async::Task<RemoteReply> capabilities_reply(const RouteState&, RemoteRequest&, std::string) {
  co_return read_reply(std::string(kCapabilities));
}

async::Task<RemoteReply> status_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  // Turns false once the server's token has fired, so a client that still gets an answer during
  // shutdown can tell.
  const bool available = !routes.server->server_token.is_cancelled();
  const boost::json::value status = routes.server->backend->get_status();
  // The object is assembled by hand: each later piece starts with its own comma, and the values
  // are written between the pieces in exactly this order.
  std::string body = R"({"available":)";
  body += available ? "true" : "false";
  body += R"(,"privacy_locked":false,"scopes":)";
  wire::append(body, (*context)->principal.scopes);
  body += R"(,"app_version":)";
  append_member_or_null(body, status, "app_version");
  body += R"(,"palette":)";
  append_member_or_null(body, status, "palette");
  body += '}';
  co_return read_reply(std::move(body));
}

async::Task<RemoteReply> models_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  // A malformed query is refused in plain text before the caller is looked at; the errors after it
  // use the API's error reply.
  auto query = wire::read_project_query(request.query.value_or(""));
  if (!query) co_return plain_text_reply(400, std::move(query.error()));
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  // The first star unwraps the result and the second follows the pointer in it, so this is a
  // reference to the context and not a copy.
  const RequestContext& caller = **context;
  // Checked before the backend is asked, so a project outside the caller's scope costs no backend
  // work. Without a project_id the check is skipped and the backend lists models for no particular
  // project.
  if (query->project_id && !caller.principal.sees_project(*query->project_id)) {
    co_return error_reply(errors::project_scope_required);
  }
  auto op = routes.server->backend->list_models(reader(caller), query->project_id, caller.cancel);
  auto models = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!models) co_return error_reply(models.error());
  if (models->size() > kMaxModels) models->resize(kMaxModels);
  co_return record_reply(*models);
}

async::Task<RemoteReply> projects_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  const RequestContext& caller = **context;
  auto op = routes.server->backend->list_projects(reader(caller), caller.cancel);
  auto projects = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!projects) co_return error_reply(projects.error());
  std::vector<ProjectSummary> visible;
  for (auto& project : *projects) {
    // The limit counts visible projects, not those returned: of 1,500 with 600 hidden, all 900
    // visible ones are sent. Testing before the push stops the list at exactly 1,000, in the
    // backend's order.
    if (visible.size() == kMaxProjects) break;
    if (caller.principal.sees_project(project.id)) visible.push_back(std::move(project));
  }
  co_return record_reply(visible);
}

async::Task<RemoteReply> usage_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  const RequestContext& caller = **context;
  auto op = routes.server->backend->read_usage(reader(caller), caller.cancel);
  auto usage = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!usage) co_return error_reply(usage.error());
  // The backend's answer is filtered again by the caller's scope, so a project entry it should not
  // see never reaches the reply.
  std::erase_if(usage->projects,
                [&](const ProjectUsage& entry) { return !caller.principal.sees_project(entry.project_id); });
  co_return record_reply(*usage);
}

async::Task<RemoteReply> pet_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  const RequestContext& caller = **context;
  auto op = routes.server->backend->pet_view(reader(caller), caller.cancel);
  const auto pet = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!pet) co_return error_reply(pet.error());
  co_return record_reply(*pet);
}

async::Task<RemoteReply> pet_sprite_reply(const RouteState& routes, RemoteRequest& request, std::string) {
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  const RequestContext& caller = **context;
  auto op = routes.server->backend->pet_sprite(reader(caller), caller.cancel);
  auto sprite = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!sprite) co_return error_reply(sprite.error());
  // The outer result succeeded but its optional is empty: there is no pet, which is a 404 and not
  // a backend failure.
  if (!*sprite) co_return error_reply(errors::not_found);
  // The sheet is checked before its bytes and format go into a reply; one that fails is reported
  // as a bad backend response.
  if (!sprite_acceptable(**sprite)) co_return error_reply(errors::invalid_backend_response);
  // Moves just the bytes out; the format is a separate member and is still read for the header
  // below.
  RemoteReply reply{200, {}, std::move((*sprite)->bytes)};
  reply.headers = {{"content-type", std::string(sprite_content_type((*sprite)->format))},
                   {"cache-control", "no-store"},
                   {"x-content-type-options", "nosniff"}};
  co_return reply;
}

async::Task<RemoteReply> project_chats_reply(const RouteState& routes, RemoteRequest& request, std::string project_id) {
  const auto query = wire::read_page_query(request.query.value_or(""));
  if (!query) co_return plain_text_reply(400, query.error());
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  const RequestContext& caller = **context;
  // Scope comes before the page rules, so a caller without access gets the scope error even when
  // its cursor or limit is also wrong.
  if (!caller.principal.sees_project(project_id)) co_return error_reply(errors::project_scope_required);
  auto page_rules = wire::check_page_query(*query);
  if (!page_rules) co_return error_reply(page_rules.error());
  // project_id is passed without a move because the check of the returned page needs it again.
  auto op = routes.server->backend->list_project_chats(reader(caller), project_id, std::move(page_rules->cursor),
                                                       page_rules->limit, caller.cancel);
  const auto page = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!page) co_return error_reply(page.error());
  // A page that fails the check is refused whole instead of being filtered, so a backend mistake
  // shows up as an error and not as a short page.
  if (!chat_page_acceptable(*page, caller.principal, project_id)) {
    co_return error_reply(errors::backend_scope_violation);
  }
  co_return record_reply(*page);
}

async::Task<RemoteReply> chat_detail_reply(const RouteState& routes, RemoteRequest& request, std::string chat_id) {
  const auto query = wire::read_page_query(request.query.value_or(""));
  if (!query) co_return plain_text_reply(400, query.error());
  const auto context = request_context(request);
  if (!context) co_return error_reply(context.error());
  const RequestContext& caller = **context;
  // The path names just a chat, so its project has to be found first. The result serves twice: a
  // failure ends the request here, and the project is what the returned detail is checked against.
  const auto project = co_await visible_chat(*routes.server, caller, chat_id);
  if (!project) co_return error_reply(project.error());
  auto page_rules = wire::check_page_query(*query);
  if (!page_rules) co_return error_reply(page_rules.error());
  auto op = routes.server->backend->read_chat_detail(reader(caller), chat_id, std::move(page_rules->cursor),
                                                     page_rules->limit, caller.cancel);
  const auto detail = co_await call_backend(*routes.server, std::move(op), caller.cancel);
  if (!detail) co_return error_reply(detail.error());
  // The backend is asked twice, so the detail is held to the project found by the first call.
  if (!chat_detail_acceptable(*detail, caller.principal, *project)) {
    co_return error_reply(errors::backend_scope_violation);
  }
  co_return record_reply(*detail);
}

}  // namespace brackmoor::remote::routes
