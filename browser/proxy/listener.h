// The accept task of one local proxy and the tasks it starts: one per
// admitted connection, and the short reply that turns a connection away
// when all 64 permits are taken.
#pragma once

#include "browser/proxy/proxy_socket.h"
#include "browser/proxy/request_context.h"
#include "common/async/task.h"

#include <cstddef>
#include <string_view>

namespace brackmoor::browser {

/// The answer of a proxy with no free permit (74 bytes).
inline constexpr std::string_view kProxyFullReply =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
/// The most of those replies being written at once; a connection beyond
/// them is closed without a byte.
inline constexpr std::size_t kMaxPendingRejections = 256;

/// Accepts connections until the token is cancelled or accepting fails for
/// good; then cancels the token, aborts its connection and reply tasks and
/// waits for each.
common::async::Task<void> run_proxy_listener(Tcp::acceptor listener, ProxyRequestContext context);

}  // namespace brackmoor::browser
