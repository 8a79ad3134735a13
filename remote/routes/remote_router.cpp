/*
 * Picks the handler for a request and runs it to its reply. Interface files are recognised first;
 * the rest goes through a fixed table, where the first entry with the right method and a matching
 * path wins. The piece of the path that stands for "{}" is cut out raw, then decoded and checked
 * as UTF-8 before the handler sees it. The handlers of one router share one server state and one
 * idempotency table, which lets a repeated write find its earlier entry.
 */
#include "remote/routes/remote_router.h"

#include "common/text/text.h"
#include "common/url/percent_encoding.h"
#include "remote/routes/idempotency_table.h"
#include "remote/routes/route_handlers.h"
#include "remote/server/host_rules.h"
#include "remote/server/replies.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::remote {

namespace {

namespace async = common::async;
using routes::Handler;
using routes::RouteState;

/// One route: the method, the path with "{}" for its one value, the handler.
struct Route {
  std::string_view method;
  std::string_view pattern;
  Handler handler;
};

// No path fits two patterns of the same method, since "{}" never spans a slash:
// "/api/v1/chats/7/stop" is not taken for a chat called "7/stop".
constexpr Route kRoutes[] = {
    {"GET", "/api/v1/capabilities", &routes::capabilities_reply},
    {"GET", "/api/v1/status", &routes::status_reply},
    {"GET", "/api/v1/projects", &routes::projects_reply},
    {"GET", "/api/v1/models", &routes::models_reply},
    {"GET", "/api/v1/projects/{}/chats", &routes::project_chats_reply},
    {"POST", "/api/v1/chats", &routes::create_chat_route},
    {"GET", "/api/v1/chats/{}", &routes::chat_detail_reply},
    {"POST", "/api/v1/chats/{}/messages", &routes::send_message_route},
    {"POST", "/api/v1/chats/{}/steer", &routes::steer_chat_route},
    {"POST", "/api/v1/chats/{}/stop", &routes::stop_chat_route},
    {"GET", "/api/v1/usage", &routes::usage_reply},
    {"POST", "/api/v1/pair", &routes::pair_device},
    {"GET", "/api/v1/pet", &routes::pet_reply},
    {"GET", "/api/v1/pet/sprite", &routes::pet_sprite_reply},
};

constexpr std::string_view kBadSegmentText = "Invalid URL: a path segment is not valid UTF-8";

/// The raw text `pattern`'s "{}" stands for in `path`, none when the path is
/// not the pattern's; a pattern without "{}" gives the empty text.
std::optional<std::string_view> match(std::string_view pattern, std::string_view path) {
  const auto hole = pattern.find("{}");
  if (hole == std::string_view::npos) {
    if (pattern != path) return std::nullopt;
    return std::string_view();
  }
  const std::string_view before = pattern.substr(0, hole);
  const std::string_view after = pattern.substr(hole + 2);
  // The `<=` demands at least one character for "{}". "/api/v1/projects//chats" has 23, exactly
  // the 17 before plus the 6 after, and is rejected. It also keeps the subtraction below from
  // wrapping.
  if (path.size() <= before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return std::nullopt;
  }
  const std::string_view value = path.substr(before.size(), path.size() - before.size() - after.size());
  if (value.find('/') != std::string_view::npos) return std::nullopt;
  return value;
}

class Router final : public RemoteRouter {
 public:
  explicit Router(RouteState routes) : routes_(std::move(routes)) {}

  async::Task<RemoteReply> handle(RemoteRequest& request) override {
    if (is_interface_file_request(request.method, request.path)) {
      std::string no_value;
      co_return co_await routes::ui_asset_reply(routes_, request, std::move(no_value));
    }
    for (const Route& route : kRoutes) {
      if (route.method != request.method) continue;
      const auto raw = match(route.pattern, request.path);
      if (!raw) continue;
      // Decoding after the match keeps an encoded slash inside its segment: "a%2Fb" matches and
      // reaches the handler as "a/b".
      std::string value = common::url::percent_decode(*raw);
      if (!common::text::is_valid_utf8(value)) co_return plain_text_reply(400, std::string(kBadSegmentText));
      co_return co_await route.handler(routes_, request, std::move(value));
    }
    // A known path with the wrong method also ends here, as a 404.
    co_return error_reply(errors::not_found);
  }

 private:
  RouteState routes_;
};

}  // namespace

std::shared_ptr<RemoteRouter> build_remote_router(std::shared_ptr<const RemoteServerState> state) {
  // Each call makes its own table, so routers built this way do not recognise each other's writes;
  // pass a table to the other overload to share one.
  return build_remote_router(std::move(state), IdempotencyTable::create());
}

std::shared_ptr<RemoteRouter> build_remote_router(std::shared_ptr<const RemoteServerState> state,
                                                  std::shared_ptr<IdempotencyTable> table) {
  return std::make_shared<Router>(RouteState{std::move(state), std::move(table)});
}

}  // namespace brackmoor::remote
