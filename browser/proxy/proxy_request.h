// One request on an admitted connection: authentication, shutdown, framing
// and size in that order, then the route (tunnel, WebSocket upgrade or
// plain forwarding). Every refusal is a status answer; no text of the
// policy, the upstream or the proxy reaches the browser.
#pragma once

#include "browser/proxy/message_head.h"
#include "browser/proxy/proxy_socket.h"
#include "browser/proxy/request_context.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

namespace brackmoor::browser {

/// Answers `request`, read from `client`, and ends the connection or hands
/// it with `permit` to a tunnel task.
common::async::Task<void> handle_proxy_request(Tcp::socket client, common::async::Permit permit, RequestHead request,
                                               ProxyRequestContext context);

/// The plain HTTP route: `request` in absolute form, already admitted.
common::async::Task<void> forward_plain_request(Tcp::socket client, RequestHead request,
                                                ProxyRequestContext context);

}  // namespace brackmoor::browser
