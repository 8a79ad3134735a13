// The proxy's own connection to a target: only to the addresses the policy
// validated, one attempt after another.
#pragma once

#include "browser/proxy/proxy_socket.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <chrono>
#include <expected>
#include <system_error>

namespace brackmoor::browser {

struct EvaluatedUrl;

/// The limit of one connection attempt.
inline constexpr std::chrono::seconds kConnectAttemptLimit{10};

/// A stream to the first of the target's validated addresses that accepts
/// at its port, each attempt within 10 s; "proxy closed" (interrupted) when
/// the token fires, "no validated addresses" without an address, else the
/// error of the last attempt.
common::async::Task<std::expected<Tcp::socket, std::error_code>> connect_upstream(
    const EvaluatedUrl& target, common::async::CancellationToken token);

}  // namespace brackmoor::browser
