// Shared pieces of the server's tests: roomy limits, and a handler's
// requests held at a wait until the test lets them go.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/http/http_server.h"

#include <atomic>
#include <cstddef>

namespace brackmoor::common::http::testing {

/// Limits no test reaches unless it means to: 15 s for a head and a body,
/// 1,000 body bytes, `max_connections` connections.
ServerOptions roomy_options(std::size_t max_connections);

/// Requests held at a wait, counted as they arrive and as the server
/// abandons them.

class HeldRequests {
 public:
  /// Requests that reached the wait.
  std::atomic<int> held{0};
  /// Requests whose wait was given up before `release` (the server stopped,
  /// the connection ended).
  std::atomic<int> abandoned{0};

  /// Waits until `release` (which outlives the wait) is cancelled; call it
  /// from the handler.
  async::Task<void> hold(const async::CancellationToken& release);

  /// Until `count` reaches `expected` (yielding the thread); false after the
  /// tests' wait bound.
  static bool wait_for(const std::atomic<int>& count, int expected);
};

}  // namespace brackmoor::common::http::testing
