// Tunnels: a CONNECT or a WebSocket upgrade turns the browser's connection
// into raw bytes relayed to the upstream until either side ends, the proxy
// closes or 300 s pass without a byte.
#pragma once

#include "browser/proxy/proxy_socket.h"
#include "common/async/cancellation_token.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace brackmoor::browser {

/// The copy buffer of each direction of a tunnel.
inline constexpr std::size_t kTunnelBufferBytes = 8192;
/// How long a tunnel may carry no byte.
inline constexpr std::chrono::seconds kTunnelIdleLimit{300};

/// Relays bytes both ways between `client` and `upstream` until both
/// directions have ended (each end of input shuts the other side's sending
/// direction), either fails, the token fires or `idle` passes without a
/// byte read; both sockets are closed afterwards.
common::async::Task<void> run_tunnel(Tcp::socket& client, Tcp::socket& upstream, common::async::CancellationToken token,
                                     std::chrono::steady_clock::duration idle = kTunnelIdleLimit);

/// A tunnel task: writes `answer` (the 200 or 101 head) to the browser
/// within 30 s, then runs the tunnel; `permit` goes back when it ends.
common::async::Task<void> run_tunnel_task(Tcp::socket client, Tcp::socket upstream, common::async::Permit permit,
                                          std::string answer, common::async::CancellationToken token);

}  // namespace brackmoor::browser
