// The request guard: the checks every request of the remote server passes,
// in their fixed order, before the router's handler sees it, and the limits
// the handler then runs under.
#pragma once

#include "common/async/task.h"
#include "common/http/http_server.h"
#include "remote/server/remote_request.h"

namespace brackmoor::remote {

/// The target's size, Host and Origin, the peer (serving the local network),
/// the public routes, the app lock, the pairing and capabilities rules,
/// authentication, the route's scope and project, a request permit and the
/// body, each refusing with its own error reply; a request that passes is
/// answered by `router` under the request timeout (raced against the
/// request's cancellation when authenticated), its reply size checked and
/// otherwise passed on unchanged. `body` is read only for the pairing and
/// authenticated routes. Abandoning the guard abandons the handler.
common::async::Task<RemoteReply> request_guard(const RemoteServerState& state, RemoteRouter& router,
                                               RemoteRequest& request, common::http::RequestBody& body);

}  // namespace brackmoor::remote
