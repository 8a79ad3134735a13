// The handlers behind the router, one per route, all of one shape: the
// run's state, the request and the route's one path value (decoded; empty
// for a route without one).
#pragma once

#include "common/async/task.h"
#include "remote/routes/idempotency_table.h"
#include "remote/server/remote_request.h"

#include <memory>
#include <string>

namespace brackmoor::remote::routes {

/// What every handler of one run reaches.
struct RouteState {
  std::shared_ptr<const RemoteServerState> server;
  std::shared_ptr<IdempotencyTable> table;
};

using Handler = common::async::Task<RemoteReply> (*)(const RouteState&, RemoteRequest&, std::string);

// The interface files.
common::async::Task<RemoteReply> ui_asset_reply(const RouteState&, RemoteRequest&, std::string);

// The read routes.
common::async::Task<RemoteReply> capabilities_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> status_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> models_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> projects_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> usage_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> pet_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> pet_sprite_reply(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> project_chats_reply(const RouteState&, RemoteRequest&, std::string project_id);
common::async::Task<RemoteReply> chat_detail_reply(const RouteState&, RemoteRequest&, std::string chat_id);

// Pairing.
common::async::Task<RemoteReply> pair_device(const RouteState&, RemoteRequest&, std::string);

// The writes.
common::async::Task<RemoteReply> create_chat_route(const RouteState&, RemoteRequest&, std::string);
common::async::Task<RemoteReply> send_message_route(const RouteState&, RemoteRequest&, std::string chat_id);
common::async::Task<RemoteReply> steer_chat_route(const RouteState&, RemoteRequest&, std::string chat_id);
common::async::Task<RemoteReply> stop_chat_route(const RouteState&, RemoteRequest&, std::string chat_id);

}  // namespace brackmoor::remote::routes
